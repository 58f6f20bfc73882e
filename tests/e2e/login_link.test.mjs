// The login link in a real browser: Debian's Chromium, headless, driven by
// playwright-core, against a service that asks for a bearer token. Runs
// under with_service.sh with E2E_WITH_TOKEN set; E2E_ARTIFACTS names the
// folder that keeps the screenshots.
//
// Opened at the link the demo prints, the browser shows the landing page,
// a listing of the home and a preview of a document, each by following
// the page or typing its address; a page of another origin on the same
// host, which gets the same cookies, still gets nothing.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { homeTree } from './home_tree.mjs';
import { browserAndOtherSite } from './other_site.mjs';

const baseUrl = process.env.E2E_BASE_URL;
const home = process.env.E2E_HOME;
const token = process.env.E2E_TOKEN;
const artifacts = process.env.E2E_ARTIFACTS;
const browserPath = process.env.E2E_CHROMIUM ?? '/usr/bin/chromium';
assert.ok(baseUrl && home && token && artifacts,
  'run under with_service.sh with E2E_WITH_TOKEN and E2E_ARTIFACTS set');
const port = new URL(baseUrl).port;
const paragraph = 'Shown through the login link';

let browser;
let context;
let elsewhereUrl; // another site's page, on another loopback port

// One tool command run with the bearer token, as a client that is no
// browser runs it.
async function runTool(args) {
  const response = await fetch(new URL('/api/cli', baseUrl), {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ args }),
  });
  assert.equal(response.status, 200, await response.text());
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  await runTool(['create', 'notes.docx', '--json']);
  await runTool(['add', 'notes.docx', '/body', '--type', 'paragraph', '--prop', `text=${paragraph}`]);
  browser = await browserAndOtherSite(browserPath);
  ({ context, otherSiteUrl: elsewhereUrl } = browser);
});

after(async () => {
  await browser?.close();
});

// The statuses of the service's replies that `page` sees.
function recordServiceReplies(page) {
  const replies = [];
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (url.port === port) replies.push(`${response.request().method()} ${url.pathname}${url.search} ${response.status()}`);
  });
  return replies;
}

test('without the link the browser is refused; the link opens the page, the listing and the preview', async () => {
  const page = await context.newPage();
  const refused = await page.goto(new URL('/api/files?dir=.', baseUrl).href);
  assert.equal(refused.status(), 401);

  const replies = recordServiceReplies(page);
  const landing = await page.goto(`${baseUrl}/?token=${encodeURIComponent(token)}`);
  assert.equal(landing.status(), 200);
  assert.equal(page.url(), `${baseUrl}/`, 'the token stays in the address bar');
  assert.deepEqual(replies.slice(0, 2), [`GET /?token=${encodeURIComponent(token)} 302`, 'GET / 200']);
  assert.match(await page.title(), /NuboraOffice/);

  const [cookie, ...others] = await context.cookies(baseUrl);
  assert.deepEqual(others, []);
  assert.equal(cookie.name, `nubora-vellix-${port}`);
  assert.ok(!cookie.value.includes(token.slice(0, 8)), 'the cookie holds the token');
  assert.deepEqual([cookie.domain, cookie.path, cookie.httpOnly, cookie.secure, cookie.sameSite],
    ['127.0.0.1', '/', true, false, 'Strict']);
  assert.equal(await page.evaluate(() => document.cookie), '', 'a script can read the cookie');

  // The page's button for the root listing, followed as a person clicks it.
  await Promise.all([page.waitForURL(/\/api\/files/), page.click('a[href="/api/files?dir=."]')]);
  const listing = JSON.parse(await page.innerText('body'));
  assert.equal(listing.ok, true, JSON.stringify(listing));
  assert.ok(listing.entries.some((entry) => entry.name === 'notes.docx'), JSON.stringify(listing));

  // The preview, typed into the address bar.
  const preview = await page.goto(new URL('/preview?path=notes.docx', baseUrl).href);
  assert.equal(preview.status(), 200);
  assert.equal(preview.headers()['content-security-policy'], 'sandbox');
  assert.equal(preview.headers()['x-content-type-options'], 'nosniff');
  assert.match(await page.innerText('body'), new RegExp(paragraph));
  const screenshot = join(artifacts, 'login-link-preview.png');
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`screenshot of the preview: ${screenshot}`);

  // The MCP endpoint's button shows what it answers a browser's GET.
  await page.goto(`${baseUrl}/`);
  const [mcp] = await Promise.all([page.waitForResponse(/\/mcp$/), page.click('a[href="/mcp"]')]);
  assert.equal(mcp.status(), 200);

  // The page's own script, which carries the cookie, can read but not write.
  const fromPage = await page.evaluate(async () => {
    const read = await fetch('/api/files?dir=.');
    const write = await fetch('/api/mkdir', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"path":"made"}',
    });
    return [read.status, write.status];
  });
  assert.deepEqual(fromPage, [200, 401]);
  await page.close();
});

test('a page of another origin on the same host, which gets the cookie too, gets nothing', async () => {
  // The cookie is there from the login link.
  const login = await context.newPage();
  await login.goto(`${baseUrl}/?token=${encodeURIComponent(token)}`);
  await login.close();
  assert.equal((await context.cookies(baseUrl)).length, 1);
  const treeBefore = homeTree(home);

  const page = await context.newPage();
  const replies = recordServiceReplies(page);
  await page.goto(elsewhereUrl);
  const seen = await page.evaluate(async (service) => {
    const outcome = async (attempt) => {
      try {
        const response = await attempt();
        return response.type === 'opaque' ? 'opaque' : `${response.status} ${await response.text()}`;
      } catch (error) {
        return `refused: ${error.name}`;
      }
    };
    const listing = `${service}/api/files?dir=.`;
    const results = [
      await outcome(() => fetch(listing, { credentials: 'include' })),
      await outcome(() => fetch(listing, { mode: 'no-cors', credentials: 'include' })),
      await outcome(() => fetch(`${service}/api/mkdir`, {
        method: 'POST', mode: 'no-cors', credentials: 'include',
        headers: { 'Content-Type': 'text/plain' }, body: '{"path":"made"}',
      })),
    ];
    // The preview in a frame of this page: what the frame shows is the
    // service's answer, which the page's script cannot read either.
    const frame = document.createElement('iframe');
    frame.src = `${service}/preview?path=notes.docx`;
    await new Promise((resolve) => {
      frame.onload = resolve;
      document.body.append(frame);
    });
    return results;
  }, baseUrl);
  await page.close();

  assert.deepEqual(seen, ['refused: TypeError', 'opaque', 'opaque']);
  const service = (path, status) => `${path} ${status}`;
  // The CORS fetch carried Origin and was refused in front (403), a reply
  // the browser keeps from the page and from these events alike. A no-cors
  // GET and the frame carry no Origin: there the cookie does not count.
  assert.deepEqual(replies.sort(), [
    service('GET /api/files?dir=.', 401),
    service('GET /preview?path=notes.docx', 401),
    service('POST /api/mkdir', 403),
  ].sort());
  assert.deepEqual(homeTree(home), treeBefore);
});
