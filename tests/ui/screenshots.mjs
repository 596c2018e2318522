// Takes screenshots of the page for a person to look at: the gate and the shell, at 1280x800
// and 800x600, light and dark, English and Spanish. Not a test; the pictures go to the folder
// given as the first argument (default /tmp/zv-ui-shots) and never into the repository.
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './support/server.mjs';
import { launch, openPage, booted, SIGNED_IN, SIGNED_OUT } from './support/browser.mjs';

const out = process.argv[2] || '/tmp/zv-ui-shots';
fs.mkdirSync(out, { recursive: true });
const server = await startServer();
const browser = await launch();
try {
  for (const [w, h] of [[1280, 800], [800, 600]]) {
    for (const scheme of ['light', 'dark']) {
      for (const lang of ['en', 'es']) {
        for (const [screen, replies] of [['gate', SIGNED_OUT], ['shell', SIGNED_IN]]) {
          const handle = await openPage(browser, server, { replies, lang, colorScheme: scheme, viewport: { width: w, height: h } });
          await booted(handle.page);
          await handle.page.evaluate(() => document.fonts.ready);
          const file = path.join(out, `${screen}-${w}x${h}-${scheme}-${lang}.png`);
          await handle.page.screenshot({ path: file });
          if (handle.problems.length) console.error(file, handle.problems);
          console.log(file);
          if (screen === 'shell') {
            await handle.page.evaluate(() => document.getElementById('settings').showModal());
            const dlg = path.join(out, `settings-${w}x${h}-${scheme}-${lang}.png`);
            await handle.page.screenshot({ path: dlg });
            console.log(dlg);
          }
          await handle.close();
        }
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
