// Screenshots of the chat screens for a person to look at: the gate's code step, home, an open
// thread with a rendered reply and its menu, and the empty conversation, at 1280x800, light and
// dark, English and Spanish. Not a test; pictures go to the folder given as the first argument
// (default /tmp/zv-chat-shots) and never into the repository.
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './support/server.mjs';
import { launch, openPage, booted, SIGNED_IN, SIGNED_OUT } from './support/browser.mjs';

const out = process.argv[2] || '/tmp/zv-chat-shots';
fs.mkdirSync(out, { recursive: true });

const ago = (ms) => new Date(Date.now() - ms).toISOString();
const REPLY = [
  '## Tomato soup',
  'A **simple** soup for *two*. See [the guide](https://example.com/soup).',
  '',
  '1. Roast the tomatoes',
  '2. Blend with `stock`',
  '',
  '| Step | Minutes |',
  '|---|---|',
  '| Roast | 25 |',
  '| Simmer | 10<br>or more |',
  '',
  '```sh',
  'echo "<done>"',
  '```',
  '> Season at the end.',
].join('\n');
const CONVS = [
  { id: 'c1', title: 'Tomato soup', category: 'creative', isPinned: true, updatedAt: ago(20_000), messages: [
    { id: 'u1', role: 'user', content: 'How do I make tomato soup?' },
    { id: 'a1', role: 'assistant', content: REPLY, modelDisplayName: 'Tovira Lite', stats: { tokenCount: 120, tokensPerSecond: 14.2, timeToFirstToken: 0.8 } },
  ] },
  { id: 'c2', title: 'Quarterly report outline', category: 'work', isPinned: false, updatedAt: ago(2 * 3600_000), messages: [
    { id: 'u2', role: 'user', content: 'Outline the report' },
    { id: 'a2', role: 'assistant', content: 'Tovira cloud is busy right now. Wait a moment and try again.', failed: true },
  ] },
  { id: 'c3', title: 'Reading list for the winter', category: 'research', isPinned: false, updatedAt: ago(4 * 86400_000), messages: [] },
];
const SHELL = { ...SIGNED_IN, conv_list: { value: CONVS }, conv_get: { value: CONVS[0] }, settings_get: { value: { developerTools: true } } };
const EMPTY = { ...SIGNED_IN, conv_list: { value: [] } };

const server = await startServer();
const browser = await launch();
try {
  for (const scheme of ['light', 'dark']) {
    for (const lang of ['en', 'es']) {
      const shots = [
        ['gate-code', SIGNED_OUT, async (page) => {
          await page.fill('#email', 'ana@example.com');
          await page.click('#email-submit');
          await page.waitForFunction(() => !document.getElementById('code-form').hidden);
          await page.fill('#code', '12 3');
        }],
        ['home', SHELL, async () => {}],
        ['thread', SHELL, async (page) => {
          await page.waitForFunction(() => window.toviraApp.settings !== undefined);
          await page.click('.conv-row[data-id="c1"]');
          await page.waitForFunction(() => document.getElementById('velka').dataset.view === 'thread');
        }],
        ['menu', SHELL, async (page) => {
          await page.click('.conv-row[data-id="c2"] .conv-more');
        }],
        ['empty', EMPTY, async () => {}],
      ];
      for (const [name, replies, act] of shots) {
        const handle = await openPage(browser, server, { replies, lang, colorScheme: scheme });
        await booted(handle.page);
        await act(handle.page);
        await handle.page.evaluate(() => document.fonts.ready);
        const file = path.join(out, `${name}-${scheme}-${lang}.png`);
        await handle.page.screenshot({ path: file });
        if (handle.problems.length) console.error(file, handle.problems);
        console.log(file);
        await handle.close();
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
