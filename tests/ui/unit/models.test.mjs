// The reply label and speed-line rules of the model module.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { uiDir } from '../support/paths.mjs';

const require = createRequire(import.meta.url);
const I18N = require(path.join(uiDir, 'i18n.js'));
const Models = require(path.join(uiDir, 'models.js'));
const tEn = (id, vars) => I18N.t('en', id, vars);

describe('replySource', () => {
  for (const [servedBy, name, want] of [
    ['this', 'llama-3', 'server'],
    ['Desk', 'Tovira cloud', 'server'],
    [undefined, 'Tovira cloud', 'cloud'],
    ['', 'Tovira cloud', 'cloud'],
    [null, 'Tovira Lite', 'local'],
    [undefined, undefined, 'local'],
    [undefined, '', 'local'],
  ]) {
    it(`${servedBy} / ${name} is ${want}`, () => assert.equal(Models.replySource(servedBy, name, 'Tovira cloud'), want));
  }
});

describe('serverLabel', () => {
  it('names this computer or the other one', () => {
    assert.equal(Models.serverLabel('this', 'qwen', tEn), 'qwen · on this computer');
    assert.equal(Models.serverLabel('Desk', 'qwen', tEn), 'qwen · on Desk');
  });
});

describe('speedLine', () => {
  for (const [stats, want] of [
    [{ tokenCount: 1, tokensPerSecond: 50, timeToFirstToken: 0.2 }, null],
    [{ tokenCount: 0 }, null],
    [null, null],
    [{ tokenCount: 30, tokensPerSecond: 9.96, timeToFirstToken: 0.42, isEstimate: false }, '10.0 tokens/s · first token 0.4s'],
    [{ tokenCount: 30, tokensPerSecond: 12.4, timeToFirstToken: 9.94 }, '12 tokens/s · first token 9.9s'],
    [{ tokenCount: 30, tokensPerSecond: 3.04, timeToFirstToken: 12.6, isEstimate: true }, '~3.0 tokens/s · first token 13s'],
  ]) {
    it(JSON.stringify(stats), () => assert.equal(Models.speedLine(stats, tEn), want));
  }
});
