// The service's "/mcp" endpoint driven by the official MCP TypeScript client,
// version 2, in each of its ways to pick a protocol era: its default (the
// initialize handshake, as version 1 did), automatic detection (which must
// find the modern era here and stay in it) and pinned to 2026-07-28. Runs
// under with_service.sh, which provides the service and its home root.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const baseUrl = process.env.E2E_BASE_URL;
const home = process.env.E2E_HOME;
const token = process.env.E2E_TOKEN;
assert.ok(baseUrl && home, 'run under with_service.sh');

function transport() {
  const requestInit = token ? { headers: { Authorization: `Bearer ${token}` } } : undefined;
  return new StreamableHTTPClientTransport(new URL('/mcp', baseUrl), { requestInit });
}

function textOf(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

const modes = [
  { name: 'default', options: {}, era: 'legacy', version: '2025-11-25' },
  { name: 'automatic', options: { versionNegotiation: { mode: 'auto' } }, era: 'modern',
    version: '2026-07-28' },
  { name: 'pinned to 2026-07-28', options: { versionNegotiation: { mode: { pin: '2026-07-28' } } },
    era: 'modern', version: '2026-07-28' },
];

for (const mode of modes) {
  describe(`the v2 client, ${mode.name}`, () => {
    test(`connects in the ${mode.era} era, lists the tool and edits a document`, async () => {
      const client = new Client({ name: 'nubora-vellix-e2e-v2', version: '1.0.0' }, mode.options);
      try {
        await client.connect(transport());
        assert.equal(client.getProtocolEra(), mode.era);
        assert.equal(client.getNegotiatedProtocolVersion(), mode.version);
        assert.ok(client.getServerCapabilities()?.tools, 'tools capability');
        assert.equal(client.getServerCapabilities()?.logging, undefined);

        if (mode.era === 'modern') {
          const discovered = await client.discover();
          assert.equal(discovered.supportedVersions[0], '2026-07-28');
          assert.ok(discovered.supportedVersions.includes('2025-11-25'));
          assert.equal(discovered.cacheScope, 'private');
          assert.equal(discovered._meta?.['io.modelcontextprotocol/serverInfo']?.name, 'nubora-vellix');
        }

        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((tool) => tool.name), ['vellix']);

        const file = `v2-${mode.era}-${mode.name.split(' ')[0]}.docx`;
        const call = (args, options) =>
          client.callTool({ name: 'vellix', arguments: { file, ...args } }, options);
        const created = await call({ command: 'create', type: 'docx' });
        assert.equal(created.isError, false, textOf(created));
        assert.ok(existsSync(join(home, file)), 'the document is on disk in the home root');
        const paragraph = `written by the v2 client, ${mode.name} — 预算 & <ok>`;
        const added = await call({
          command: 'add', args: ['/body'], type: 'paragraph', prop: { text: paragraph },
        });
        assert.equal(added.isError, false, textOf(added));
        const viewed = await call({ command: 'view', args: ['text'] });
        assert.equal(textOf(viewed), `${paragraph}\n`);

        // Closing the request's stream is the cancellation: the caller
        // hears of it at once, and the service serves on.
        const abort = new AbortController();
        const cancelled = call({ command: 'view', args: ['text'] }, { signal: abort.signal });
        abort.abort('no longer wanted');
        await assert.rejects(cancelled);
        assert.equal(textOf(await call({ command: 'view', args: ['text'] })), `${paragraph}\n`);

        const refused = call({ command: 'view', file: '../x.docx' });
        await assert.rejects(refused, (error) => {
          assert.equal(error.code, -32602, String(error));
          assert.match(error.message, /file: path must stay inside the Nubora home mount/);
          return true;
        });
      } finally {
        await client.close();
      }
    });
  });
}
