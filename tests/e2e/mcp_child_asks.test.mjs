// What the child writes beside its replies, through "/mcp" to the official
// MCP TypeScript SDK's client: its log messages at the level the client set,
// and its sampling, elicitation and roots requests, answered by the
// client's own handlers. Runs under with_service.sh with the child double
// that logs and asks while it works (tests/mcp/concurrent_mcp_child.cpp) as
// the tool, one client alone with it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  CreateMessageRequestSchema,
  ElicitRequestSchema,
  ListRootsRequestSchema,
  LoggingMessageNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';

const baseUrl = process.env.E2E_BASE_URL;
assert.ok(baseUrl, 'run under with_service.sh');

const sampled = { role: 'assistant', model: 'e2e', content: { type: 'text', text: 'sampled' } };
const elicited = { action: 'accept', content: { answer: 'yes' } };
const roots = { roots: [{ uri: 'file:///e2e', name: 'e2e' }] };

let client;
const logged = [];

before(async () => {
  client = new Client(
    { name: 'nubora-vellix-e2e-asks', version: '1.0.0' },
    { capabilities: { sampling: {}, elicitation: {}, roots: {} } },
  );
  client.setRequestHandler(CreateMessageRequestSchema, async () => sampled);
  client.setRequestHandler(ElicitRequestSchema, async () => elicited);
  client.setRequestHandler(ListRootsRequestSchema, async () => roots);
  client.setNotificationHandler(LoggingMessageNotificationSchema, (message) => {
    logged.push(message.params);
  });
  await client.connect(new StreamableHTTPClientTransport(new URL('/mcp', baseUrl)));
});

after(async () => {
  await client?.close();
});

test('the server advertises logging, and the client sets its level', async () => {
  assert.deepEqual(client.getServerCapabilities().logging, {});
  await client.setLoggingLevel('info');
});

test('log messages at the level set reach the client on its call', async () => {
  logged.length = 0;
  const result = await client.callTool({
    name: 'vellix',
    arguments: { command: 'view', log: ['debug', 'info', 'error'], tag: 'e2e' },
  });
  assert.deepEqual(result.content, []);
  assert.deepEqual(logged, [
    { level: 'info', logger: 'double', data: 'e2e' },
    { level: 'error', logger: 'double', data: 'e2e' },
  ]);
});

const asks = [
  ['sampling/createMessage',
    { messages: [{ role: 'user', content: { type: 'text', text: 'hi' } }], maxTokens: 5 }, sampled],
  ['elicitation/create',
    { message: 'go on?',
      requestedSchema: { type: 'object', properties: { answer: { type: 'string' } } } },
    elicited],
  ['roots/list', {}, roots],
];

for (const [method, askParams, answer] of asks) {
  test(`the child's ${method} is answered by the client's handler`, async () => {
    const result = await client.callTool({
      name: 'vellix',
      arguments: { command: 'view', log: [], tag: 'e2e', ask: method, askParams },
    });
    assert.equal(result.answer.jsonrpc, '2.0');
    assert.match(result.answer.id, /^ask-/);
    assert.deepEqual(result.answer.result, answer);
  });
}
