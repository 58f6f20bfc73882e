// The service's "/mcp" endpoint through mcp-remote, the bridge that desktop
// assistants start to reach a remote MCP server: the test speaks to the
// bridge over its standard input and output, one JSON-RPC message per line,
// as an assistant would. Runs under with_service.sh; with E2E_TOKEN set, the
// bridge sends the bearer token with its --header option.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { loggedRequests, loggedRequestsOnce } from './service_log.mjs';

const baseUrl = process.env.E2E_BASE_URL;
const home = process.env.E2E_HOME;
const token = process.env.E2E_TOKEN;
assert.ok(baseUrl && home, 'run under with_service.sh');

// The bridge keeps stored logins under MCP_REMOTE_CONFIG_DIR (else HOME).
const bridgeHome = mkdtempSync(join(tmpdir(), 'nv-mcp-remote-'));

// mcp-remote for "/mcp", sending `bearer` when given.
function startBridge(bearer) {
  return spawn(process.execPath, [
    join(import.meta.dirname, 'node_modules', 'mcp-remote', 'dist', 'proxy.js'),
    `${baseUrl}/mcp`,
    // Streamable HTTP only: no fall-back to the older SSE transport.
    '--transport', 'http-only',
    // Where a login's redirect would come back to, were one ever asked for.
    '--host', '127.0.0.1',
    ...(bearer ? ['--header', `Authorization: Bearer ${bearer}`] : []),
  ], {
    env: { ...process.env, HOME: bridgeHome, MCP_REMOTE_CONFIG_DIR: join(bridgeHome, 'auth') },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
}

let bridge;
let bridgeErrors = '';
const waiting = new Map();
let lastId = 0;
let sent = 0;

function send(message) {
  sent += 1;
  bridge.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
}

function request(method, params) {
  lastId += 1;
  const id = lastId;
  const reply = new Promise((resolve) => waiting.set(id, resolve));
  send({ id, method, params });
  return reply;
}

async function callVellix(args) {
  const reply = await request('tools/call', { name: 'vellix', arguments: args });
  assert.equal(reply.error, undefined, JSON.stringify(reply));
  assert.equal(reply.result.content.length, 1, JSON.stringify(reply));
  return reply.result;
}

before(() => {
  bridge = startBridge(token);
  bridge.stderr.setEncoding('utf8').on('data', (text) => { bridgeErrors += text; });
  createInterface({ input: bridge.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    const resolve = waiting.get(message.id);
    assert.ok(resolve, `a message nobody asked for: ${line}`);
    waiting.delete(message.id);
    resolve(message);
  });
});

after(() => {
  if (bridge.exitCode === null && bridge.signalCode === null) bridge.kill('SIGKILL');
  rmSync(bridgeHome, { recursive: true, force: true });
});

test('initialize and tools/list pass through the bridge', async () => {
  const initialized = await request('initialize', {
    protocolVersion: '2024-11-05',
    capabilities: {},
    clientInfo: { name: 'nubora-vellix-e2e', version: '1.0.0' },
  });
  assert.equal(initialized.result?.serverInfo?.name, 'vellix-lite', bridgeErrors);
  assert.equal(initialized.result.protocolVersion, '2024-11-05');
  assert.ok(initialized.result.capabilities.tools, 'tools capability');
  send({ method: 'notifications/initialized' });

  const listed = await request('tools/list', {});
  assert.deepEqual(listed.result.tools.map((tool) => tool.name), ['vellix']);
});

test('create, add and view a document', async () => {
  const file = 'letter.docx';
  const created = await callVellix({ command: 'create', file, type: 'docx' });
  assert.equal(created.isError, false, JSON.stringify(created));
  assert.ok(existsSync(join(home, file)), 'the document is on disk in the home root');

  const paragraph = 'Dear "team" <all> & 各位 ✓';
  const added = await callVellix({
    command: 'add', file, args: ['/body'], type: 'paragraph', prop: { text: paragraph },
  });
  assert.equal(added.isError, false, JSON.stringify(added));

  const viewed = await callVellix({ command: 'view', file, args: ['text'] });
  assert.deepEqual(viewed.content, [{ type: 'text', text: `${paragraph}\n` }]);
});

test('a file outside the home root is refused with -32602 and its reason', async () => {
  const refused = await request('tools/call', {
    name: 'vellix', arguments: { command: 'view', file: '../x', args: ['text'] },
  });
  assert.deepEqual(refused.error, {
    code: -32602, message: 'file: path must stay inside the Nubora home mount',
  });
  assert.ok(!existsSync(join(home, '..', 'x')));
});

test('the bridge sends nothing while idle and ends when its input closes', async () => {
  // Every message the test sent is one POST; on top of those, the bridge's
  // own handshake when it connects (initialize and initialized), and GETs:
  // the OAuth metadata it looks for on the server and the event streams it
  // tries to open, all of which the service declines.
  const postsOf = (lines) => lines.filter((line) => line === 'POST /mcp');
  const requests = await loggedRequestsOnce((lines) => postsOf(lines).length >= sent + 2);
  await sleep(5000);
  assert.deepEqual(loggedRequests(), requests, 'requests logged while the bridge was idle');

  const posts = postsOf(requests);
  assert.equal(posts.length, sent + 2, requests.join('\n'));
  const others = requests.filter((line) => line !== 'POST /mcp');
  for (const line of others) {
    assert.match(line, /^GET \/(mcp|\.well-known\/\S*|mcp\/\.well-known\/\S*)$/, requests.join('\n'));
  }

  const exited = once(bridge, 'exit');
  bridge.stdin.end();
  const [code, signal] = await Promise.race([
    exited,
    sleep(10_000, undefined, { ref: false })
      .then(() => assert.fail(`the bridge did not end within 10 s:\n${bridgeErrors}`)),
  ]);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, bridgeErrors);
  assert.equal(waiting.size, 0, 'requests left unanswered');
});

test('without the token the bridge gets no further than the HTTP check', {
  skip: !token && 'the service asks for no token (E2E_TOKEN is not set)',
}, async () => {
  const logged = loggedRequests().length;
  const stranger = startBridge(undefined);
  let errors = '';
  stranger.stderr.setEncoding('utf8').on('data', (text) => { errors += text; });
  const replies = [];
  createInterface({ input: stranger.stdout }).on('line', (line) => replies.push(JSON.parse(line)));
  const exited = once(stranger, 'exit');
  stranger.stdin.write(`${JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: {
      protocolVersion: '2024-11-05', capabilities: {},
      clientInfo: { name: 'nubora-vellix-e2e-stranger', version: '1.0.0' },
    },
  })}\n`);
  const ended = await Promise.race([exited.then(() => true), sleep(30_000, false, { ref: false })]);
  if (!ended) stranger.kill('SIGKILL');

  assert.ok(!replies.some((reply) => reply.result), JSON.stringify(replies));
  assert.match(errors, /401|[Uu]nauthori[sz]ed/, errors);
  const sent = (await loggedRequestsOnce((requests) => requests.slice(logged).includes('POST /mcp')))
    .slice(logged);
  assert.ok(sent.includes('POST /mcp'), sent.join(', '));
});
