// Lints of the page document: what the security policy forbids inline, unique ids, the ids the
// page scripts reach, every binding attribute naming a real string id, the fixed order of the
// scripts and style sheets, and no visible word written outside the string table.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { uiDir } from '../support/paths.mjs';
import { parseHtml } from '../support/html.mjs';

const require = createRequire(import.meta.url);
const I18N = require(path.join(uiDir, 'i18n.js'));
const source = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8');
const doc = parseHtml(source);
const elements = doc.elements;

const SCRIPTS = [
  'i18n.js', 'gate.js', 'hardware.js', 'velka.js', 'velka-attach.js', 'handoff.js', 'models.js', 'ostra.js',
  'ostra-host.js', 'remote-open.js', 'remote-reconnect.js', 'ask.js', 'changed-files.js', 'agents.js', 'slash.js',
  'shortcuts.js', 'chatgpt.js', 'image.js', 'update.js', 'win-dictation.js', 'velka-handoff-ui.js',
  'discovery-extras.js', 'markdown.js', 'app.js', 'e2e.js',
];
const SHEETS = ['styles.css', 'models.css', 'changed-files.css', 'chatgpt.css', 'velka-handoff.css'];

// The ids that the page scripts and the self-test reach: the contract between markup and code.
const CONTRACT_IDS = [
  'account-email', 'agent', 'agent-attach', 'agent-attachment-msg', 'agent-attachments',
  'agent-blocks', 'agent-change-project', 'agent-changes', 'agent-composer', 'agent-empty',
  'agent-empty-project', 'agent-hint', 'agent-host', 'agent-input', 'agent-mic',
  'agent-mic-caption', 'agent-new', 'agent-new-head', 'agent-notice', 'agent-other',
  'agent-other-text', 'agent-ph-detail', 'agent-ph-title', 'agent-pill', 'agent-pill-text',
  'agent-placeholder', 'agent-presence', 'agent-project', 'agent-refresh', 'agent-remote',
  'agent-remote-text', 'agent-retry', 'agent-row', 'agent-row-status', 'agent-row-status-text',
  'agent-send', 'agent-sessions', 'agent-sessions-wrap', 'agent-setup', 'agent-side',
  'agent-slash', 'agent-starters', 'agent-stop', 'agent-thread', 'agent-view', 'agent-ws',
  'agent-ws-prefix', 'brand-home', 'brand-sub', 'brief-cancel', 'brief-dlg', 'brief-send',
  'brief-text', 'brief-title', 'cloud-consent', 'cloud-consent-agree', 'cloud-consent-body',
  'cloud-consent-cancel', 'cloud-consent-title', 'cloud-review', 'code', 'code-back', 'code-form',
  'code-label', 'code-resend', 'code-submit', 'code-title', 'composer', 'composer-hint',
  'computers', 'computers-body', 'computers-close', 'computers-open', 'computers-refresh',
  'computers-title', 'conv-delete', 'conv-delete-cancel', 'conv-delete-confirm',
  'conv-delete-detail', 'conv-list', 'conv-menu', 'conv-rename', 'conv-rename-cancel',
  'conv-rename-form', 'conv-rename-input', 'conv-rename-save', 'conv-title', 'discx-detail',
  'discx-import', 'discx-status', 'email', 'email-form', 'email-label', 'email-submit', 'empty',
  'empty-body', 'empty-cat-label', 'empty-cats', 'footer-dot', 'footer-status', 'home',
  'home-filter', 'home-greeting', 'home-grid', 'home-pinned', 'home-pinned-grid', 'home-sub',
  'hw-checking', 'hw-choices', 'hw-cloud', 'hw-cloud-detail', 'hw-cloud-line', 'hw-cloud-title',
  'hw-creative', 'hw-creative-detail', 'hw-creative-dismiss', 'hw-creative-title', 'hw-dev',
  'hw-dev-env', 'hw-dev-title', 'hw-discovery', 'hw-discovery-button', 'hw-discovery-sentence',
  'hw-discovery-status', 'hw-engineer', 'hw-engines', 'hw-engines-title', 'hw-error', 'hw-found',
  'hw-found-list', 'hw-found-title', 'hw-headline', 'hw-models', 'hw-more', 'hw-primary',
  'hw-privacy', 'hw-rescan', 'hw-result', 'hw-secondary', 'hw-specs', 'hw-summary', 'hw-title',
  'hwscan', 'input', 'messages', 'mic', 'mic-caption', 'model-banner', 'model-banner-detail',
  'model-banner-title', 'model-check', 'model-pill', 'model-pill-text', 'model-progress-bar',
  'model-retry', 'new-conv', 'open-settings', 'ostra', 'ostra-pane', 'ostra-side',
  'presence-subject', 'presence-text', 'presence-timer', 'search', 'send', 'sess-bar',
  'sess-delete', 'sess-delete-cancel', 'sess-delete-confirm', 'sess-delete-detail', 'sess-model',
  'sess-model-text', 'sess-model-wrap', 'sess-pulse', 'sess-rename', 'sess-rename-cancel',
  'sess-rename-form', 'sess-rename-input', 'sess-status', 'sess-status-text', 'sess-title',
  'settings', 'settings-about', 'settings-account', 'settings-agent-body', 'settings-ask',
  'settings-ask-list', 'settings-ask-list-head', 'settings-ask-section', 'settings-ask-state',
  'settings-chatgpt-section', 'settings-cloud', 'settings-cloud-note', 'settings-cloud-section',
  'settings-dev', 'settings-dev-detail', 'settings-dev-label', 'settings-dev-title',
  'settings-engine', 'settings-fh', 'settings-fh-activity', 'settings-fh-add',
  'settings-fh-detail', 'settings-fh-error', 'settings-fh-folders', 'settings-fh-restrict',
  'settings-fh-restrict-row', 'settings-fh-section', 'settings-fh-state', 'settings-hw',
  'settings-hw-detail', 'settings-hw-title', 'settings-img', 'settings-img-accept',
  'settings-img-accept-label', 'settings-img-bar', 'settings-img-cancel', 'settings-img-download',
  'settings-img-lead', 'settings-img-license', 'settings-img-license-link',
  'settings-img-license-text', 'settings-img-license-title', 'settings-img-line',
  'settings-img-note', 'settings-img-remove', 'settings-img-title', 'settings-language',
  'settings-model', 'settings-model-body', 'settings-ostra-name', 'settings-ostra-reset',
  'settings-ostra-save', 'settings-ostra-section', 'settings-remote', 'settings-remote-section',
  'settings-remote-state', 'settings-servers', 'settings-servers-list', 'settings-servers-off',
  'settings-servers-scan', 'settings-servers-title', 'settings-shortcuts',
  'settings-shortcuts-section', 'settings-update', 'settings-update-bar', 'settings-update-check',
  'settings-update-line', 'settings-update-note', 'settings-update-now', 'settings-voice',
  'settings-web', 'settings-web-section', 'shell', 'sign-out', 'signin', 'signin-earlier',
  'signin-lead', 'signin-offline', 'signin-offline-detail', 'signin-offline-title', 'signin-retry',
  'signin-status', 'signin-steps', 'signin-title', 'signin-unlocks', 'signin-why', 'starters',
  'stop', 'tab-agent', 'tab-ostra', 'tab-velka', 'thread', 'update-note', 'update-note-bar',
  'update-note-detail', 'update-note-later', 'update-note-now', 'update-note-title', 'velka',
  'velka-attach', 'velka-attachment-msg', 'velka-attachments', 'velka-home', 'velka-model',
  'velka-model-text', 'velka-side', 'web-toggle', 'welcome', 'welcome-foot-text',
  'welcome-project', 'welcome-start', 'welcome-title',
];

