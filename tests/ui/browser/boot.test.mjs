// The real ui/ folder in Chromium under the page's security policy, with a fake native bridge:
// boot, the gate or the shell, the language, error wording, storage and events. Every test
// also insists that the page logged no error and broke no policy rule.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, assetTable } from '../support/server.mjs';
import { launch, openPage, booted, SIGNED_IN, SIGNED_OUT } from '../support/browser.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function clean(handle) {
  assert.deepEqual(handle.problems, [], 'the page logged problems');
  assert.deepEqual(await handle.violations(), [], 'the page broke its security policy');
}

async function withPage(opts, body) {
  const handle = await openPage(browser, server, opts);
  try {
    await body(handle.page, handle);
    await clean(handle);
  } finally {
    await handle.close();
  }
}

const visible = (page, id) => page.evaluate((i) => {
  const n = document.getElementById(i);
  return !!n && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
}, id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

describe('boot', () => {
  it('signed out: shows the gate in English and asks for the earlier-sign-in notice', async () => {
    await withPage({ replies: SIGNED_OUT }, async (page, h) => {
      await booted(page);
      assert.equal(await visible(page, 'signin'), true);
      assert.equal(await visible(page, 'shell'), false);
      assert.equal(await text(page, 'signin-title'), 'Sign in to ZovodeVado');
      assert.equal(await text(page, 'email-submit'), 'Send my code');
      assert.equal(await visible(page, 'signin-earlier'), false);
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      const names = (await h.calls()).map((c) => c.name);
      assert.deepEqual(names.slice(0, 3), ['ui_set_language', 'app_info', 'auth_status']);
      assert.ok(names.includes('credentials_notice'));
      assert.ok(!names.includes('model_status'), 'nothing of the application runs before sign-in');
    });
  });

  it('signed out with a notice pending: shows the earlier-sign-in note', async () => {
    const replies = { ...SIGNED_OUT, credentials_notice: { value: true } };
    await withPage({ replies }, async (page) => {
      await page.waitForFunction(() => !document.getElementById('signin-earlier').hidden);
      assert.equal(await visible(page, 'signin-earlier'), true);
      assert.match(await text(page, 'signin-earlier'), /Please sign in once more/);
    });
  });

  it('a failing account check counts as signed out', async () => {
    const replies = { ...SIGNED_OUT, auth_status: { error: { code: 'network', message: '' } } };
    await withPage({ replies }, async (page) => {
      await booted(page);
      assert.equal(await visible(page, 'signin'), true);
      assert.equal(await visible(page, 'shell'), false);
    });
  });

  it('nothing shows until app_info answers', async () => {
    const replies = { ...SIGNED_OUT, app_info: { defer: true } };
    await withPage({ replies }, async (page) => {
      await page.waitForFunction(() => window.__fakeBridge.pendingNames().includes('app_info'));
      for (const id of ['signin', 'shell', 'hwscan', 'conv-menu']) assert.equal(await visible(page, id), false, id);
      // The language pass already ran, so no markup default is ever seen.
      assert.equal(await page.evaluate(() => document.getElementById('new-conv').textContent), 'New conversation');
      await page.evaluate((v) => window.__fakeBridge.resolve('app_info', v), SIGNED_OUT.app_info.value);
      await booted(page);
      assert.equal(await visible(page, 'signin'), true);
    });
  });

  it('signed in: enters the shell with the account, model status, persona and settings', async () => {
    await withPage({ replies: SIGNED_IN }, async (page, h) => {
      await booted(page);
      assert.equal(await visible(page, 'shell'), true);
      assert.equal(await visible(page, 'signin'), false);
      assert.equal(await text(page, 'account-email'), 'ana@example.com');
      const state = await page.evaluate(() => ({
        entered: window.toviraApp.entered,
        persona: window.toviraApp.persona,
        model: window.toviraApp.model,
      }));
      assert.equal(state.entered, true);
      assert.deepEqual(state.persona, { name: 'Fenn', onboarded: true });
      assert.deepEqual(state.model, { state: 'ready' });
      await page.waitForFunction(() => window.toviraApp.settings !== undefined);
      const names = (await h.calls()).map((c) => c.name);
      for (const n of ['model_status', 'remote_close', 'agent_persona', 'settings_get']) assert.ok(names.includes(n), n);
      assert.ok(!names.includes('credentials_notice'));
      // The persona name fills the Settings paragraph about agents, its markup kept.
      const body = await page.evaluate(() => document.getElementById('settings-agent-body').innerHTML);
      assert.match(body, /<strong>Varodo Vira<\/strong>/);
      assert.match(body, /Fenn works there/);
    });
  });

  it('an account kept offline shows the offline mark, in the chosen language', async () => {
    const replies = {
      ...SIGNED_IN,
      auth_status: { value: { signedIn: true, account: { email: 'ana@example.com', deviceName: 'desk' }, offline: true } },
    };
    await withPage({ replies }, async (page) => {
      await booted(page);
      assert.equal(await text(page, 'account-email'), 'ana@example.com (offline)');
      await page.evaluate(() => setLanguagePref('es'));
      assert.equal(await text(page, 'account-email'), 'ana@example.com (sin conexión)');
    });
  });

  it('a failing persona leaves the name Ostra and onboarded', async () => {
    const replies = { ...SIGNED_IN, agent_persona: { error: { code: 'storage', message: "Could not save the agent's name." } } };
    await withPage({ replies }, async (page) => {
      await booted(page);
      assert.deepEqual(await page.evaluate(() => window.toviraApp.persona), { name: 'Ostra', onboarded: true });
    });
  });

  it('failures of the ignored commands change nothing', async () => {
    const fail = { error: { code: 'internal', message: 'Something went wrong.' } };
    const replies = { ...SIGNED_IN, remote_close: fail, settings_get: fail, ui_set_language: fail };
    await withPage({ replies }, async (page) => {
      await booted(page);
      assert.equal(await visible(page, 'shell'), true);
      assert.equal(await page.evaluate(() => window.toviraApp.entered), true);
    });
  });
});

describe('language', () => {
  it('a switch in Settings redraws every bound text, stores the choice and tells the native side', async () => {
    await withPage({ replies: SIGNED_IN }, async (page, h) => {
      await booted(page);
      await page.evaluate(() => document.getElementById('settings').showModal());
      await page.selectOption('#settings-language', 'es');
      assert.equal(await page.getAttribute('html', 'lang'), 'es');
      assert.equal(await text(page, 'new-conv'), 'Nueva conversación');
      assert.equal(await page.getAttribute('#tab-agent', 'title'), 'Agentes (Ctrl+2)');
      assert.equal(await page.getAttribute('#tab-velka', 'title'), 'Velka (Ctrl+1)');
      assert.equal(await page.getAttribute('#search', 'placeholder'), 'Buscar conversaciones');
      assert.equal(await page.getAttribute('#settings-language', 'aria-label'), 'Idioma');
      assert.equal(await page.evaluate(() => localStorage.getItem('zovodevado.lang')), 'es');
      const sets = (await h.calls()).filter((c) => c.name === 'ui_set_language').map((c) => c.args);
      assert.deepEqual(sets.at(-1), { lang: 'es' });

      await page.selectOption('#settings-language', 'auto');
      assert.equal(await page.evaluate(() => localStorage.getItem('zovodevado.lang')), null);
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      assert.equal(await text(page, 'new-conv'), 'New conversation');
    });
  });

  for (const c of [
    { name: 'the injected language beats the web view language', lang: 'es', locale: 'en-US', storage: {}, want: 'es' },
    { name: 'a stored "fr" counts as automatic', lang: undefined, locale: 'es-CO', storage: { 'zovodevado.lang': 'fr' }, want: 'es' },
    { name: 'the stored choice beats everything', lang: 'es', locale: 'es-CO', storage: { 'zovodevado.lang': 'en' }, want: 'en' },
    { name: 'nothing known falls back to English', lang: 'xx', locale: 'fr-FR', storage: {}, want: 'en' },
  ]) {
    it(c.name, async () => {
      await withPage({ replies: SIGNED_OUT, lang: c.lang, locale: c.locale, storage: c.storage }, async (page) => {
        await booted(page);
        assert.equal(await page.evaluate(() => window.toviraApp.lang), c.want);
        assert.equal(await page.evaluate(() => window.gateLang), c.want);
        assert.equal(await page.getAttribute('html', 'lang'), c.want);
      });
    });
  }

  it('shows the Spanish text of a native English sentence, and English as it came', async () => {
    await withPage({ replies: SIGNED_OUT, lang: 'es' }, async (page) => {
      await booted(page);
      const got = await page.evaluate(() => ({
        record: errText({ code: 'invalid_code', message: 'That code is not right. Check the email and try again.' }),
        bare: errText('Tovira Lite stopped before finishing. Try again.'),
        pattern: errText({ code: 'rate_limited', message: 'Too many attempts. Try again in about 7 minutes.' }),
        unknown: errText({ code: 'x', message: 'A sentence nobody knows.' }),
        none: errText(undefined),
      }));
      assert.deepEqual(got, {
        record: 'Ese código no es correcto. Revise el correo e intente de nuevo.',
        bare: 'Tovira Lite se detuvo antes de terminar. Intente de nuevo.',
        pattern: 'Demasiados intentos. Intente de nuevo en unos 7 minutos.',
        unknown: 'A sentence nobody knows.',
        none: 'Algo salió mal.',
      });
      await page.evaluate(() => setLanguagePref('en'));
      assert.equal(
        await page.evaluate(() => errText({ code: 'invalid_code', message: 'That code is not right. Check the email and try again.' })),
        'That code is not right. Check the email and try again.',
      );
    });
  });

  it('a rejected command always reaches the caller as an error record', async () => {
    const replies = {
      ...SIGNED_OUT,
      odd_string: { rejectWith: 'Tovira Lite is not running.' },
      odd_nothing: { rejectWith: null },
      good_record: { error: { code: 'not_found', message: 'That conversation no longer exists.' } },
    };
    await withPage({ replies, lang: 'es' }, async (page) => {
      await booted(page);
      const got = await page.evaluate(async () => {
        const out = {};
        for (const n of ['odd_string', 'odd_nothing', 'good_record']) {
          try {
            await invoke(n, {});
          } catch (e) {
            out[n] = { record: e, text: errText(e) };
          }
        }
        return out;
      });
      assert.deepEqual(got.odd_string.record, { code: '', message: 'Tovira Lite is not running.' });
      assert.equal(got.odd_string.text, 'Tovira Lite no está en ejecución.');
      assert.deepEqual(got.odd_nothing.record, { code: '', message: '' });
      assert.equal(got.odd_nothing.text, 'Algo salió mal.');
      assert.equal(got.good_record.text, 'Esa conversación ya no existe.');
    });
  });
});

describe('storage and events', () => {
  it('blocked local storage falls back to defaults and keeps a new choice in memory', async () => {
    await withPage({ replies: SIGNED_OUT, blockStorage: true, locale: 'en-US' }, async (page) => {
      await booted(page);
      assert.equal(await visible(page, 'signin'), true);
      const state = await page.evaluate(() => ({ pref: window.toviraApp.langPref, lang: window.toviraApp.lang, cat: window.toviraApp.pendingCategory }));
      assert.deepEqual(state, { pref: 'auto', lang: 'en', cat: 'personal' });
      await page.evaluate(() => setLanguagePref('es'));
      assert.equal(await text(page, 'signin-title'), 'Inicie sesión en ZovodeVado');
      assert.equal(await page.evaluate(() => window.toviraApp.langPref), 'es');
    });
  });

  it('subscribes to every native event once at load and routes it to its screen', async () => {
    await withPage({ replies: SIGNED_IN }, async (page) => {
      await booted(page);
      const listening = await page.evaluate(() => window.__fakeBridge.listening().sort());
      assert.deepEqual(listening, [
        'agent-event', 'chat-searching', 'chat-stats', 'chat-stream', 'dictation-state', 'image-install',
        'model-progress', 'model-status', 'remote-closed', 'remote-reconnected', 'remote-reconnecting',
        'remote-stage', 'servers-changed', 'update-download', 'update-state',
      ]);
      const got = await page.evaluate(() => {
        const seen = [];
        hooks['event:model-status'] = (payload) => seen.push(payload);
        window.__fakeBridge.emit('model-status', { state: 'starting' });
        window.__fakeBridge.emit('chat-stats', { tokens: 3 }); // no screen yet: ignored quietly
        return seen;
      });
      assert.deepEqual(got, [{ state: 'starting' }]);
    });
  });

  it('the Agents card follows its state and redraws a core error in the new language', async () => {
    await withPage({ replies: SIGNED_IN }, async (page) => {
      await booted(page);
      await page.evaluate(() => {
        document.getElementById('welcome').hidden = true;
        setAgentState('error', 'agents.phMissingTitle', { err: { code: 'x', message: 'This ZovodeVado build does not include Varodo Vira.' } });
      });
      const read = () => page.evaluate(() => ({
        pill: document.getElementById('agent-pill').dataset.state,
        pillText: document.getElementById('agent-pill-text').textContent,
        title: document.getElementById('agent-ph-title').textContent,
        detail: document.getElementById('agent-ph-detail').textContent,
        retry: !document.getElementById('agent-retry').hidden,
        setup: !document.getElementById('agent-setup').hidden,
        placeholder: !document.getElementById('agent-placeholder').hidden,
      }));
      assert.deepEqual(await read(), {
        pill: 'error', pillText: 'Needs attention', title: "Agents isn't set up here",
        detail: 'This ZovodeVado build does not include Varodo Vira.', retry: true, setup: true, placeholder: true,
      });
      await page.evaluate(() => setLanguagePref('es'));
      const es = await read();
      assert.equal(es.pillText, 'Necesita atención');
      assert.equal(es.detail, 'Esta versión de ZovodeVado no incluye Varodo Vira.');
      await page.evaluate(() => setAgentState('ready'));
      const ready = await read();
      assert.equal(ready.pill, 'ready');
      assert.equal(ready.placeholder, false);
      assert.equal(ready.retry, false);
      await page.evaluate(() => setAgentState('starting', 'agents.phStartingTitle', 'agents.phStartingDetail'));
      assert.equal((await read()).pill, 'busy');
    });
  });

  it('sizes bytes in decimal units', async () => {
    await withPage({ replies: SIGNED_OUT }, async (page) => {
      await booted(page);
      const got = await page.evaluate(() => [0, 499_999, 999_999_999, 1_000_000_000, 4_321_000_000].map(fmtBytes));
      assert.deepEqual(got, ['0 MB', '0 MB', '1000 MB', '1.00 GB', '4.32 GB']);
    });
  });
});

describe('security policy', () => {
  it('is served exactly, with the hash of every script', async () => {
    const res = await fetch(server.url + 'no/such/page');
    const policy = res.headers.get('content-security-policy');
    assert.equal(res.headers.get('content-type'), 'text/html');
    assert.match(policy, /^default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; connect-src ipc: http:\/\/ipc\.localhost$/);
    const scripts = [...assetTable().keys()].filter((k) => k.endsWith('.js')).length;
    assert.ok(scripts >= 25);
    assert.equal(policy.match(/'sha256-/g).length, scripts);
    const css = await fetch(server.url + 'styles.css');
    assert.equal(css.headers.get('content-security-policy'), null);
  });

  it('blocks a fetch to the own origin and a remote picture, and shows a data: picture', async () => {
    const handle = await openPage(browser, server, { replies: SIGNED_OUT });
    try {
      await booted(handle.page);
      const got = await handle.page.evaluate(async () => {
        let fetched = 'allowed';
        try {
          await fetch('index.html');
        } catch (_) {
          fetched = 'blocked';
        }
        const load = (src) => new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve('shown');
          img.onerror = () => resolve('blocked');
          img.src = src;
        });
        const remote = await load('http://127.0.0.2:9/x.png');
        const inline = await load('data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==');
        return { fetched, remote, inline };
      });
      assert.deepEqual(got, { fetched: 'blocked', remote: 'blocked', inline: 'shown' });
      const v = await handle.violations();
      assert.ok(v.some((x) => x.startsWith('connect-src')), v.join());
      assert.ok(v.some((x) => x.startsWith('img-src')), v.join());
    } finally {
      await handle.close();
    }
  });

  it('after a reload the page decides again which one screen to show', async () => {
    await withPage({ replies: SIGNED_IN }, async (page) => {
      await booted(page);
      await page.reload({ waitUntil: 'load' });
      await booted(page);
      assert.equal(await visible(page, 'shell'), true);
      assert.equal(await visible(page, 'signin'), false);
    });
  });
});

describe('layout', () => {
  for (const c of [
    { width: 560, sidebar: null },
    { width: 561, sidebar: 236 },
    { width: 900, sidebar: 244 },
    { width: 1280, sidebar: 272 },
  ]) {
    it(`at ${c.width}px the sidebar is ${c.sidebar === null ? 'gone' : c.sidebar + 'px'}`, async () => {
      await withPage({ replies: SIGNED_IN, viewport: { width: c.width, height: 800 } }, async (page) => {
        await booted(page);
        const w = await page.evaluate(() => {
          const r = document.querySelector('.sidebar').getBoundingClientRect();
          return r.width === 0 ? null : Math.round(r.width);
        });
        assert.equal(w, c.sidebar);
      });
    });
  }

  it('at 800 by 600 the empty conversation keeps its heading and the composer on screen', async () => {
    await withPage({ replies: SIGNED_IN, viewport: { width: 800, height: 600 } }, async (page) => {
      await booted(page);
      const inside = await page.evaluate(() => {
        const thread = document.getElementById('thread').getBoundingClientRect();
        const title = document.querySelector('.empty-title').getBoundingClientRect();
        const composer = document.getElementById('composer').getBoundingClientRect();
        return {
          title: title.height > 0 && title.top >= thread.top && title.bottom <= thread.bottom,
          composer: composer.height > 0 && composer.bottom <= window.innerHeight,
        };
      });
      assert.deepEqual(inside, { title: true, composer: true });
    });
  });

  it('the hidden attribute wins over a display set by a class', async () => {
    await withPage({ replies: SIGNED_IN }, async (page) => {
      await booted(page);
      const shown = await page.evaluate(() => {
        const b = document.getElementById('agent-retry'); // class "primary" sets a look, hidden wins
        b.hidden = true;
        return getComputedStyle(b).display;
      });
      assert.equal(shown, 'none');
    });
  });
});
