// ToviraGate: the pure rules of the sign-in screen. Whatever is typed, pasted or dictated into
// the code field becomes at most six digits; the e-mail check; how long until a new code may be
// asked for; and the one sentence each failure of the account service is shown as. The screen
// itself is wired by app.js.
//
// Pure: it copies the gate's strings from ToviraI18n while loading (so i18n.js must come first)
// and touches no element. Published as window.ToviraGate; under Node the same object is the
// module's export.
(function (root) {
  'use strict';

  const I18N = root.ToviraI18n || (typeof require === 'function' ? require('./i18n.js') : null);

  // The same wait as the account client's own limit per address.
  const RESEND_AFTER_SECS = 30;

  const PREFIX = 'gate.';
  const STRINGS = { en: Object.create(null), es: Object.create(null) };
  for (const lang of ['en', 'es']) {
    const table = I18N.STRINGS[lang];
    for (const id of Object.keys(table)) {
      if (id.startsWith(PREFIX)) STRINGS[lang][id.slice(PREFIX.length)] = table[id];
    }
  }

  function t(lang, key, vars) {
    return I18N.t(lang, PREFIX + key, vars);
  }

  const NUMBER_WORDS = Object.freeze({
    zero: '0', one: '1', two: '2', three: '3', four: '4', five: '5', six: '6', seven: '7', eight: '8', nine: '9',
    cero: '0', uno: '1', dos: '2', tres: '3', cuatro: '4', cinco: '5', seis: '6', siete: '7', ocho: '8', nueve: '9',
  });

  // "123 456", "123-456", "Code: 123456", "1 2 3 4 5 6" and "one two three four five six" all
  // give "123456"; letters glued to a code are dropped.
  function normalizeCode(raw) {
    const tokens = String(raw == null ? '' : raw)
      .toLowerCase()
      .split(/[^a-z0-9áéíóúñ]+/);
    let out = '';
    for (const token of tokens) {
      if (token === '') continue;
      if (/^[0-9]+$/.test(token)) out += token;
      else if (Object.prototype.hasOwnProperty.call(NUMBER_WORDS, token)) out += NUMBER_WORDS[token];
      else out += token.replace(/[^0-9]/g, '');
      if (out.length >= 6) break;
    }
    return out.slice(0, 6);
  }

  function codeComplete(code) {
    return typeof code === 'string' && /^[0-9]{6}$/.test(code);
  }

  function validEmail(email) {
    const s = String(email == null ? '' : email).trim();
    return s.length <= 254 && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(s);
  }

  // Whole seconds until a new code may be asked for; 0 when none was sent or the wait is over.
  function resendRemaining(sentAt, now, after) {
    if (sentAt == null) return 0;
    const wait = after === undefined ? RESEND_AFTER_SECS : after;
    const left = wait - (now - sentAt) / 1000;
    return left > 0 ? Math.ceil(left) : 0;
  }

  const ERROR_KEYS = Object.freeze({
    invalid_email: 'e_invalid_email',
    invalid_code: 'e_invalid_code',
    expired: 'e_expired',
    rate_limited: 'e_rate_limited',
    resend_wait: 'e_resend_wait',
    service_unavailable: 'e_service_unavailable',
    code_incomplete: 'e_code_incomplete',
  });

  // True when the failure means there is no connection: the gate then shows its offline view
  // instead of a sentence.
  function isOffline(err) {
    return !!err && typeof err === 'object' && err.code === 'network';
  }

  // The one sentence for a failure; never the raw message or code. A network failure has no
  // sentence (null): the offline view says it.
  function describeError(lang, err) {
    if (isOffline(err)) return null;
    const code = err && typeof err === 'object' ? err.code : undefined;
    const key = typeof code === 'string' && Object.prototype.hasOwnProperty.call(ERROR_KEYS, code) ? ERROR_KEYS[code] : 'e_default';
    return t(lang, key);
  }

  const api = Object.freeze({
    RESEND_AFTER_SECS,
    STRINGS,
    t,
    normalizeCode,
    codeComplete,
    validEmail,
    resendRemaining,
    isOffline,
    describeError,
  });
  root.ToviraGate = api;
  if (typeof module === 'object' && module !== null && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
