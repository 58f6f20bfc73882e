// What the browser tests share: Debian's Chromium, headless, kept from
// reaching anything but this machine, and a page of another site served on
// another loopback port.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

// The flags keep the browser's background services from trying hosts this
// machine cannot reach; `extraArgs` come after them.
export const quietBrowserArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A browser with a fresh profile, and another site's page on a loopback
// port of its own. close() ends both and removes the profile.
export async function browserAndOtherSite(browserPath, extraArgs = []) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'nv-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: browserPath,
    headless: true,
    args: [...quietBrowserArgs, ...extraArgs],
  });
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>another site</title><p>another site</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    context,
    otherSiteUrl: `http://127.0.0.1:${server.address().port}/`,
    async close() {
      await context.close();
      await new Promise((resolve) => server.close(resolve));
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
