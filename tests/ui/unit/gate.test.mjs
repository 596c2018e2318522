// The sign-in gate's pure rules: code normalising, the e-mail check, the resend wait and the
// wording of failures.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { uiDir } from '../support/paths.mjs';

const require = createRequire(import.meta.url);
const I18N = require(path.join(uiDir, 'i18n.js'));
const Gate = require(path.join(uiDir, 'gate.js'));

describe('normalizeCode', () => {
  for (const [raw, want] of [
    ['123456', '123456'],
    ['123 456', '123456'],
    ['123-456', '123456'],
    ['Your code: 123-456', '123456'],
    ['1 2 3 4 5 6', '123456'],
    ['one two three four five six', '123456'],
    ['One, Two. THREE four-five six', '123456'],
    ['uno dos tres cuatro cinco seis', '123456'],
    ['cero siete ocho nueve 1 2', '078912'],
    ['zero nine eight seven six five', '098765'],
    ['1234567', '123456'],
    ['abc123def456', '123456'],
    ['código: 12 34 56', '123456'],
    ['oneself', ''],
    ['seven', '7'],
    ['', ''],
    [null, ''],
    [undefined, ''],
    ['١٢٣', ''], // other scripts' digits are not ASCII digits
  ]) {
    it(`${JSON.stringify(raw)} gives ${JSON.stringify(want)}`, () => assert.equal(Gate.normalizeCode(raw), want));
  }
});

describe('codeComplete', () => {
  for (const [code, want] of [['123456', true], ['12345', false], ['1234567', false], ['12345a', false], [' 123456', false], [123456, false]]) {
    it(JSON.stringify(code), () => assert.equal(Gate.codeComplete(code), want));
  }
});

describe('validEmail', () => {
  const at254 = 'a'.repeat(242) + '@example.com';
  const at255 = 'a'.repeat(243) + '@example.com';
  for (const [email, want] of [
    ['ana@example.com', true],
    ['  ana@example.com  ', true],
    ['a.b+c@sub.example.co', true],
    ['ana@example', false],
    ['ana@@example.com', false],
    ['ana example@x.com', false],
    ['@example.com', false],
    ['ana@.com', false],
    ['ana@example.', false],
    ['', false],
    [null, false],
    [at254, true],
    [at255, false],
  ]) {
    it(`${JSON.stringify(email).slice(0, 40)} is ${want}`, () => assert.equal(Gate.validEmail(email), want));
  }
});

describe('resendRemaining', () => {
  for (const [sentAt, now, want] of [
    [null, 1000, 0],
    [undefined, 1000, 0],
    [1000, 1000, 30],
    [1000, 1001, 30],
    [1000, 2000, 29],
    [1000, 30_999, 1],
    [1000, 31_000, 0],
    [1000, 99_000, 0],
  ]) {
    it(`sent ${sentAt}, now ${now}: ${want}`, () => assert.equal(Gate.resendRemaining(sentAt, now), want));
  }
  it('takes another wait when given', () => assert.equal(Gate.resendRemaining(0, 500, 2), 2));
});

describe('describeError', () => {
  const cases = [
    ['invalid_email', 'gate.e_invalid_email'],
    ['invalid_code', 'gate.e_invalid_code'],
    ['expired', 'gate.e_expired'],
    ['rate_limited', 'gate.e_rate_limited'],
    ['resend_wait', 'gate.e_resend_wait'],
    ['service_unavailable', 'gate.e_service_unavailable'],
    ['code_incomplete', 'gate.e_code_incomplete'],
    ['internal', 'gate.e_default'],
    ['toString', 'gate.e_default'],
    ['', 'gate.e_default'],
  ];
  for (const lang of ['en', 'es']) {
    for (const [code, id] of cases) {
      it(`${lang} ${code || '(empty)'}`, () => {
        const text = Gate.describeError(lang, { code, message: 'Raw service text with code ' + code });
        assert.equal(text, I18N.t(lang, id));
        assert.ok(!text.includes('Raw service'));
      });
    }
  }
  it('a network failure has no sentence: the offline view tells it', () => {
    assert.equal(Gate.describeError('en', { code: 'network', message: 'x' }), null);
    assert.equal(Gate.isOffline({ code: 'network' }), true);
    assert.equal(Gate.isOffline({ code: 'expired' }), false);
    assert.equal(Gate.isOffline(null), false);
  });
  it('a missing or odd error gets the default sentence', () => {
    for (const e of [null, undefined, 'boom', 42, {}]) assert.equal(Gate.describeError('en', e), I18N.t('en', 'gate.e_default'));
  });
  it('quoted sentences', () => {
    assert.equal(Gate.t('en', 'e_code_incomplete'), 'Enter all 6 digits.');
    assert.equal(Gate.t('en', 'codeSent', { email: 'a@b.co' }), 'We sent a 6-digit code to a@b.co. Type it, paste it, or say it.');
    assert.equal(Gate.RESEND_AFTER_SECS, 30);
  });
});

describe('STRINGS', () => {
  it('holds every gate id of both languages without the prefix', () => {
    for (const lang of ['en', 'es']) {
      const ids = Object.keys(I18N.STRINGS[lang]).filter((k) => k.startsWith('gate.'));
      assert.deepEqual(Object.keys(Gate.STRINGS[lang]).sort(), ids.map((k) => k.slice(5)).sort());
      for (const id of ids) assert.equal(Gate.STRINGS[lang][id.slice(5)], I18N.STRINGS[lang][id]);
    }
  });
});
