// Helpers of the screen tests: one browser and server per test file, a page per test that must
// end with no logged problem and no policy violation, and small readers of the page.
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { startServer } from './server.mjs';
import { launch, openPage, booted } from './browser.mjs';

export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return async function withPage(opts, body) {
    const handle = await openPage(env.browser, env.server, opts);
    try {
      if (opts.boot !== false) await booted(handle.page);
      await body(handle.page, handle);
      assert.deepEqual(handle.problems, [], 'the page logged problems');
      assert.deepEqual(await handle.violations(), [], 'the page broke its security policy');
    } finally {
      await handle.close();
    }
  };
}

export const visible = (page, id) =>
  page.evaluate((i) => {
    const n = document.getElementById(i);
    return !!n && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
  }, id);

export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);

export const calls = (page, name) =>
  page.evaluate((n) => window.__fakeBridge.calls.filter((c) => c.name === n).map((c) => c.args), name);

// Waits until the command was called `count` times in all.
export function waitCalls(page, name, count = 1) {
  return page.waitForFunction(
    ([n, k]) => window.__fakeBridge.calls.filter((c) => c.name === n).length >= k,
    [name, count],
    { timeout: 5000 },
  );
}

export function waitPending(page, name) {
  return page.waitForFunction((n) => window.__fakeBridge.pendingNames().includes(n), name, { timeout: 5000 });
}

export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fakeBridge.emit(n, p), [name, payload]);

export function iso(msAgo) {
  return new Date(Date.now() - msAgo).toISOString();
}
