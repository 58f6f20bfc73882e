// The service's "/mcp" endpoint driven by the official MCP TypeScript SDK
// over its Streamable HTTP client transport, as an agent platform would.
// Runs under with_service.sh, which provides the service and its home root,
// and with E2E_TOKEN set, the bearer token that the transport then sends
// with every request (and without which the service refuses the client).
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { loggedRequests, loggedRequestsOnce } from './service_log.mjs';

const baseUrl = process.env.E2E_BASE_URL;
const home = process.env.E2E_HOME;
const serviceLog = process.env.E2E_SERVICE_LOG;
const token = process.env.E2E_TOKEN;
assert.ok(baseUrl && home && serviceLog, 'run under with_service.sh');

// A transport to "/mcp" that sends `bearer` when given.
function transportWith(bearer) {
  const requestInit = bearer ? { headers: { Authorization: `Bearer ${bearer}` } } : undefined;
  return new StreamableHTTPClientTransport(new URL('/mcp', baseUrl), { requestInit });
}

function textOf(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

let client;
let toolCalls = 0;

async function callVellix(args, options) {
  toolCalls += 1;
  return client.callTool({ name: 'vellix', arguments: args }, undefined, options);
}

before(async () => {
  client = new Client({ name: 'nubora-vellix-e2e', version: '1.0.0' });
  await client.connect(transportWith(token));
});

after(async () => {
  await client?.close();
});

test('initialize answers with the tool server, the version asked for and its tools capability', () => {
  assert.equal(client.getServerVersion()?.name, 'vellix-lite');
  // The SDK asks for its newest version, 2025-11-25, and is answered so.
  assert.equal(client.transport?.protocolVersion, '2025-11-25');
  assert.ok(client.getServerCapabilities()?.tools, 'tools capability');
});

test('tools/list offers the vellix tool with its arguments', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['vellix']);
  const { properties, required } = tools[0].inputSchema;
  for (const argument of ['command', 'file', 'args', 'type', 'prop']) {
    assert.ok(properties[argument], `input schema lacks "${argument}"`);
  }
  assert.deepEqual(required, ['command']);
});

test('create, add and view a document through the tool', async () => {
  const file = 'minutes.docx';
  const created = await callVellix({ command: 'create', file, type: 'docx' });
  assert.equal(created.isError, false, textOf(created));
  assert.ok(existsSync(join(home, file)), 'the document is on disk in the home root');

  // Characters that JSON, XML and UTF-8 handling each get a chance to break.
  const paragraph = 'Agenda: "budget" <draft> & 预算 ✓';
  const added = await callVellix({
    command: 'add', file, args: ['/body'], type: 'paragraph', prop: { text: paragraph },
  });
  assert.equal(added.isError, false, textOf(added));

  const viewed = await callVellix({ command: 'view', file, args: ['text'] });
  assert.equal(viewed.isError, false, textOf(viewed));
  assert.equal(textOf(viewed), `${paragraph}\n`);
});

test('a tool failure comes back as a result with isError, not a protocol error', async () => {
  const viewed = await callVellix({ command: 'view', file: 'absent.docx', args: ['text'] });
  assert.equal(viewed.isError, true);
  assert.notEqual(textOf(viewed), '');
});

test('a tool call with onprogress hears its start and end, then gets its result', async () => {
  const heard = [];
  const viewed = await callVellix(
    { command: 'view', file: 'minutes.docx', args: ['text'] },
    { onprogress: (progress) => heard.push([progress.progress, progress.total]) },
  );
  heard.push('result');
  assert.equal(viewed.isError, false, textOf(viewed));
  assert.match(textOf(viewed), /Agenda/);
  assert.deepEqual(heard, [[0, 1], [1, 1], 'result']);
});

test('a file outside the home root is refused with -32602 and its reason', async (t) => {
  const cases = [
    { file: '../x.docx', reason: 'file: path must stay inside the Nubora home mount' },
    { file: '/etc/passwd', reason: 'file: path escapes the Nubora home mount' },
  ];
  for (const { file, reason } of cases) {
    await t.test(file, async () => {
      await assert.rejects(callVellix({ command: 'view', file, args: ['text'] }), (error) => {
        assert.ok(error instanceof McpError, String(error));
        assert.equal(error.code, -32602);
        assert.equal(error.message, `MCP error -32602: ${reason}`);
        return true;
      });
    });
  }
  assert.ok(!existsSync(join(home, '..', 'x.docx')));
});

test('eight tool calls sent at once are all answered, each with its own result', async () => {
  const files = Array.from({ length: 8 }, (_, i) => `at-once-${i}.docx`);
  const created = await Promise.all(
    files.map((file) => callVellix({ command: 'create', file, type: 'docx' })));
  created.forEach((result, i) => assert.equal(result.isError, false, `${files[i]}: ${textOf(result)}`));
  const added = await Promise.all(files.map((file) => callVellix({
    command: 'add', file, args: ['/body'], type: 'paragraph', prop: { text: `text of ${file}` },
  })));
  added.forEach((result) => assert.equal(result.isError, false, textOf(result)));
  const viewed = await Promise.all(
    files.map((file) => callVellix({ command: 'view', file, args: ['text'] })));
  viewed.forEach((result, i) => assert.equal(textOf(result), `text of ${files[i]}\n`));
});

test('the connected client sends nothing while idle', async () => {
  // Everything it did send: initialize, the initialized notification, one
  // probe for an event stream (which the service declines), the tool list and
  // one POST per tool call. The probe runs beside the others, so the order is
  // not fixed.
  const expected = [
    ...Array(3 + toolCalls).fill('POST /mcp'), // initialize, initialized, tools/list
    'GET /mcp',
  ].sort();
  const before = await loggedRequestsOnce(
    (requests) => isDeepStrictEqual([...requests].sort(), expected));
  assert.deepEqual([...before].sort(), expected);

  await sleep(5000);
  assert.deepEqual(loggedRequests(), before, 'requests logged while the client was idle');
});

test('without the token, or with a wrong one, the client is refused',
  { skip: !token && 'the service asks for no token (E2E_TOKEN is not set)' }, async () => {
    const before = loggedRequests().length;
    for (const bearer of [undefined, `${token}x`]) {
      const stranger = new Client({ name: 'nubora-vellix-e2e-stranger', version: '1.0.0' });
      await assert.rejects(stranger.connect(transportWith(bearer)), (error) => {
        assert.equal(error?.code, 401, String(error));
        assert.match(error.message, /missing or wrong bearer token/);
        return true;
      });
      await stranger.close();
    }
    // One refused POST at least from each of the two.
    const sent = (await loggedRequestsOnce((requests) => requests.length >= before + 2))
      .slice(before);
    assert.ok(sent.length >= 2 && sent.every((line) => line === 'POST /mcp'), sent.join(', '));
    assert.ok(readFileSync(serviceLog, 'utf8').includes('bearer token: missing, answered 401'));
    assert.ok(readFileSync(serviceLog, 'utf8').includes('bearer token: wrong, answered 401'));
  });