// Words the markup may show itself: the product names, the language names and the symbols.
const OWN_WORDS = new Set(['ZovodeVado', 'Tovira', 'English', 'Español']);
const MARKUP_IDS = new Set(['settings.modelBody', 'settings.modelBodyCloud', 'settings.agentBody', 'meet.foot', 'meet.footCloud']);

describe('page document', () => {
  it('holds nothing the security policy forbids inline', () => {
    const bad = [];
    for (const e of elements) {
      for (const name of Object.keys(e.attrs)) {
        if (/^on/i.test(name)) bad.push(`${e.tag} has the handler attribute ${name}`);
        if (name === 'style') bad.push(`${e.tag}#${e.attrs.id || ''} has an inline style`);
        if (/^\s*javascript:/i.test(e.attrs[name])) bad.push(`${e.tag} has a script address in ${name}`);
      }
      if (e.tag === 'script' && !e.attrs.src) bad.push('an inline script');
      if (e.tag === 'script' && ('async' in e.attrs || 'defer' in e.attrs)) bad.push(`${e.attrs.src} is not a classic in-order script`);
      if (e.tag === 'meta' && /content-security-policy/i.test(e.attrs['http-equiv'] || '')) bad.push('a policy meta element');
      if (e.tag === 'style') bad.push('a style element');
      if (e.tag === 'base') bad.push('a base element');
    }
    assert.deepEqual(bad, []);
  });

  it('gives every id once', () => {
    const seen = new Map();
    for (const e of elements) if (e.attrs.id) seen.set(e.attrs.id, (seen.get(e.attrs.id) || 0) + 1);
    assert.deepEqual([...seen].filter(([, n]) => n > 1), []);
  });

  it('holds every id the page scripts reach', () => {
    const ids = new Set(elements.map((e) => e.attrs.id).filter(Boolean));
    assert.deepEqual(CONTRACT_IDS.filter((id) => !ids.has(id)), []);
  });

  it('every id the page core reaches exists', () => {
    const app = fs.readFileSync(path.join(uiDir, 'app.js'), 'utf8');
    const ids = new Set(elements.map((e) => e.attrs.id).filter(Boolean));
    const used = [...app.matchAll(/\$\('([^']+)'\)/g)].map((m) => m[1]);
    assert.ok(used.length > 10);
    assert.deepEqual(used.filter((id) => !ids.has(id)), []);
  });

  it('binds only existing string ids, markup ids only as markup', () => {
    const bad = [];
    for (const e of elements) {
      for (const attr of ['data-i18n', 'data-i18n-html', 'data-i18n-title', 'data-i18n-aria', 'data-i18n-placeholder']) {
        const id = e.attrs[attr];
        if (id === undefined) continue;
        if (!(id in I18N.STRINGS.en)) bad.push(`${attr}="${id}" names no string`);
        if (attr === 'data-i18n-html' && !MARKUP_IDS.has(id)) bad.push(`${id} is plain text bound as markup`);
        if (attr !== 'data-i18n-html' && MARKUP_IDS.has(id)) bad.push(`${id} is markup bound as text`);
      }
      const tip = e.attrs['data-i18n-tip'];
      if (tip !== undefined) {
        const m = /^([\w.-]+)\|(\d)$/.exec(tip);
        if (!m || !(m[1] in I18N.STRINGS.en)) bad.push(`data-i18n-tip="${tip}" is not "id|digit" with a real id`);
      }
      if (e.attrs['data-kbd'] !== undefined && !/^[A-Z]$/.test(e.attrs['data-kbd'])) bad.push(`data-kbd="${e.attrs['data-kbd']}"`);
    }
    assert.deepEqual(bad, []);
  });

  it('loads the scripts and the style sheets in their fixed order, all present', () => {
    const scripts = elements.filter((e) => e.tag === 'script').map((e) => e.attrs.src);
    assert.deepEqual(scripts, SCRIPTS);
    const sheets = elements.filter((e) => e.tag === 'link' && e.attrs.rel === 'stylesheet').map((e) => e.attrs.href);
    assert.deepEqual(sheets, SHEETS);
    const refs = elements.flatMap((e) => [e.attrs.src, e.tag === 'link' ? e.attrs.href : undefined]).filter(Boolean);
    assert.deepEqual(refs.filter((r) => !fs.existsSync(path.join(uiDir, r))), []);
  });

  it('starts with every top-level screen hidden and the Velka destination chosen', () => {
    const byId = Object.fromEntries(elements.filter((e) => e.attrs.id).map((e) => [e.attrs.id, e]));
    for (const id of ['signin', 'shell', 'hwscan', 'conv-menu', 'agent', 'ostra', 'agent-side', 'ostra-side', 'home', 'model-banner']) {
      assert.ok('hidden' in byId[id].attrs, `${id} starts hidden`);
    }
    for (const id of ['velka', 'velka-side', 'empty']) assert.ok(!('hidden' in byId[id].attrs), `${id} starts shown`);
    assert.equal(byId['tab-velka'].attrs['aria-selected'], 'true');
    assert.equal(byId['tab-agent'].attrs['aria-selected'], 'false');
    assert.equal(byId['tab-ostra'].attrs['aria-selected'], 'false');
    for (const e of elements.filter((x) => x.tag === 'dialog')) assert.ok(!('open' in e.attrs), `${e.attrs.id} starts closed`);
  });

  it('shows no word outside the string table', () => {
    const bad = [];
    for (const t of doc.texts) {
      const words = t.text.trim();
      if (!/\p{L}/u.test(words)) continue;
      if (t.ancestors.some((a) => 'data-i18n' in a.attrs || 'data-i18n-html' in a.attrs)) continue;
      if (OWN_WORDS.has(words)) continue;
      bad.push(`${t.ancestors.at(-1)?.tag}: ${words}`);
    }
    assert.deepEqual(bad, []);
  });

  it('every string id the page core names exists', () => {
    const app = fs.readFileSync(path.join(uiDir, 'app.js'), 'utf8');
    const ids = [...app.matchAll(/'((?:gate|agents|account|brand|settings|tab|err)\.[\w.-]+)'/g)].map((m) => m[1]);
    assert.ok(ids.length > 5);
    assert.deepEqual(ids.filter((id) => !(id in I18N.STRINGS.en)), []);
  });
});
