// The pure string module: language choice, lookup with fallback, placeholders in plain text and
// in markup, and the Spanish wording of the native side's English error sentences.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { uiDir } from '../support/paths.mjs';

const require = createRequire(import.meta.url);
const I18N = require(path.join(uiDir, 'i18n.js'));

describe('language choice', () => {
  for (const [tag, want] of [
    ['es', 'es'], ['es-CO', 'es'], ['es_CO.UTF-8', 'es'], ['ES', 'es'], ['  es-MX ', 'es'],
    ['en-US', 'en'], ['pt-BR', 'en'], ['', 'en'], [undefined, 'en'], [null, 'en'], ['e', 'en'], ['fr-es', 'en'],
  ]) {
    it(`languageFor(${JSON.stringify(tag)}) is ${want}`, () => assert.equal(I18N.languageFor(tag), want));
  }

  for (const [v, want] of [['en', 'en'], ['es', 'es'], ['fr', 'auto'], ['auto', 'auto'], ['EN', 'auto'], [' es', 'auto'], [undefined, 'auto'], [null, 'auto']]) {
    it(`normalizePreference(${JSON.stringify(v)}) is ${want}`, () => assert.equal(I18N.normalizePreference(v), want));
  }

  for (const [pref, injected, nav, want] of [
    ['auto', 'es', 'en-US', 'es'],
    ['en', 'es', 'es-CO', 'en'],
    ['garbage', undefined, 'fr-FR', 'en'],
    [undefined, 'en', 'es-CO', 'en'],
    [undefined, 'ES', 'es-CO', 'es'], // only exact "en"/"es" count as injected; the web view decides
    [undefined, 'xx', undefined, 'en'],
    ['es', undefined, undefined, 'es'],
  ]) {
    it(`resolveLanguage(${pref}, ${injected}, ${nav}) is ${want}`, () => {
      assert.equal(I18N.resolveLanguage(pref, injected, nav), want);
    });
  }
});

describe('lookup', () => {
  const cases = [
    ['fr', 'tab.agents', undefined, 'Agents'],
    ['es', 'tab.agents', undefined, 'Agentes'],
    ['es', 'no.such.id', undefined, 'no.such.id'],
    ['es', 'tab.tip', { tab: 'Velka', n: 1 }, 'Velka (Ctrl+1)'],
    ['es', 'gate.resendIn', { s: 7 }, 'Enviar un código nuevo en 7 s'],
    ['en', 'gate.resendIn', {}, 'Send a new code in {s} s'],
    ['en', 'gate.codeSent', { email: '<b>x</b>' }, 'We sent a 6-digit code to <b>x</b>. Type it, paste it, or say it.'],
    // A value that looks like a placeholder is not filled again.
    ['en', 'agentsView.ostra.waiting', { name: '{x}', x: 'tests' }, '{x} is waiting on tests…'],
    // A value with replacement patterns is put in literally.
    ['en', 'conv.more', { title: "$& $' $1" }, "More actions for $& $' $1"],
    ['en', 'cat.personal', undefined, 'Personal'],
    ['en', 'models.modelMany', { n: 0 }, '0 models'],
  ];
  for (const [lang, key, vars, want] of cases) {
    it(`t(${lang}, ${key}) gives ${JSON.stringify(want)}`, () => assert.equal(I18N.t(lang, key, vars), want));
  }

  it('update command lines repeat their placeholders and take pre-quoted values as they are', () => {
    const got = I18N.t('en', 'update.savedDeb', { file: "'zv_0.3.13_amd64.deb'", folder: "'/home/ana/Downloads'" });
    assert.equal(
      got,
      "Saved 'zv_0.3.13_amd64.deb' in '/home/ana/Downloads'. To install it, double-click the file, or run: cd '/home/ana/Downloads' && sudo apt install ./'zv_0.3.13_amd64.deb'",
    );
  });

  it('html escapes values and keeps the trusted tags', () => {
    assert.equal(I18N.html('es', 'agent.projectAria', { project: '<Tovira>', status: 'Conectado' }), 'Proyecto &lt;Tovira&gt;, Conectado');
    const body = I18N.html('es', 'settings.agentBody', { name: 'O"st&ra' });
    assert.match(body, /<code>[^<]+<\/code>/);
    assert.match(body, /<strong>Varodo Vira<\/strong>/);
    assert.match(body, /O&quot;st&amp;ra trabaja/);
    assert.equal(I18N.html('en', 'no.<such>', {}), 'no.&lt;such&gt;');
  });

  it('escapeHtml replaces the five characters', () => {
    assert.equal(I18N.escapeHtml(`a&b<c>d"e'f`), 'a&amp;b&lt;c&gt;d&quot;e&#39;f');
  });
});

describe('error wording', () => {
  const cases = [
    ['en', { code: 'invalid_code', message: 'That code is not right. Check the email and try again.' }, 'That code is not right. Check the email and try again.'],
    ['es', { code: 'invalid_code', message: 'That code is not right. Check the email and try again.' }, 'Ese código no es correcto. Revise el correo e intente de nuevo.'],
    ['es', 'Tovira Lite stopped before finishing. Try again.', 'Tovira Lite se detuvo antes de terminar. Intente de nuevo.'],
    ['es', 'Too many attempts. Try again in about 7 minutes.', 'Demasiados intentos. Intente de nuevo en unos 7 minutos.'],
    ['es', 'Varodo Vira could not complete the request (HTTP 502 (bad gateway)).', 'Varodo Vira no pudo completar la solicitud (HTTP 502 (bad gateway)).'],
    ['es', 'Varodo Vira could not complete the request.', 'Varodo Vira no pudo completar la solicitud.'],
    // An empty variable part matches nothing: the sentence is shown as it came.
    ['es', 'Too many attempts. Try again in about  minutes.', 'Too many attempts. Try again in about  minutes.'],
    // One character off: shown in English.
    ['es', 'That code is not right. Check the email and try again', 'That code is not right. Check the email and try again'],
    ['es', { code: 'x', message: 'A sentence nobody knows.' }, 'A sentence nobody knows.'],
    ['es', undefined, 'Algo salió mal.'],
    ['en', null, 'Something went wrong.'],
    ['en', { code: 'x' }, 'Something went wrong.'],
    ['es', { code: 'x', message: '' }, 'Algo salió mal.'],
    ['es', '', 'Algo salió mal.'],
    // The default text never takes part in matching.
    ['es', 'Something went wrong.', 'Something went wrong.'],
    // A pattern is anchored at both ends.
    ['es', 'Oh. Too many attempts. Try again in about 7 minutes.', 'Oh. Too many attempts. Try again in about 7 minutes.'],
  ];
  for (const [lang, e, want] of cases) {
    it(`${lang}: ${JSON.stringify(e)}`, () => assert.equal(I18N.errorText(lang, e), want));
  }

  it('every error sentence finds its own id in Spanish', () => {
    for (const [id, en] of Object.entries(I18N.STRINGS.en)) {
      if (!id.startsWith('err.') || id === 'err.default') continue;
      const filled = en.replace(/\{(\w+)\}/g, '42');
      const want = I18N.t('es', id, Object.fromEntries([...en.matchAll(/\{(\w+)\}/g)].map((m) => [m[1], '42'])));
      assert.equal(I18N.errorText('es', filled), want, id);
    }
  });
});
