// The landing page in a real browser: Debian's Chromium, headless, driven by
// playwright-core. Runs under with_service.sh; E2E_ARTIFACTS names the folder
// that keeps the screenshots.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { quietBrowserArgs } from './other_site.mjs';

const baseUrl = process.env.E2E_BASE_URL;
const artifacts = process.env.E2E_ARTIFACTS;
const browserPath = process.env.E2E_CHROMIUM ?? '/usr/bin/chromium';
assert.ok(baseUrl && artifacts, 'run under with_service.sh with E2E_ARTIFACTS set');

let userDataDir;
let context;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  userDataDir = mkdtempSync(join(tmpdir(), 'nv-e2e-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: browserPath,
    headless: true,
    args: quietBrowserArgs,
  });
});

after(async () => {
  await context?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

// Loads "/" at `width` pixels, keeps a full-page screenshot and answers what
// the page showed.
async function loadLanding(width) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height: 900 });
  const brokenLoads = [];
  page.on('requestfailed', (request) => brokenLoads.push(`${request.url()}: failed`));
  page.on('response', (response) => {
    if (response.status() >= 400) brokenLoads.push(`${response.url()}: ${response.status()}`);
  });

  const response = await page.goto(new URL('/', baseUrl).href, { waitUntil: 'load' });
  const screenshot = join(artifacts, `landing-${width}.png`);
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`screenshot at ${width} px: ${screenshot}`);

  const layout = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    // The elements whose right edge passes the viewport, to name the culprit.
    overflowing: [...document.querySelectorAll('body *')]
      .filter((element) => element.getBoundingClientRect().right > window.innerWidth + 0.5)
      .slice(0, 5)
      .map((element) => element.outerHTML.slice(0, 120)),
    // Boxes that hide part of their content behind a horizontal scroll. Code
    // blocks do so by design: their commands must stay as printed.
    clipped: [...document.querySelectorAll('body *')]
      .filter((element) => element.tagName !== 'PRE' &&
        getComputedStyle(element).overflowX !== 'visible' &&
        element.scrollWidth > element.clientWidth + 1)
      .map((element) => `<${element.tagName.toLowerCase()} class="${element.className}"> ` +
        `${element.scrollWidth} px wide in ${element.clientWidth} px`),
  }));
  await page.close();
  return { status: response.status(), brokenLoads, ...layout };
}

for (const width of [1280, 375]) {
  test(`"/" at ${width} px wide shows everything without horizontal overflow`, async () => {
    const shown = await loadLanding(width);
    assert.equal(shown.status, 200);
    assert.deepEqual(shown.brokenLoads, []);
    assert.equal(shown.innerWidth, width);
    assert.ok(shown.scrollWidth <= shown.innerWidth,
      `scrollWidth ${shown.scrollWidth} > innerWidth ${shown.innerWidth}; ` +
      `overflowing: ${shown.overflowing.join(' | ')}`);
    assert.deepEqual(shown.clipped, []);
  });
}

test('every link on "/" answers without a server error', async () => {
  const page = await context.newPage();
  await page.goto(new URL('/', baseUrl).href);
  const links = await page.$$eval('a[href]', (anchors) => anchors.map((a) => a.href));
  await page.close();
  assert.ok(links.length > 0, 'the page has links');

  const origin = new URL(baseUrl).origin;
  for (const link of [...new Set(links)]) {
    // Tests reach nothing beyond this machine: a link elsewhere is named, not followed.
    if (new URL(link).origin !== origin) {
      console.log(`not followed (off this service): ${link}`);
      continue;
    }
    const answer = await context.request.get(link, { maxRedirects: 5 });
    console.log(`${answer.status()} ${link}`);
    assert.ok(answer.status() < 500, `${link} answered ${answer.status()}`);
  }
});
