// Lints of the string table: both languages hold the same ids with the same placeholders and
// markup, the product names stay, the Spanish is formal and Colombian, and the error sentences
// are unique so each finds exactly one id.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { uiDir } from '../support/paths.mjs';

const require = createRequire(import.meta.url);
const I18N = require(path.join(uiDir, 'i18n.js'));
const { en, es } = I18N.STRINGS;
const ids = Object.keys(en);

const NAMES = ['ZovodeVado', 'Tovira Lite', 'Varodo Vira', 'Tovira', 'Velka', 'Ostra'];
const MARKUP_IDS = ['settings.modelBody', 'settings.modelBodyCloud', 'settings.agentBody', 'meet.foot', 'meet.footCloud'];
// Familiar forms and words of other Spanish-speaking countries that the Spanish never uses.
const FORBIDDEN = [
  'tú', 'tu', 'ti', 'te', 'tienes', 'puedes', 'quieres', 'habla', 'toca', 'prueba', 'escribe', 'revisa', 'elige',
  'pulsa', 'haz', 'dime', 'vosotros', 'vuestro', 'ordenador', 'computadora', 'móvil', 'vale', 'coger', 'pinchar',
  'fichero', 'ahorita', 'chido', 'platicar', 'ustedes',
];

const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const tags = (s) => [...s.matchAll(/<\/?[a-z]+>/g)].map((m) => m[0]).sort();
const words = (s) => s.toLowerCase().match(/[\p{L}]+/gu) || [];

describe('string table', () => {
  it('holds 800 ids in both languages, none empty', () => {
    assert.equal(ids.length, 800);
    assert.deepEqual(Object.keys(es).sort(), [...ids].sort());
    assert.deepEqual(ids.filter((id) => !en[id] || !es[id]), []);
  });

  it('has ids of dotted words in 46 groups, 120 of them error sentences', () => {
    assert.deepEqual(ids.filter((id) => !/^[a-zA-Z]+(\.[\w-]+)+$/.test(id)), []);
    assert.equal(new Set(ids.map((id) => id.split('.')[0])).size, 46);
    assert.equal(ids.filter((id) => id.startsWith('err.')).length, 120);
  });

  it('gives each Spanish text the same placeholders and markup as its English', () => {
    const bad = ids.filter((id) => placeholders(en[id]).join() !== placeholders(es[id]).join() || tags(en[id]).join() !== tags(es[id]).join());
    assert.deepEqual(bad, []);
  });

  it('has markup only in the five markup texts, always balanced', () => {
    assert.deepEqual(ids.filter((id) => /</.test(en[id]) || /</.test(es[id])).sort(), [...MARKUP_IDS].sort());
    for (const id of MARKUP_IDS) {
      for (const text of [en[id], es[id]]) {
        const open = (text.match(/<(strong|code)>/g) || []).length;
        const close = (text.match(/<\/(strong|code)>/g) || []).length;
        assert.equal(open, close, id);
      }
    }
  });

  it('keeps the product names untranslated', () => {
    const bad = [];
    for (const id of ids) {
      for (const name of NAMES) if (en[id].includes(name) && !es[id].includes(name)) bad.push(`${id}: ${name}`);
    }
    assert.deepEqual(bad, []);
    assert.equal(es['tab.velka'], 'Velka');
    assert.equal(es['tab.ostra'], 'Ostra');
  });

  it('writes formal Colombian Spanish', () => {
    const bad = [];
    for (const id of ids) {
      for (const w of words(es[id])) if (FORBIDDEN.includes(w)) bad.push(`${id}: ${w}`);
    }
    assert.deepEqual(bad, []);
  });

  it('translates every text that is more than names, symbols and placeholders', () => {
    const onlyNames = (s) => {
      let rest = s.replace(/\{\w+\}/g, '').replace(/\bCtrl\b/g, '');
      for (const n of NAMES) rest = rest.split(n).join('');
      return !/\p{L}/u.test(rest);
    };
    const same = ids.filter((id) => en[id] === es[id] && !onlyNames(en[id]) && id !== 'cat.personal');
    assert.deepEqual(same, []);
  });

  it('has one id for each English error sentence', () => {
    const errs = ids.filter((id) => id.startsWith('err.'));
    const seen = new Map();
    for (const id of errs) seen.set(en[id], [...(seen.get(en[id]) || []), id]);
    assert.deepEqual([...seen.values()].filter((v) => v.length > 1), []);
    assert.equal(en['err.default'], 'Something went wrong.');
    // Only two sentences have a variable part.
    assert.deepEqual(errs.filter((id) => placeholders(en[id]).length > 0).sort(), ['err.agentRequestStatus', 'err.tooMany']);
  });

  it('has both forms of every counted phrase', () => {
    for (const base of ['home.count', 'computers.session', 'ostra.conversation', 'models.model', 'discx.added']) {
      assert.ok(base + 'One' in en && base + 'Many' in en, base);
    }
  });

  it('shows no shell command line with its own quotes around a filled-in path', () => {
    for (const id of ['update.savedDeb', 'update.savedRpmDnf', 'update.savedRpmZypper']) {
      for (const text of [en[id], es[id]]) {
        assert.doesNotMatch(text, /["']\{(folder|file)\}["']/, id);
        assert.match(text, /cd \{folder\} && sudo \w+ install \.\/\{file\}/, id);
      }
    }
  });
});
