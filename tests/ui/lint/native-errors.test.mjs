// Every error sentence the native side writes must be in the page's "err." table word for word,
// or the Spanish page would show it in English. This scans the C++ sources for PublicError
// records built from string literals, in the forms PublicError("code", "message") and
// PublicError{"code", "message"}, with literals split over lines.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { repoRoot, uiDir } from '../support/paths.mjs';

const require = createRequire(import.meta.url);
const I18N = require(path.join(uiDir, 'i18n.js'));

// Codes whose sentences the page does not take from the message: it words them from its own
// tables, keyed by the code.
const WORDED_BY_CODE = [
  [/^fh_/, 'hosting errors are worded by "fh.err." + code'],
  [/^update_/, 'update errors are worded by the update block\'s own table'],
  [/^image_/, 'picture errors are worded by the picture table'],
];
// Single sentences that never reach the page, each with the reason.
const NOT_SHOWN = new Map([
  ['This feature is not available in this version yet.', 'the stand-in reply of commands not built yet; it goes away as each command lands'],
  ['Something went wrong inside ZovodeVado.', "the dispatcher's last wall for an unexpected failure; to be replaced by a table sentence"],
  ['The window could not be opened.', 'opening the window fails start-up before any page exists; it ends on standard error'],
]);

function sourceFiles(dir) {
  if (!fs.existsSync(dir)) return [];
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourceFiles(full));
    else if (/\.(cpp|cc|h|hpp)$/.test(entry.name)) out.push(full);
  }
  return out;
}

// Reads a run of adjacent C++ string literals starting at i (white space and comments between
// them allowed); returns the joined text and the end, or null when no literal starts there.
function readLiterals(src, i) {
  let text = '';
  let found = false;
  for (;;) {
    const ws = /^(?:\s|\/\/[^\n]*\n|\/\*[\s\S]*?\*\/)*/.exec(src.slice(i));
    i += ws[0].length;
    if (src[i] !== '"') break;
    found = true;
    i++;
    while (i < src.length && src[i] !== '"') {
      if (src[i] === '\\') {
        const c = src[i + 1];
        text += { n: '\n', t: '\t', '"': '"', "'": "'", '\\': '\\' }[c] ?? c;
        i += 2;
      } else {
        text += src[i++];
      }
    }
    i++;
  }
  return found ? { text, end: i } : null;
}

export function findPublicErrors(src) {
  const found = [];
  const re = /\bPublicError\s*[({]/g;
  let m;
  while ((m = re.exec(src))) {
    const code = readLiterals(src, m.index + m[0].length);
    if (!code) continue;
    const comma = /^\s*,/.exec(src.slice(code.end));
    if (!comma) continue;
    const message = readLiterals(src, code.end + comma[0].length);
    if (!message) continue;
    const close = /^\s*[)}]/.exec(src.slice(message.end));
    if (!close) continue; // the message continues with an expression: not a fixed sentence
    found.push({ code: code.text, message: message.text, line: src.slice(0, m.index).split('\n').length });
  }
  return found;
}

describe('native error sentences', () => {
  it('reads the literal forms it is meant to find', () => {
    const src = [
      'auto a = PublicError("signed_out", "Sign in to continue.");',
      'return PublicError{"storage",',
      '                   "ZovodeVado could not save your conversations. "',
      '                   "Check free disk space."};',
      'PublicError("x", std::string("dynamic"));',
      'PublicError(code, "Not a literal code.");',
      'PublicError("esc", "Tovira couldn\'t turn on \\"Ask before running commands\\" for this session. Try again.")',
      'PublicError("cut", "Start " + rest);',
    ].join('\n');
    assert.deepEqual(findPublicErrors(src).map((e) => [e.code, e.message]), [
      ['signed_out', 'Sign in to continue.'],
      ['storage', 'ZovodeVado could not save your conversations. Check free disk space.'],
      ['esc', 'Tovira couldn\'t turn on "Ask before running commands" for this session. Try again.'],
    ]);
  });

  it('finds every sentence written in core/ and app/ in the error table', () => {
    const known = new Set(Object.entries(I18N.STRINGS.en).filter(([id]) => id.startsWith('err.')).map(([, en]) => en));
    const bad = [];
    for (const file of [...sourceFiles(path.join(repoRoot, 'core')), ...sourceFiles(path.join(repoRoot, 'app'))]) {
      for (const e of findPublicErrors(fs.readFileSync(file, 'utf8'))) {
        if (WORDED_BY_CODE.some(([re]) => re.test(e.code))) continue;
        if (NOT_SHOWN.has(e.message) || e.message === '') continue;
        if (known.has(e.message)) continue;
        // A sentence with a variable part matches its pattern in Spanish.
        if (I18N.errorText('es', e.message) !== e.message) continue;
        bad.push(`${path.relative(repoRoot, file)}:${e.line} ${e.code}: ${e.message}`);
      }
    }
    assert.deepEqual(bad, []);
  });
});
