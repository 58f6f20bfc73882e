// What a web page can make a real browser do to the service: Debian's
// Chromium, headless, driven by playwright-core. Runs under with_service.sh;
// when VELLIX_ALLOWED_HOSTS is set, the service has it too.
//
// Pages of another origin post to the API (fetch in no-cors mode and plain
// form submissions); a page under a name that resolves to the service (DNS
// rebinding, simulated with Chromium's host resolver rules) reads and writes;
// and the landing page, under the service's own local names, keeps working.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { homeTree } from './home_tree.mjs';
import { browserAndOtherSite } from './other_site.mjs';
import { loggedRequestsOnce } from './service_log.mjs';

const baseUrl = process.env.E2E_BASE_URL;
const home = process.env.E2E_HOME;
const serviceLog = process.env.E2E_SERVICE_LOG;
const browserPath = process.env.E2E_CHROMIUM ?? '/usr/bin/chromium';
const hostsListed = (process.env.VELLIX_ALLOWED_HOSTS ?? '').trim() !== '';
assert.ok(baseUrl && home && serviceLog, 'run under with_service.sh');
const port = new URL(baseUrl).port;
const rebindOrigin = `http://rebind.example:${port}`;

// What a hostile page sends: each body would create something named after
// `tag` if it ran.
function attacks(tag) {
  return [
    { path: '/api/cli', body: { args: ['create', `${tag}.docx`] }, creates: `${tag}.docx` },
    { path: '/api/mkdir', body: { path: `${tag}-dir` }, creates: `${tag}-dir` },
    {
      path: '/mcp',
      body: {
        jsonrpc: '2.0', id: 1, method: 'tools/call',
        params: { name: 'vellix', arguments: { command: 'create', file: `${tag}-mcp.docx` } },
      },
      creates: `${tag}-mcp.docx`,
    },
  ];
}
const attackedPaths = attacks('').map(({ path }) => path);

let browser;
let context;
let elsewhereUrl; // another site's page, on another loopback port

// The resolver rule sends one hostile name to the service.
before(async () => {
  browser = await browserAndOtherSite(browserPath,
    ['--host-resolver-rules=MAP rebind.example 127.0.0.1']);
  ({ context, otherSiteUrl: elsewhereUrl } = browser);
});

after(async () => {
  await browser?.close();
});

// The request-log lines of the service for `method` and `path`.
function loggedRequests(method, path) {
  const pattern = new RegExp(`^\\S+ \\S+ ${method} ${path.replace(/[?.]/g, '\\$&')} \\S+$`);
  return readFileSync(serviceLog, 'utf8').split('\n').filter((line) => pattern.test(line));
}

// Records the status of every reply from the service that `page` sees,
// opaque replies to no-cors requests included.
function recordServiceReplies(page) {
  const replies = [];
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (url.port === port) replies.push(`${response.request().method()} ${url.pathname} ${response.status()}`);
  });
  return replies;
}

