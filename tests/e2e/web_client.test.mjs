// A web app on a listed origin using the service from a real browser:
// Debian's Chromium, headless, driven by playwright-core, runs a page whose
// script is the MCP TypeScript SDK's client (bundled with esbuild from the
// lock file's packages) and fetch on the JSON API. The same page on an
// origin that is not listed gets nothing and changes nothing. Runs under
// with_service.sh, with VELLIX_ALLOWED_ORIGINS naming the one listed origin;
// with E2E_TOKEN set, the page sends the bearer token, and reads the
// service's refusal of a request without it.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { build } from 'esbuild';
import { chromium } from 'playwright-core';

import { homeTree } from './home_tree.mjs';
import { quietBrowserArgs } from './other_site.mjs';
import { loggedRequests, loggedRequestsOnce } from './service_log.mjs';

const baseUrl = process.env.E2E_BASE_URL;
const home = process.env.E2E_HOME;
const browserPath = process.env.E2E_CHROMIUM ?? '/usr/bin/chromium';
const listedOrigin = process.env.VELLIX_ALLOWED_ORIGINS;
const token = process.env.E2E_TOKEN;
assert.ok(baseUrl && home && process.env.E2E_SERVICE_LOG, 'run under with_service.sh');
assert.match(listedOrigin ?? '', /^http:\/\/[a-z.]+$/, 'VELLIX_ALLOWED_ORIGINS names one origin');
const otherOrigin = 'http://stranger.example';

let pageServer;
let userDataDir;
let context;

before(async () => {
  const bundle = await build({
    entryPoints: [join(dirname(fileURLToPath(import.meta.url)), 'web_client_page.mjs')],
    bundle: true, format: 'esm', platform: 'browser', write: false, logLevel: 'warning',
  });
  const script = bundle.outputFiles[0].contents;
  // One server answers both names; the browser's resolver sends them here.
  pageServer = createServer((request, response) => {
    if (request.url === '/client.js') {
      response.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      response.end(script);
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>web client</title><script type="module" src="/client.js"></script>');
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
  const pagePort = pageServer.address().port;

  userDataDir = mkdtempSync(join(tmpdir(), 'nv-e2e-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: browserPath,
    headless: true,
    args: [
      ...quietBrowserArgs,
      `--host-resolver-rules=MAP ${new URL(listedOrigin).hostname} 127.0.0.1:${pagePort},` +
        `MAP ${new URL(otherOrigin).hostname} 127.0.0.1:${pagePort}`,
    ],
  });
});

after(async () => {
  await context?.close();
  await new Promise((resolve) => (pageServer ? pageServer.close(resolve) : resolve()));
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

// Opens the page at `origin` and runs every step of it; what each gave.
async function runPage(origin, file) {
  const page = await context.newPage();
  const opened = await page.goto(`${origin}/`);
  assert.equal(opened.status(), 200);
  await page.waitForFunction(() => typeof window.useService === 'function');
  assert.equal(await page.evaluate(() => window.location.origin), origin);
  const steps = await page.evaluate(
    ({ service, name, bearer }) => window.useService(service, name, bearer),
    { service: baseUrl, name: file, bearer: token });
  await page.close();
  return steps;
}

test('a page on the listed origin runs the SDK client and the JSON API, reading every answer', async () => {
  const file = 'from-the-web.docx';
  const steps = await runPage(listedOrigin, file);
  for (const [name, step] of Object.entries(steps)) assert.ok(step.ok, `${name}: ${step.error}`);

  assert.equal(steps.initialize.value.name, 'vellix-lite');
  assert.deepEqual(steps.toolsList.value.tools.map((tool) => tool.name), ['vellix']);
  assert.equal(steps.toolsCall.value.isError, false, JSON.stringify(steps.toolsCall.value));
  assert.ok(existsSync(join(home, file)), 'the tool call created the document');

  const { files, cli } = steps;
  assert.equal(files.value.status, 200);
  assert.equal(files.value.body.ok, true);
  assert.ok(files.value.body.entries.some((entry) => entry.name === file), JSON.stringify(files.value));
  assert.equal(cli.value.status, 200, JSON.stringify(cli.value));
  assert.deepEqual(Object.keys(cli.value.body), ['ok', 'exitCode', 'stdout', 'stderr']);
  assert.equal(cli.value.body.ok, true);

  if (token) {
    // The refusal is the page's to read, challenge included.
    assert.deepEqual(steps.withoutToken.value, {
      status: 401,
      body: { error: 'missing or wrong bearer token', ok: false },
      challenge: 'Bearer',
    });
  }

  // The JSON posts (and, with a token, every request) were asked for first.
  // The page's last steps are the JSON API's: once their lines are in, so
  // are those of every request before them, which the next test counts on.
  const preflights = (token ? ['/mcp', '/api/cli', '/api/files'] : ['/mcp', '/api/cli'])
    .map((path) => `OPTIONS ${path}`);
  const awaited = [...preflights, 'GET /api/files', 'POST /api/cli', ...(token ? ['GET /api/files'] : [])];
  const logged = await loggedRequestsOnce((requests) => {
    const unmatched = [...requests];
    return awaited.every((line) => unmatched.includes(line) && unmatched.splice(unmatched.indexOf(line), 1));
  });
  for (const preflight of preflights) {
    assert.ok(logged.includes(preflight), `no ${preflight}: ${logged.join(', ')}`);
  }
});

test('the same page on another origin fails at every step and changes nothing', async () => {
  const treeBefore = homeTree(home);
  const loggedBefore = loggedRequests().length;
  const steps = await runPage(otherOrigin, 'from-a-stranger.docx');
  for (const [name, step] of Object.entries(steps)) {
    assert.equal(step.ok, false, `${name} gave the page ${JSON.stringify(step.value)}`);
    assert.match(step.error, /Failed to fetch/, name);
  }
  assert.deepEqual(homeTree(home), treeBefore, 'the page changed the home');

  // Its JSON posts never left the browser: their preflights were refused.
  // The plain GET went out, and its refusal stayed hidden from the page.
  const sent = loggedRequests().slice(loggedBefore);
  assert.ok(sent.length > 0, 'the page reached the service');
  for (const request of sent) {
    assert.ok(['OPTIONS /mcp', 'OPTIONS /api/cli', 'OPTIONS /api/files', 'GET /api/files']
      .includes(request), request);
  }
});
