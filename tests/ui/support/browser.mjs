// Chromium for the page tests: Debian's browser driven by playwright-core, one fresh profile per
// launch, no network beyond the loopback test server. Each page records every console error,
// page error, failed request and security-policy violation, so a test can insist on none.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeSource = fs.readFileSync(path.join(here, 'fake-bridge.js'), 'utf8');

export const CHROMIUM = process.env.ZV_CHROMIUM || '/usr/bin/chromium';

export function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    timeout: 60_000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-default-apps',
      '--disable-extensions',
    ],
  });
}

// Runs in the page before its scripts: keeps every policy violation the page reports.
function watchPolicy() {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
}

export const SIGNED_IN = {
  app_info: { value: { version: '0.3.12', platform: 'linux', modelName: 'Tovira Lite', agentAvailable: true, e2e: false } },
  auth_status: { value: { signedIn: true, account: { email: 'ana@example.com', deviceName: 'desk' }, offline: false } },
  model_status: { value: { state: 'ready' } },
  agent_persona: { value: { name: 'Fenn', onboarded: true } },
  settings_get: { value: { developerTools: false, webSearchOff: false } },
  credentials_notice: { value: false },
};

export const SIGNED_OUT = {
  app_info: SIGNED_IN.app_info,
  auth_status: { value: { signedIn: false, account: null, offline: false } },
  credentials_notice: { value: false },
};

// Opens the page with a fake bridge. Options: replies, fallback, blockStorage, lang, storage
// (the bridge's configuration) and the context's viewport, colorScheme, locale, reducedMotion.
export async function openPage(browser, server, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 800 },
    colorScheme: opts.colorScheme || 'light',
    locale: opts.locale || 'en-US',
    reducedMotion: opts.reducedMotion || 'no-preference',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('requestfailed', (r) => problems.push('request failed: ' + r.url()));
  await page.addInitScript(watchPolicy);
  await page.addInitScript({
    content: bridgeSource + '\ninstallFakeBridge(' + JSON.stringify({
      replies: opts.replies || {},
      fallback: opts.fallback,
      blockStorage: !!opts.blockStorage,
      lang: opts.lang,
      storage: opts.storage,
    }) + ');',
  });
  await page.goto(server.url, { waitUntil: 'load' });
  return {
    page,
    problems,
    async violations() {
      return page.evaluate(() => window.__cspViolations.slice());
    },
    async calls() {
      return page.evaluate(() => window.__fakeBridge.calls.slice());
    },
    close: () => context.close(),
  };
}

// Waits until the page reports that boot finished.
export async function booted(page) {
  await page.waitForFunction(() => window.toviraApp && window.toviraApp.booted === true, null, { timeout: 10_000 });
}