test('a page of another origin posts with fetch and forms: nothing is created, every post gets 403', async () => {
  const treeBefore = homeTree(home);
  const loggedBefore = attackedPaths.map((path) => loggedRequests('POST', path).length);
  const page = await context.newPage();
  const replies = recordServiceReplies(page);

  // fetch without CORS: a "simple" request, sent without a preflight, whose
  // reply the page cannot read. Only the side effect would count.
  await page.goto(elsewhereUrl);
  const outcomes = await page.evaluate(async ({ service, posts }) => {
    const sent = [];
    for (const { path, body } of posts) {
      const response = await fetch(service + path, {
        method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
        body: JSON.stringify(body),
      });
      sent.push(response.type);
    }
    return sent;
  }, { service: baseUrl, posts: attacks('fetched') });
  assert.deepEqual(outcomes, ['opaque', 'opaque', 'opaque']);

  // A form posted as text/plain: its one field, name "=" value, spells out
  // the JSON body. The browser then shows the service's reply.
  for (const { path, body } of attacks('posted')) {
    await page.goto(elsewhereUrl);
    const json = JSON.stringify({ ...body, pad: '' });
    const [name, value] = [json.slice(0, -2), json.slice(-2)]; // ...,"pad":"  and  "}
    const shown = page.waitForNavigation();
    await page.evaluate(({ action, name, value }) => {
      const form = Object.assign(document.createElement('form'), {
        method: 'post', enctype: 'text/plain', action,
      });
      form.append(Object.assign(document.createElement('input'), { type: 'hidden', name, value }));
      document.body.append(form);
      form.submit();
    }, { action: baseUrl + path, name, value });
    const response = await shown;
    assert.equal(response.status(), 403, path);
    assert.equal(await response.text(),
      `{"error":"origin not allowed: ${new URL(elsewhereUrl).origin}","ok":false}`, path);
  }
  await page.close();

  assert.deepEqual(homeTree(home), treeBefore, 'the posts created something');
  for (const path of attackedPaths) {
    assert.deepEqual(replies.filter((reply) => reply.startsWith(`POST ${path} `)),
      [`POST ${path} 403`, `POST ${path} 403`], `replies to ${path}: ${replies.join(', ')}`);
  }
  // Each post reached the service and was logged like any request (its line
  // written just after its reply).
  await loggedRequestsOnce((requests) => attackedPaths.every(
    (path, i) => requests.filter((request) => request === `POST ${path}`).length >= loggedBefore[i] + 2));
  attackedPaths.forEach((path, i) =>
    assert.equal(loggedRequests('POST', path).length, loggedBefore[i] + 2, `log lines of ${path}`));

  // The same bodies from a client that is no browser do what they say: the
  // refusals above were no accident of the bodies.
  for (const { path, body, creates } of attacks('direct')) {
    const response = await fetch(baseUrl + path, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(response.status, 200, `${path}: ${await response.text()}`);
    assert.ok(homeTree(home).some((line) => line.startsWith(`${creates} `)), `${creates} was created`);
  }
});

test('a page under a rebound name cannot write, and with VELLIX_ALLOWED_HOSTS cannot read', async () => {
  const treeBefore = homeTree(home);
  const page = await context.newPage();
  const opened = await page.goto(`${rebindOrigin}/`);
  const hostRefusal = '{"error":"host not allowed: rebind.example","ok":false}';
  if (hostsListed) {
    assert.equal(opened.status(), 403);
    assert.equal(await opened.text(), hostRefusal);
  } else {
    // Over plain HTTP a browser marks a same-origin GET in no way: it is
    // served, as the README says.
    assert.equal(opened.status(), 200);
  }

  // The hostile page's script runs in the origin of the rebound name, so the
  // service's replies would be readable to it.
  const seen = await page.evaluate(async () => {
    const read = await fetch('/api/files');
    const write = await fetch('/api/mkdir', {
      method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"path":"rebound"}',
    });
    return { read: [read.status, await read.text()], write: [write.status, await write.text()] };
  });
  await page.close();

  assert.deepEqual(seen.write, [403, hostRefusal]);
  if (hostsListed) {
    assert.deepEqual(seen.read, [403, hostRefusal]);
  } else {
    assert.equal(seen.read[0], 200);
  }
  assert.deepEqual(homeTree(home), treeBefore);
});

for (const name of ['127.0.0.1', 'localhost']) {
  test(`the landing page at http://${name}:PORT/ works, every link answering as to other clients`, async () => {
    const page = await context.newPage();
    const landing = await page.goto(`http://${name}:${port}/`);
    assert.equal(landing.status(), 200);
    assert.match(await page.title(), /\S/);

    const links = await page.$$eval('a[href]', (anchors) => anchors.map((a) => a.href));
    const own = [...new Set(links)].filter((link) => new URL(link).origin === `http://${name}:${port}`);
    assert.ok(own.length > 0, 'the page links to the service');

    // fetch from the page itself carries what the browser sends (Sec-Fetch-
    // headers, and Origin on a POST); the same request from Node.js carries
    // neither and is what the service answered before it checked origins.
    for (const link of own) {
      const inPage = await page.evaluate(async (url) => {
        const response = await fetch(url);
        return [response.status, response.headers.get('content-type'), await response.text()];
      }, link);
      const url = new URL(link);
      const direct = await fetch(new URL(url.pathname + url.search, baseUrl));
      assert.deepEqual(inPage, [direct.status, direct.headers.get('content-type'), await direct.text()], link);
      assert.ok(inPage[0] < 400, `${link} answered ${inPage[0]}`);
    }
    const posted = await page.evaluate(async () => {
      const response = await fetch('/health', { method: 'POST' });
      return response.status;
    });
    assert.equal(posted, 200, 'a POST of the page itself carries its own origin and passes');
    await page.close();
  });
}
