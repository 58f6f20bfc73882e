// The script of a web page that uses the service as a browser client would:
// the MCP TypeScript SDK's client over its Streamable HTTP transport, and
// fetch on the JSON API. web_client.test.mjs bundles it for the page.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

// What one step gave the page: its value, or the message of its failure.
async function attempt(step) {
  try {
    return { ok: true, value: await step() };
  } catch (error) {
    return { ok: false, error: String(error?.message ?? error) };
  }
}

// A JSON-RPC request sent on a transport of its own, for a page whose client
// could not connect: the message still goes to the service, as it would
// from a page that carries on regardless.
async function sendAlone(url, requestInit, message) {
  const transport = new StreamableHTTPClientTransport(url, { requestInit });
  const answer = new Promise((resolve) => {
    transport.onmessage = resolve;
  });
  await transport.start();
  await transport.send(message);
  return answer;
}

async function readJSON(response) {
  return { status: response.status, body: await response.json() };
}

// Every step against the service at `service`, each tried whatever the
// others gave: initialize, tools/list, a tools/call that creates `file`,
// then GET /api/files and POST /api/cli viewing `file`; each with the bearer
// `token` when one is given, and then GET /api/files without it.
window.useService = async (service, file, token) => {
  const mcp = new URL('/mcp', service);
  const authorization = token ? { Authorization: `Bearer ${token}` } : {};
  const requestInit = { headers: authorization };
  const client = new Client({ name: 'nubora-vellix-web-page', version: '1.0.0' });
  const steps = {};
  steps.initialize = await attempt(async () => {
    await client.connect(new StreamableHTTPClientTransport(mcp, { requestInit }));
    return client.getServerVersion();
  });
  const connected = steps.initialize.ok;
  const create = { name: 'vellix', arguments: { command: 'create', file, type: 'docx' } };
  steps.toolsList = await attempt(() =>
    connected
      ? client.listTools()
      : sendAlone(mcp, requestInit, { jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} }));
  steps.toolsCall = await attempt(() =>
    connected
      ? client.callTool(create)
      : sendAlone(mcp, requestInit, { jsonrpc: '2.0', id: 3, method: 'tools/call', params: create }));
  const files = new URL('/api/files', service);
  steps.files = await attempt(async () => readJSON(await fetch(files, { headers: authorization })));
  steps.cli = await attempt(async () =>
    readJSON(await fetch(new URL('/api/cli', service), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...authorization },
      body: JSON.stringify({ args: ['view', file, 'text'] }),
    })));
  if (token) {
    steps.withoutToken = await attempt(async () => {
      const response = await fetch(files);
      return { ...(await readJSON(response)), challenge: response.headers.get('WWW-Authenticate') };
    });
  }
  if (connected) await client.close();
  return steps;
};
