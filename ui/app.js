// app.js: the page core. One state object (`app`, published as window.toviraApp), the two
// wrappers over the native command channel (`invoke`, `listen`), the page language with the
// lookups every drawing routine uses (`T`, `TH`, `errText`), the boot sequence that shows either
// the sign-in gate or the application shell, the static-text pass and the redraw after a
// language change, and the Agents state card.
//
// The page does no work of its own: every fact comes from a command reply or an event of the
// native side. Everything runs on the web view's single script thread; replies and events come
// back in any order, and the screens guard against stale replies themselves.
//
// The screens that are drawn by later parts of this file plug into the core through `hooks`:
// each hook is an optional function the core calls at the right moment (boot, entering the
// application, a language change, an event). A missing hook is skipped, so the core runs alone.
// Hook names:
//   refreshUpdate()            ask for the update status (boot, not awaited)
//   gateShown()                after the sign-in screen is shown
//   loadConversations()        load the conversation list (awaited on entering)
//   renderModel()              draw the model status from app.model
//   startHardwareCheck()       first-run hardware check, or start the model (not awaited)
//   renderThreadArea()         home view or a fresh conversation
//   renderPersona()            persona name and avatars
//   refreshMic()               voice typing availability (awaited on entering)
//   applySettings(settings)    a settings reply arrived
//   refreshServers()           model servers without a scan
//   applyCloudWords()          cloud wording after the static-text pass
//   relocalize()               screen redraws after a language change (conversation list,
//                              thread, Agents view, Ostra tab, update block, hardware check ...)
//   renderAgentsExtras()       sidebar row, remote chip, other-computer banner, Agents view
//   clearAgentAttachMessage()  the Agents attachment message and chips
//   event:<name>(payload, event)   one per native event (see EVENTS)
// Hooks the Velka thread asks of later screens (each optional; the thread works without them):
//   ensureCloudConsent()       -> Promise<boolean>: the cloud agreement, asked when missing
//   serverPicked()             -> true when a model server of the person's own is picked
//   serverGone()               the picked server's model is gone: mark and read the view again
//   composerFiles()            -> [{id, name}] library files waiting in the composer
//   lockFiles(locked)          the library files may not change while chat_send runs
//   removeSentFiles(files)     drop the chips of the files just sent
//   restoreFiles(files)        put the files of a refused send back (awaited)
//   replyPictures(bubble, msg) picture cards or the picture set-up button under a reply
//   renderImagesBlock()        the Images block follows the streaming state
//   pictureCommand()           a bare "/image" was sent (awaited)
//   convMenuHandoff(conv)      -> {label, icon, action} for the conversation menu, or nothing
//   offPlaceholder()           -> the message box placeholder when the model state has none
//
// The native side offers its command channel as window.__ZOVODEVADO__ = { core: { invoke(name,
// args) -> Promise }, event: { listen(name, handler) -> Promise<unlisten> } }, injected into the
// top frame before the page scripts run. A rejection carries the error record {code, message}.

'use strict';

const I18N = window.ToviraI18n;
const hooks = Object.create(null);

const CATEGORIES = ['personal', 'work', 'creative', 'research'];

// Local storage may be blocked (or throw on access): reads fall back to the default and
// writes are dropped, so a choice then lasts only until the window closes.
function storageGet(key) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? undefined : v;
  } catch (_) {
    return undefined;
  }
}

function storageSet(key, value) {
  try {
    if (value === undefined) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch (_) {
    // Storage blocked: the value lives only in memory.
  }
}

function storedCategory() {
  const v = storageGet('zovodevado.category');
  return CATEGORIES.includes(v) ? v : 'personal';
}

const initialPref = I18N.normalizePreference(storageGet(I18N.STORAGE_KEY));

const app = {
  info: null,
  langPref: initialPref,
  lang: I18N.resolveLanguage(initialPref, window.__TOVIRA_LANG__, navigator.language),
  dest: 'velka',
  booted: undefined,
  entered: undefined,
  settings: undefined,
  persona: { name: 'Ostra', onboarded: true },
  account: null,
  accountOffline: false,
  conversations: [],
  current: null,
  pendingCategory: storedCategory(),
  homeFilter: 'all',
  model: { state: 'idle' },
  modelProgress: null,
  velka: { info: null, declined: false },
  streaming: null,
  speeds: {},
  update: {},
  micAvailable: false,
  dictation: 'idle',
  agent: 'idle',
  agentOstra: false,
  agentStatus: null,
  agentStatusEvents: 0,
  phTitle: 'agents.phStartingTitle',
  phDetail: 'agents.phStartingDetail',
  servers: { view: null },
};
window.toviraApp = app;

// Screens with string tables of their own read the current language through this property.
Object.defineProperty(window, 'gateLang', {
  get() {
    return app.lang;
  },
  configurable: true,
});

// ---------------------------------------------------------------------------------------------
// Utilities shared by every screen.

function $(id) {
  return document.getElementById(id);
}

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function T(id, vars) {
  return I18N.t(app.lang, id, vars);
}

function TH(id, vars) {
  return I18N.html(app.lang, id, vars);
}

function errText(e) {
  return I18N.errorText(app.lang, e);
}

function escapeHtml(s) {
  return I18N.escapeHtml(s);
}

// Decimal units: a download of 1,000,000,000 bytes is "1.00 GB", one byte less "1000 MB".
function fmtBytes(n) {
  const v = Number(n) || 0;
  if (v >= 1e9) return (v / 1e9).toFixed(2) + ' GB';
  return Math.round(v / 1e6) + ' MB';
}

// ---------------------------------------------------------------------------------------------
// The command channel.

function bridge() {
  const b = window.__ZOVODEVADO__;
  return b && typeof b === 'object' ? b : null;
}

// Every failure reaches the caller as an error record {code, message}, whatever the channel
// rejected with, so `errText` always has a record or a sentence to word.
function asErrorRecord(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string') {
    return { code: typeof e.code === 'string' ? e.code : '', message: e.message };
  }
  if (typeof e === 'string') return { code: '', message: e };
  return { code: '', message: '' };
}

function invoke(name, args) {
  const b = bridge();
  if (!b || !b.core || typeof b.core.invoke !== 'function') {
    return Promise.reject({ code: 'no_bridge', message: '' });
  }
  let pending;
  try {
    pending = b.core.invoke(name, args === undefined ? {} : args);
  } catch (e) {
    return Promise.reject(asErrorRecord(e));
  }
  return Promise.resolve(pending).catch((e) => {
    throw asErrorRecord(e);
  });
}

function listen(name, handler) {
  const b = bridge();
  if (!b || !b.event || typeof b.event.listen !== 'function') {
    return Promise.reject({ code: 'no_bridge', message: '' });
  }
  try {
    return Promise.resolve(b.event.listen(name, handler));
  } catch (e) {
    return Promise.reject(asErrorRecord(e));
  }
}

// Runs a hook when a screen has registered it; a hook that throws is logged and does not stop
// the caller, because one broken drawing routine must not keep the page from starting.
function runHook(name, ...args) {
  const f = hooks[name];
  if (typeof f !== 'function') return undefined;
  try {
    return f(...args);
  } catch (e) {
    console.warn('hook ' + name + ' failed', e);
    return undefined;
  }
}

async function awaitHook(name, ...args) {
  try {
    return await runHook(name, ...args);
  } catch (e) {
    console.warn('hook ' + name + ' failed', e);
    return undefined;
  }
}

// ---------------------------------------------------------------------------------------------
// Language.

function reportLanguage() {
  invoke('ui_set_language', { lang: app.lang }).catch(() => {});
}

function setLanguagePref(pref) {
  app.langPref = I18N.normalizePreference(pref);
  storageSet(I18N.STORAGE_KEY, app.langPref === 'auto' ? undefined : app.langPref);
  app.lang = I18N.resolveLanguage(app.langPref, window.__TOVIRA_LANG__, navigator.language);
  relocalize();
  reportLanguage();
}

// The modifier word of the key badges: "⌘" on macOS, else "Ctrl".
function applyKbdHints() {
  const mod = app.info && app.info.platform === 'macos' ? '⌘' : 'Ctrl';
  for (const node of document.querySelectorAll('[data-kbd]')) {
    node.setAttribute('data-kbd-label', mod + ' ' + node.getAttribute('data-kbd'));
  }
}

// A long label on New conversation drops the key badge instead of wrapping.
function fitNewConv() {
  const b = $('new-conv');
  if (!b || b.offsetParent === null) return;
  b.classList.remove('no-kbd');
  if (b.scrollWidth > b.clientWidth + 1) b.classList.add('no-kbd');
}

const GATE_TEXT = [
  ['signin-title', 'gate.title'],
  ['signin-lead', 'gate.lead'],
  ['signin-why', 'gate.why'],
  ['signin-unlocks', 'gate.unlocks'],
  ['email-label', 'gate.emailLabel'],
  ['email-submit', 'gate.send'],
  ['code-title', 'gate.codeTitle'],
  ['code-label', 'gate.codeLabel'],
  ['code-submit', 'gate.signIn'],
  ['code-back', 'gate.back'],
  ['signin-offline-title', 'gate.offlineTitle'],
  ['signin-offline-detail', 'gate.offlineDetail'],
  ['signin-retry', 'gate.retry'],
];

// The sign-in screen's fixed words; the resend button keeps its countdown while one runs.
function applyGateText() {
  for (const [id, key] of GATE_TEXT) {
    const node = $(id);
    if (node) node.textContent = T(key);
  }
  const resend = $('code-resend');
  if (resend && !resend.dataset.countdown) resend.textContent = T('gate.resend');
}

function applyStaticText() {
  runHook('clearAgentAttachMessage');
  document.documentElement.lang = app.lang;
  for (const node of document.querySelectorAll('[data-i18n]')) {
    node.textContent = T(node.getAttribute('data-i18n'));
  }
  for (const node of document.querySelectorAll('[data-i18n-html]')) {
    node.innerHTML = TH(node.getAttribute('data-i18n-html'), { name: app.persona.name });
  }
  for (const node of document.querySelectorAll('[data-i18n-title]')) {
    node.title = T(node.getAttribute('data-i18n-title'));
  }
  for (const node of document.querySelectorAll('[data-i18n-aria]')) {
    node.setAttribute('aria-label', T(node.getAttribute('data-i18n-aria')));
  }
  for (const node of document.querySelectorAll('[data-i18n-placeholder]')) {
    node.placeholder = T(node.getAttribute('data-i18n-placeholder'));
  }
  for (const node of document.querySelectorAll('[data-i18n-tip]')) {
    const [id, n] = node.getAttribute('data-i18n-tip').split('|');
    node.title = T('tab.tip', { tab: T(id), n });
  }
  const select = $('settings-language');
  if (select) {
    select.setAttribute('aria-label', T('settings.language'));
    select.value = app.langPref;
  }
  applyKbdHints();
  applyGateText();
  runHook('applyCloudWords');
}

function renderAccount() {
  const line = $('account-email');
  if (!line) return;
  if (!app.account) {
    line.textContent = '';
    return;
  }
  const email = app.account.email || '';
  line.textContent = app.accountOffline ? email + ' ' + T('account.offlineMark') : email;
}

// Redraws everything that carries words after the language changed. While a reply streams
// only the conversation title is redrawn, so the bubble being written survives.
function relocalize() {
  applyStaticText();
  renderAccount();
  const title = $('conv-title');
  if (app.streaming && title) {
    title.textContent = app.current && app.current.title ? app.current.title : T('brand.velkaSub');
  }
  renderAgentState();
  runHook('relocalize', { streaming: !!app.streaming });
  if (!app.streaming) runHook('renderThreadArea');
  requestAnimationFrame(fitNewConv);
}

// ---------------------------------------------------------------------------------------------
// The Agents state card, shared by the destinations.

function setAgentState(state, title, detail) {
  app.agent = state;
  if (title) app.phTitle = title;
  if (detail !== undefined) app.phDetail = detail;
  renderAgentState();
}

function renderAgentState() {
  const state = app.agent;
  const pill = $('agent-pill');
  if (pill) {
    pill.setAttribute('data-state', state === 'ready' ? 'ready' : state === 'error' ? 'error' : 'busy');
  }
  const pillText = $('agent-pill-text');
  if (pillText) {
    pillText.textContent = T(
      state === 'idle'
        ? 'agents.pillNotStarted'
        : state === 'ready'
          ? 'agents.pillReady'
          : state === 'error'
            ? 'agents.pillAttention'
            : 'agents.pillStarting',
    );
  }
  const welcome = $('welcome');
  const placeholder = $('agent-placeholder');
  if (placeholder) placeholder.hidden = state === 'ready' || (welcome !== null && !welcome.hidden);
  const phTitle = $('agent-ph-title');
  if (phTitle) phTitle.textContent = app.phTitle ? T(app.phTitle) : '';
  const phDetail = $('agent-ph-detail');
  if (phDetail) {
    const d = app.phDetail;
    phDetail.textContent =
      d && typeof d === 'object' && 'err' in d ? errText(d.err) : typeof d === 'string' && d ? T(d) : '';
  }
  const retry = $('agent-retry');
  if (retry) retry.hidden = state !== 'error';
  const setup = $('agent-setup');
  if (setup) setup.hidden = !(state === 'error' && app.phTitle === 'agents.phMissingTitle');
  runHook('renderAgentsExtras');
}

// ---------------------------------------------------------------------------------------------
// Boot and entering the application.

function showGate() {
  $('shell').hidden = true;
  $('signin').hidden = false;
  const offline = navigator.onLine === false;
  $('signin-offline').hidden = !offline;
  $('signin-steps').hidden = offline;
  if (!offline) $('email').focus();
  runHook('gateShown');
}

async function enterApp() {
  const status = await invoke('auth_status', {});
  app.account = status && status.account ? status.account : null;
  $('signin').hidden = true;
  $('shell').hidden = false;
  app.accountOffline = !!(app.account && status.offline);
  renderAccount();

  await awaitHook('loadConversations');

  try {
    app.model = await invoke('model_status', {});
  } catch (_) {
    // The model status event brings the state later.
  }
  runHook('renderModel');

  Promise.resolve(runHook('startHardwareCheck')).catch(() => {});

  runHook('renderThreadArea');
  requestAnimationFrame(fitNewConv);

  // A reloaded page always starts on this computer.
  invoke('remote_close', {}).catch(() => {});

  try {
    const persona = await invoke('agent_persona', {});
    if (persona && typeof persona.name === 'string' && persona.name !== '') {
      app.persona = { name: persona.name, onboarded: persona.onboarded !== false };
    }
  } catch (_) {
    app.persona = { name: 'Ostra', onboarded: true };
  }

  applyStaticText();
  runHook('renderPersona');
  renderAgentState();

  await awaitHook('refreshMic');

  app.entered = true;

  invoke('settings_get', {})
    .then((settings) => {
      app.settings = settings;
      runHook('applySettings', settings);
      runHook('refreshServers');
    })
    .catch(() => {});
}

async function boot() {
  applyStaticText();
  reportLanguage();

  // Nothing shows until the native side answers; every screen stays hidden meanwhile.
  app.info = await invoke('app_info', {});
  applyKbdHints();

  Promise.resolve(runHook('refreshUpdate')).catch(() => {});

  let signedIn = false;
  try {
    const status = await invoke('auth_status', {});
    signedIn = !!(status && status.signedIn);
  } catch (_) {
    signedIn = false;
  }

  if (signedIn) {
    await enterApp();
  } else {
    showGate();
    invoke('credentials_notice', {})
      .then((notice) => {
        $('signin-earlier').hidden = notice !== true;
      })
      .catch(() => {});
  }
  app.booted = true;
}

// ---------------------------------------------------------------------------------------------
// The sign-in gate: the e-mail step, the code step with its resend countdown, the offline view,
// and the re-confirmation of an account kept while offline. The rules live in ToviraGate.

const Gate = window.ToviraGate;

let pendingEmail = '';
let codeSentAt = null;
let resendTimer = null;
let lastAttempt = null;
let verifying = false;

function gateStatus(text, isError) {
  const line = $('signin-status');
  line.textContent = text || '';
  line.classList.toggle('error', !!(isError && text));
}

function showGateOffline(on) {
  $('signin-offline').hidden = !on;
  $('signin-steps').hidden = on;
}

function gateFailure(e) {
  if (Gate.isOffline(e)) {
    gateStatus('');
    showGateOffline(true);
    return;
  }
  gateStatus(Gate.describeError(app.lang, e), true);
}

function stopCountdown() {
  if (resendTimer !== null) clearInterval(resendTimer);
  resendTimer = null;
  delete $('code-resend').dataset.countdown;
}

// One tick: answers whether time is left.
function tickCountdown() {
  const button = $('code-resend');
  const left = Gate.resendRemaining(codeSentAt, Date.now());
  if (left > 0) {
    button.disabled = true;
    button.dataset.countdown = '1';
    button.textContent = Gate.t(app.lang, 'resendIn', { s: left });
    return true;
  }
  button.disabled = false;
  delete button.dataset.countdown;
  button.textContent = Gate.t(app.lang, 'resend');
  return false;
}

function startCountdown() {
  stopCountdown();
  if (!tickCountdown()) return;
  resendTimer = setInterval(() => {
    if (!tickCountdown()) stopCountdown();
  }, 1000);
}

function codeSent(email, early) {
  pendingEmail = email;
  codeSentAt = Date.now();
  $('email-form').hidden = true;
  $('code-form').hidden = false;
  gateStatus(early ? Gate.t(app.lang, 'e_resend_wait') : Gate.t(app.lang, 'codeSent', { email }), false);
  $('code').value = '';
  startCountdown();
  $('code').focus();
}

async function sendCode(email) {
  lastAttempt = { kind: 'send', email };
  gateStatus(Gate.t(app.lang, 'sending'), false);
  try {
    await invoke('auth_start', { email });
    codeSent(email, false);
  } catch (e) {
    // A code for this address is already on its way: go on to the code step.
    if (e.code === 'resend_wait') codeSent(email, true);
    else gateFailure(e);
  }
}

async function onEmailSubmit(ev) {
  ev.preventDefault();
  const field = $('email');
  const email = field.value.trim();
  if (!Gate.validEmail(email)) {
    gateStatus(Gate.t(app.lang, 'e_invalid_email'), true);
    field.focus();
    return;
  }
  const button = $('email-submit');
  button.disabled = true;
  try {
    await sendCode(email);
  } finally {
    button.disabled = false;
  }
}

async function onResend() {
  const button = $('code-resend');
  if (button.disabled || !pendingEmail) return;
  button.disabled = true;
  await sendCode(pendingEmail);
  if (!resendTimer) tickCountdown();
}

// Typed, pasted or dictated: the field keeps only the digits, and six of them sign in at once.
function onCodeInput() {
  const field = $('code');
  const code = Gate.normalizeCode(field.value);
  if (field.value !== code) field.value = code;
  if (Gate.codeComplete(code)) $('code-form').requestSubmit();
}

async function onCodeSubmit(ev) {
  ev.preventDefault();
  if (verifying) return;
  const field = $('code');
  const code = Gate.normalizeCode(field.value);
  if (!Gate.codeComplete(code)) {
    gateStatus(Gate.t(app.lang, 'e_code_incomplete'), true);
    field.focus();
    return;
  }
  verifying = true;
  const button = $('code-submit');
  button.disabled = true;
  gateStatus(Gate.t(app.lang, 'signingIn'), false);
  lastAttempt = { kind: 'verify' };
  let ok = false;
  try {
    await invoke('auth_verify', { email: pendingEmail, code });
    ok = true;
  } catch (e) {
    gateFailure(e);
    if (e.code === 'invalid_code') {
      field.value = '';
      field.focus();
    } else if (e.code === 'expired') {
      // A new code may be asked for at once.
      codeSentAt = null;
      stopCountdown();
      tickCountdown();
    }
  } finally {
    verifying = false;
    button.disabled = false;
  }
  if (!ok) return;
  gateStatus('');
  stopCountdown();
  lastAttempt = null;
  enterApp().catch((e) => console.warn('entering the application stopped', e));
}

function onCodeBack() {
  stopCountdown();
  $('code-form').hidden = true;
  $('email-form').hidden = false;
  gateStatus('');
  $('email').focus();
}

function onGateRetry() {
  showGateOffline(false);
  const attempt = lastAttempt;
  if (!attempt) {
    $('email').focus();
  } else if (attempt.kind === 'send') {
    sendCode(attempt.email);
  } else {
    $('code-form').requestSubmit();
  }
}

function onOnline() {
  if (!$('signin').hidden && !$('signin-offline').hidden && lastAttempt === null) {
    showGateOffline(false);
    $('email').focus();
  }
}

// An account kept while offline is confirmed again whenever the window gains focus; a session
// the service no longer accepts brings the gate back through a reload.
async function reconfirmAccount() {
  if (!app.entered || !app.accountOffline) return;
  let status;
  try {
    status = await invoke('auth_status', {});
  } catch (_) {
    return;
  }
  if (!status || !status.signedIn) {
    window.location.reload();
    return;
  }
  if (status.account && !status.offline) {
    app.account = status.account;
    app.accountOffline = false;
    renderAccount();
  }
}

function wireGate() {
  $('email-form').addEventListener('submit', onEmailSubmit);
  $('code-form').addEventListener('submit', onCodeSubmit);
  $('code').addEventListener('input', onCodeInput);
  $('code-resend').addEventListener('click', onResend);
  $('code-back').addEventListener('click', onCodeBack);
  $('signin-retry').addEventListener('click', onGateRetry);
  window.addEventListener('online', onOnline);
  window.addEventListener('focus', () => {
    reconfirmAccount();
  });
}

// ---------------------------------------------------------------------------------------------
// Conversations: the sidebar list, the ⋯ menu with its dialogs, the home view, the empty
// conversation and the switch between home, empty conversation and thread. Every change goes
// through a conversation command and the list is read again afterwards.
//
// Replies may come back in any order: a list reply older than the newest request is dropped
// (`listLoad`), and a conversation reply older than the newest open is dropped (`openSeq`).

const MD = window.ToviraMarkdown;
const Models = window.ToviraModels;
const LITE = Models.LITE || 'Tovira Lite';
const CLOUD_NAME = (window.ToviraVelka && window.ToviraVelka.CLOUD_NAME) || 'Tovira cloud';

let listLoad = 0;
let openSeq = 0;
let creating = null;
let menuButton = null;
let renameId = null;
let deleteId = null;

function categoryOf(conv) {
  return conv && CATEGORIES.includes(conv.category) ? conv.category : 'personal';
}

function icon(name) {
  const node = el('span', 'ico ico-' + name);
  node.setAttribute('aria-hidden', 'true');
  return node;
}

function localeTag() {
  return app.lang === 'es' ? 'es-CO' : 'en-US';
}

function fmtUnit(n, unit, short) {
  try {
    return new Intl.NumberFormat(localeTag(), { style: 'unit', unit, unitDisplay: 'narrow' }).format(n);
  } catch (_) {
    return n + short;
  }
}

// Relative time of a conversation: "now" under a minute, then rounded minutes and hours, the
// weekday under six days and the month and day after that.
function fmtWhen(iso, now) {
  const then = typeof iso === 'string' ? Date.parse(iso) : NaN;
  if (!Number.isFinite(then)) return '';
  const secs = Math.max(0, ((now === undefined ? Date.now() : now) - then) / 1000);
  if (secs < 60) return T('conv.now');
  if (secs < 3600) return fmtUnit(Math.round(secs / 60), 'minute', 'm');
  if (secs < 86400) return fmtUnit(Math.round(secs / 3600), 'hour', 'h');
  const date = new Date(then);
  if (secs < 6 * 86400) return date.toLocaleDateString(localeTag(), { weekday: 'short' });
  return date.toLocaleDateString(localeTag(), { month: 'short', day: 'numeric' });
}

function messagesOf(conv) {
  return conv && Array.isArray(conv.messages) ? conv.messages : [];
}

// The last message as one line: code blocks and markdown signs dropped, white space folded,
// cut to `maxLen` code points (no limit when 0).
function previewOf(conv, maxLen) {
  const list = messagesOf(conv);
  const last = list[list.length - 1];
  if (!last) return T('conv.noMessages');
  const raw = last.failed ? errText(last.content) : String(last.content == null ? '' : last.content);
  const text = raw
    .replace(/```[\s\S]*?```/g, ' ')
    .replace(/[*_`#>]+/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (text === '') return T('conv.noMessages');
  const chars = Array.from(text);
  if (!maxLen || chars.length <= maxLen) return text;
  return chars.slice(0, maxLen - 1).join('').replace(/\s+$/, '') + '…';
}

function cloudAnswers() {
  const V = window.ToviraVelka;
  if (V && typeof V.isCloud === 'function') return !!V.isCloud(app.model);
  return !!app.model && app.model.state === 'cloud';
}

function cardModelName(conv) {
  const list = messagesOf(conv);
  let replies = 0;
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i];
    if (m.role !== 'assistant') continue;
    replies++;
    if (typeof m.modelDisplayName === 'string' && m.modelDisplayName !== '') {
      return m.modelDisplayName === CLOUD_NAME ? T('model.pillCloud') : m.modelDisplayName;
    }
  }
  if (replies > 0) return LITE;
  return cloudAnswers() ? T('model.pillCloud') : LITE;
}

async function refreshList() {
  const token = ++listLoad;
  let list;
  try {
    list = await invoke('conv_list', {});
  } catch (_) {
    return;
  }
  if (token !== listLoad) return;
  app.conversations = Array.isArray(list) ? list : [];
  renderList();
  if (!app.current) renderThread();
}

function matchesQuery(conv, query) {
  if (query === '') return true;
  return String(conv.title || '').toLowerCase().includes(query) || previewOf(conv, 0).toLowerCase().includes(query);
}

function inFilter(conv) {
  return app.homeFilter === 'all' || categoryOf(conv) === app.homeFilter;
}

function clearFilter() {
  app.homeFilter = 'all';
  app.pendingCategory = storedCategory();
  if (!app.current) renderThread();
  renderList();
}

function filterPill(category) {
  const pill = el('div', 'filter-pill');
  pill.setAttribute('role', 'button');
  pill.tabIndex = 0;
  pill.dataset.cat = category;
  pill.append(icon(category), el('span', '', T('cat.' + category)), el('span', 'filter-x', '×'));
  pill.addEventListener('click', clearFilter);
  pill.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      clearFilter();
    }
  });
  return pill;
}

function renderList() {
  const list = $('conv-list');
  list.replaceChildren();
  const query = $('search').value.trim().toLowerCase();
  if (app.homeFilter !== 'all') list.append(filterPill(app.homeFilter));
  const shown = app.conversations.filter((c) => inFilter(c) && matchesQuery(c, query));
  const pinned = shown.filter((c) => c.isPinned);
  const recent = shown.filter((c) => !c.isPinned);
  if (pinned.length) list.append(el('h2', 'section-label', T('conv.pinnedSection')), ...pinned.map(convRow));
  if (recent.length) list.append(el('h2', 'section-label', T('conv.recent')), ...recent.map(convRow));
  if (shown.length === 0) {
    const none = el('div', 'conv-none');
    if (query !== '') {
      none.append(el('p', '', T('conv.noMatch')));
    } else {
      none.append(icon('velka'), el('p', '', T('home.none')));
    }
    list.append(none);
  }
}

function moreButton(conv) {
  const more = el('button', 'conv-more', '⋯');
  more.type = 'button';
  more.setAttribute('aria-haspopup', 'menu');
  more.setAttribute('aria-expanded', 'false');
  const label = T('conv.more', { title: conv.title || '' });
  more.setAttribute('aria-label', label);
  more.title = label;
  more.addEventListener('click', (e) => {
    e.stopPropagation();
    openConvMenu(conv, { button: more });
  });
  return more;
}

function pinMark() {
  const pin = icon('pin');
  pin.classList.add('pin-mark');
  pin.removeAttribute('aria-hidden');
  pin.setAttribute('role', 'img');
  pin.setAttribute('aria-label', T('conv.pinned'));
  return pin;
}

function convRow(conv) {
  const category = categoryOf(conv);
  const row = el('div', 'conv-row');
  row.setAttribute('role', 'button');
  row.tabIndex = 0;
  row.dataset.id = conv.id;
  row.dataset.cat = category;
  row.setAttribute('aria-current', app.current && app.current.id === conv.id ? 'true' : 'false');
  const avatar = el('span', 'conv-avatar');
  avatar.title = T('cat.' + category);
  avatar.append(icon(category));
  const body = el('div', 'conv-body');
  const top = el('div', 'conv-top');
  top.append(el('span', 'conv-name', conv.title || ''));
  if (conv.isPinned) top.append(pinMark());
  top.append(el('span', 'conv-when', fmtWhen(conv.updatedAt)));
  body.append(top, el('div', 'conv-preview', previewOf(conv, 56)));
  const more = moreButton(conv);
  row.append(avatar, body, more);
  row.addEventListener('click', () => openConversation(conv.id));
  row.addEventListener('keydown', (e) => {
    if (e.target !== row) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      openConversation(conv.id);
    } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      e.preventDefault();
      openConvMenu(conv, { button: more });
    }
  });
  row.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openConvMenu(conv, { x: e.clientX, y: e.clientY });
  });
  return row;
}

// ----- the ⋯ menu

function menuItem(label, iconName, action, cls) {
  const item = el('button', cls || '');
  item.type = 'button';
  item.setAttribute('role', 'menuitem');
  if (iconName) item.append(icon(iconName));
  item.append(el('span', '', label));
  item.addEventListener('click', (e) => {
    e.stopPropagation();
    closeConvMenu(false);
    action();
  });
  return item;
}

function menuSeparator() {
  const hr = document.createElement('hr');
  hr.setAttribute('role', 'separator');
  return hr;
}

function openConvMenu(conv, anchor) {
  closeConvMenu(false);
  const menu = $('conv-menu');
  menu.replaceChildren(
    menuItem(T('conv.rename'), 'pencil', () => openRename(conv)),
    menuItem(T(conv.isPinned ? 'conv.unpin' : 'conv.pin'), 'pin', () => togglePin(conv)),
  );
  // The hand-off entry belongs to the Agents hand-off screens; they give its label and action.
  const handoff = runHook('convMenuHandoff', conv);
  if (handoff && typeof handoff.action === 'function') {
    menu.append(menuItem(handoff.label, handoff.icon, handoff.action));
  }
  menu.append(menuSeparator());
  for (const category of CATEGORIES) {
    if (category === categoryOf(conv)) continue;
    menu.append(menuItem(T('conv.moveTo', { category: T('cat.' + category) }), category, () => setConvCategory(conv.id, category)));
  }
  menu.append(menuSeparator(), menuItem(T('conv.deleteMenu'), 'trash', () => openDelete(conv), 'danger'));

  menu.hidden = false;
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  let left;
  let above;
  let below;
  if (anchor.button) {
    const r = anchor.button.getBoundingClientRect();
    left = r.right - w;
    above = r.top;
    below = r.bottom;
    menuButton = anchor.button;
    menuButton.setAttribute('aria-expanded', 'true');
  } else {
    left = anchor.x;
    above = anchor.y;
    below = anchor.y;
    menuButton = null;
  }
  let top = below + 4;
  if (top + h > window.innerHeight - 8) top = Math.max(8, above - 4 - h);
  left = Math.max(8, Math.min(left, window.innerWidth - 8 - w));
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
  const first = menu.querySelector('[role="menuitem"]');
  if (first) first.focus();
}

function closeConvMenu(returnFocus) {
  const menu = $('conv-menu');
  if (!menu || menu.hidden) return;
  menu.hidden = true;
  menu.replaceChildren();
  const button = menuButton;
  menuButton = null;
  if (button) {
    button.setAttribute('aria-expanded', 'false');
    if (returnFocus) button.focus();
  }
}

function onMenuKey(e) {
  const items = Array.from($('conv-menu').querySelectorAll('[role="menuitem"]'));
  const i = items.indexOf(document.activeElement);
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    const step = e.key === 'ArrowDown' ? 1 : -1;
    const next = i < 0 ? (step > 0 ? 0 : items.length - 1) : (i + step + items.length) % items.length;
    items[next].focus();
  } else if (e.key === 'Escape') {
    e.preventDefault();
    closeConvMenu(true);
  }
}

async function togglePin(conv) {
  await invoke('conv_pin', { id: conv.id, pinned: !conv.isPinned }).catch(() => {});
  await refreshList();
}

async function setConvCategory(id, category) {
  await invoke('conv_set_category', { id, category }).catch(() => {});
  if (app.current && app.current.id === id) {
    app.current.category = category;
    renderEmptyCats();
  }
  await refreshList();
}

function openRename(conv) {
  renameId = conv.id;
  const field = $('conv-rename-input');
  field.value = conv.title || '';
  $('conv-rename-save').disabled = field.value.trim() === '';
  $('conv-rename').showModal();
  field.select();
}

async function onRenameSubmit(e) {
  e.preventDefault();
  const title = $('conv-rename-input').value.trim();
  const id = renameId;
  if (title === '' || id === null) return;
  await invoke('conv_rename', { id, title }).catch(() => {});
  if (app.current && app.current.id === id) {
    app.current.title = title;
    $('conv-title').textContent = title;
  }
  renameId = null;
  $('conv-rename').close();
  await refreshList();
}

function openDelete(conv) {
  deleteId = conv.id;
  $('conv-delete-detail').textContent = T('conv.deleteDetail', { title: conv.title || '' });
  $('conv-delete').showModal();
  $('conv-delete-cancel').focus();
}

async function onDeleteConfirm() {
  const id = deleteId;
  deleteId = null;
  $('conv-delete').close();
  if (id === null) return;
  await invoke('conv_delete', { id }).catch(() => {});
  if (app.current && app.current.id === id) {
    openSeq++;
    app.current = null;
    app.pendingCategory = app.homeFilter !== 'all' ? app.homeFilter : storedCategory();
    renderThread();
  }
  await refreshList();
}

// ----- opening, going home, starting a conversation

async function openConversation(id) {
  closeConvMenu(false);
  const seq = ++openSeq;
  let conv;
  try {
    conv = await invoke('conv_get', { id });
  } catch (_) {
    return;
  }
  if (seq !== openSeq || !conv) return;
  app.current = conv;
  renderList();
  renderThread();
  $('input').focus();
}

// Refused while a reply streams: the reply keeps its place until the person stops it.
function goHome() {
  if (app.streaming) return false;
  closeConvMenu(false);
  openSeq++;
  app.current = null;
  app.pendingCategory = app.homeFilter !== 'all' ? app.homeFilter : storedCategory();
  renderList();
  renderThread();
  return true;
}

// An open conversation without messages is reused, so pressing New conversation twice makes
// one; a press while the first is still being created waits for it.
function newConversation(category) {
  if (creating) return creating;
  creating = startConversation(category).finally(() => {
    creating = null;
  });
  return creating;
}

async function startConversation(category) {
  const chosen = CATEGORIES.includes(category)
    ? category
    : app.homeFilter !== 'all' && !app.current
      ? app.homeFilter
      : storedCategory();
  if (app.current && messagesOf(app.current).length === 0) {
    if (categoryOf(app.current) !== chosen) await setConvCategory(app.current.id, chosen);
    $('input').focus();
    return app.current;
  }
  let conv;
  try {
    conv = await invoke('conv_create', { category: chosen });
  } catch (_) {
    return null;
  }
  if (!conv) return null;
  openSeq++;
  app.current = conv;
  await refreshList();
  renderThread();
  $('input').focus();
  return conv;
}

// ----- home view, category chips, empty conversation

// Radio chips with a roving tab stop; the arrows pick the next or previous chip and keep the
// focus on the chip just picked, even though picking redraws the chips.
function catChips(container, options, selected, onPick) {
  const hadFocus = container.contains(document.activeElement);
  container.replaceChildren();
  for (const key of options) {
    const chip = el('button', 'cat-chip');
    chip.type = 'button';
    chip.setAttribute('role', 'radio');
    chip.setAttribute('aria-checked', key === selected ? 'true' : 'false');
    chip.tabIndex = key === selected ? 0 : -1;
    chip.dataset.key = key;
    if (key !== 'all') {
      chip.dataset.cat = key;
      chip.append(icon(key));
    }
    chip.append(el('span', '', T('cat.' + key)));
    chip.addEventListener('click', () => onPick(key));
    chip.addEventListener('keydown', (e) => {
      const step = e.key === 'ArrowRight' || e.key === 'ArrowDown' ? 1 : e.key === 'ArrowLeft' || e.key === 'ArrowUp' ? -1 : 0;
      if (!step) return;
      e.preventDefault();
      const next = options[(options.indexOf(key) + step + options.length) % options.length];
      onPick(next);
      const target = container.querySelector('[data-key="' + next + '"]');
      if (target) target.focus();
    });
    container.append(chip);
  }
  if (hadFocus) {
    const current = container.querySelector('[aria-checked="true"]');
    if (current) current.focus();
  }
}

function convCard(conv) {
  const category = categoryOf(conv);
  const card = el('div', 'conv-card');
  card.setAttribute('role', 'button');
  card.tabIndex = 0;
  card.dataset.id = conv.id;
  card.dataset.cat = category;
  const head = el('div', 'card-head');
  const cat = el('span', 'card-cat');
  cat.append(icon(category), el('span', '', T('cat.' + category)));
  head.append(cat);
  if (conv.isPinned) head.append(pinMark());
  head.append(el('span', 'card-when', fmtWhen(conv.updatedAt)), moreButton(conv));
  card.append(
    head,
    el('h3', 'card-title', conv.title || ''),
    el('p', 'card-preview', previewOf(conv, 100)),
    el('p', 'card-foot', T('home.withModel', { model: cardModelName(conv) })),
  );
  card.addEventListener('click', () => openConversation(conv.id));
  card.addEventListener('keydown', (e) => {
    if (e.target === card && e.key === 'Enter') {
      e.preventDefault();
      openConversation(conv.id);
    }
  });
  card.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openConvMenu(conv, { x: e.clientX, y: e.clientY });
  });
  return card;
}

function newTile() {
  const tile = el('button', 'conv-card new-tile');
  tile.type = 'button';
  tile.id = 'home-new';
  const mark = el('span', 'new-tile-mark');
  mark.append(icon('plus'));
  const hint = el('span', 'new-tile-kbd');
  hint.setAttribute('data-kbd', 'N');
  tile.append(mark, el('span', 'card-title', T('home.new')), el('span', 'card-preview', T('home.newSub')), hint);
  tile.addEventListener('click', () => newConversation(app.homeFilter !== 'all' ? app.homeFilter : undefined));
  return tile;
}

function pickHomeFilter(key) {
  app.homeFilter = key;
  app.pendingCategory = key === 'all' ? storedCategory() : key;
  renderHome();
  renderList();
}

function renderHome() {
  const hour = new Date().getHours();
  $('home-greeting').textContent = T(hour < 12 ? 'home.morning' : hour < 18 ? 'home.afternoon' : 'home.evening');
  const n = app.conversations.length;
  $('home-sub').textContent = n === 1 ? T('home.countOne') : T('home.countMany', { n });
  catChips($('home-filter'), ['all', ...CATEGORIES], app.homeFilter, pickHomeFilter);
  const shown = app.conversations.filter(inFilter);
  const pinned = shown.filter((c) => c.isPinned);
  $('home-pinned').hidden = pinned.length === 0;
  $('home-pinned-grid').replaceChildren(...pinned.map(convCard));
  const grid = $('home-grid');
  grid.replaceChildren(newTile(), ...shown.filter((c) => !c.isPinned).map(convCard));
  if (shown.length === 0) grid.append(el('p', 'home-none muted', T('home.none')));
  applyKbdHints();
}

function pickEmptyCategory(key) {
  storageSet('zovodevado.category', key);
  app.pendingCategory = key;
  if (app.current) {
    app.current.category = key;
    renderEmptyCats();
    setConvCategory(app.current.id, key);
  } else {
    renderEmptyCats();
  }
}

function renderEmptyCats() {
  const selected = app.current ? categoryOf(app.current) : app.pendingCategory;
  catChips($('empty-cats'), CATEGORIES, selected, pickEmptyCategory);
}

const STARTERS = [
  ['starter.noteTitle', 'starter.note'],
  ['starter.weekTitle', 'starter.week'],
  ['starter.explainTitle', 'starter.explain'],
  ['starter.ideasTitle', 'starter.ideas'],
];

function renderStarters() {
  $('starters').replaceChildren(
    ...STARTERS.map(([titleId, promptId]) => {
      const card = el('button', 'starter');
      card.type = 'button';
      card.append(el('strong', 'starter-title', T(titleId)), el('span', 'starter-text', T(promptId)));
      card.addEventListener('click', () => {
        const box = $('input');
        box.value = T(promptId);
        autosize();
        box.focus();
        box.setSelectionRange(box.value.length, box.value.length);
        checkImageRequest();
      });
      return card;
    }),
  );
}

// Which of home, empty conversation and thread shows, and its drawing.
function renderThread() {
  const isHome = !app.current && app.conversations.length > 0;
  const messages = messagesOf(app.current);
  const isEmpty = !isHome && messages.length === 0;
  const view = isHome ? 'home' : isEmpty ? 'empty' : 'thread';
  $('conv-title').textContent = app.current ? app.current.title || '' : isHome ? '' : T('brand.velkaSub');
  $('velka-home').hidden = !app.current || app.conversations.length === 0;
  $('home').hidden = !isHome;
  $('empty').hidden = !isEmpty;
  $('velka').dataset.view = view;
  const list = $('messages');
  list.replaceChildren();
  if (isHome) {
    renderHome();
  } else if (isEmpty) {
    renderEmptyCats();
    renderStarters();
  } else {
    for (const m of messages) list.append(messageEl(m));
  }
  updateComposer();
  scrollThread(view === 'thread');
}

// ---------------------------------------------------------------------------------------------
// Messages: drawing stored messages, the Send and Stop buttons, one send from the message box
// to chat_send, and the reply drawn while its "chat-stream" chunks arrive.
//
// Chunks that arrive while chat_send is in flight and before its reply names the new message
// are held in `earlyStream` and applied in order once it does; chunks of any other message are
// ignored. The picture-request check lets only its newest answer change the Send button.

let sendBusy = false;
let sendingChat = false;
let earlyStream = [];
let imageRequest = false;
let imageRequestSeq = 0;

function developerTools() {
  return !!(app.settings && app.settings.developerTools);
}

function serverPicked() {
  return runHook('serverPicked') === true;
}

function modelCanSend() {
  const V = window.ToviraVelka;
  if (V && typeof V.canSend === 'function') return !!V.canSend(app.model, false);
  const state = app.model && app.model.state;
  return state === 'ready' || state === 'cloud';
}

// The library files in the composer, as {id, name}; the library-file screens provide them.
function composerFiles() {
  const files = runHook('composerFiles');
  return Array.isArray(files) ? files : [];
}

async function ensureCloudConsent() {
  if (typeof hooks.ensureCloudConsent !== 'function') return true;
  return (await awaitHook('ensureCloudConsent')) === true;
}

function replyLabel(source, info) {
  const model = info && typeof info.model === 'string' ? info.model : '';
  let text;
  if (source === 'server' && model) text = Models.serverLabel(info.servedBy, model, T);
  else if (source === 'local' && model && model !== LITE) text = T('composer.replyMetaServerHere', { model });
  else text = T(source === 'cloud' ? 'composer.replyMetaCloud' : 'composer.replyMeta');
  const label = el('div', 'reply-label');
  const mark = el('span', 'reply-mark');
  mark.setAttribute('aria-hidden', 'true');
  label.append(mark, el('span', 'reply-model', text));
  return label;
}

function speedText(stats) {
  if (!developerTools()) return null;
  return Models.speedLine(stats, T);
}

function replyActions(text, stats) {
  const row = el('div', 'msg-actions');
  const copy = el('button', 'msg-copy');
  copy.type = 'button';
  const label = el('span', '', T('msg.copy'));
  copy.append(icon('copy'), label);
  let timer = null;
  copy.addEventListener('click', async () => {
    if (!(await copyText(text))) return;
    label.textContent = T('msg.copied');
    copy.classList.add('done');
    clearTimeout(timer);
    timer = setTimeout(() => {
      label.textContent = T('msg.copy');
      copy.classList.remove('done');
    }, 1600);
  });
  row.append(copy);
  const speed = speedText(stats);
  if (speed) row.append(el('span', 'speed-line', speed));
  return row;
}

// Copies a text; answers whether it worked. When the web view refuses the clipboard, a hidden
// read-only field and the document copy command are used instead.
async function copyText(text) {
  const value = String(text == null ? '' : text);
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch (_) {
    // Fall through to the copy command.
  }
  const field = document.createElement('textarea');
  field.className = 'copy-helper';
  field.readOnly = true;
  field.value = value;
  document.body.append(field);
  field.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (_) {
    ok = false;
  }
  field.remove();
  const box = $(app.dest === 'agent' ? 'agent-input' : 'input');
  if (box) box.focus({ preventScroll: true });
  return ok;
}

function fileChips(attachments) {
  const row = el('div', 'msg-files');
  for (const a of attachments) {
    const chip = el('span', 'file-chip', a && a.name ? a.name : '');
    row.append(chip);
  }
  return row;
}

function messageEl(m) {
  const user = m.role === 'user';
  const failed = !!m.failed;
  const row = el('div', 'msg-row ' + (user ? 'user' : 'assistant'));
  if (m.id) row.dataset.id = m.id;
  if (user && Array.isArray(m.attachments) && m.attachments.length) row.append(fileChips(m.attachments));
  if (!user && !failed && !m.imported) {
    const source = Models.replySource(m.servedBy, m.modelDisplayName, CLOUD_NAME);
    row.append(replyLabel(source, { model: m.modelDisplayName, servedBy: m.servedBy }));
  }
  const bubble = el('div', 'msg ' + (user ? 'user' : 'assistant'));
  if (failed) {
    bubble.classList.add('failed');
    bubble.textContent = errText(m.content);
  } else if (user) {
    bubble.textContent = m.content == null ? '' : String(m.content);
  } else {
    bubble.innerHTML = MD.render(m.content);
    runHook('replyPictures', bubble, m);
  }
  row.append(bubble);
  if (!failed && m.content) row.append(replyActions(m.content, m.stats));
  return row;
}

function thinkingLine(searching) {
  return el('span', 'thinking', T(searching ? 'web.searching' : 'msg.thinking'));
}

function scrollThread(toEnd) {
  const thread = $('thread');
  thread.scrollTop = toEnd === false ? 0 : thread.scrollHeight;
}

function autosize() {
  const box = $('input');
  box.style.height = 'auto';
  box.style.height = Math.min(box.scrollHeight, 200) + 'px';
}

function placeholderFor() {
  const V = window.ToviraVelka;
  if (V && typeof V.placeholderKey === 'function') {
    const key = V.placeholderKey(app.model, app.velka.declined);
    if (key) return T(key);
    return runHook('offPlaceholder') || '';
  }
  const state = app.model && app.model.state;
  if (state === 'ready') return T('composer.placeholder');
  if (state === 'cloud') return T('composer.placeholderCloud');
  if (state === 'failed') return T('composer.failed');
  return T('composer.notReady');
}

function updateComposer() {
  const streaming = !!app.streaming;
  const send = $('send');
  send.hidden = streaming;
  $('stop').hidden = !streaming;
  send.disabled = !(serverPicked() || modelCanSend() || imageRequest);
  $('input').placeholder = placeholderFor();
}

async function checkImageRequest() {
  const seq = ++imageRequestSeq;
  const text = $('input').value.trim();
  let answer = false;
  if (serverPicked() || modelCanSend() || composerFiles().length > 0) {
    answer = false;
  } else if (text === '/image') {
    answer = true;
  } else if (text !== '') {
    try {
      answer = (await invoke('image_is_request', { text })) === true;
    } catch (_) {
      answer = false;
    }
  }
  if (seq !== imageRequestSeq) return answer;
  if (answer !== imageRequest) {
    imageRequest = answer;
    updateComposer();
  }
  return answer;
}

function send() {
  if (sendBusy) return Promise.resolve();
  sendBusy = true;
  return sendNow()
    .catch((e) => console.warn('send stopped', e))
    .finally(() => {
      sendBusy = false;
    });
}

async function sendNow() {
  const box = $('input');
  const words = box.value.trim();
  const files = composerFiles();
  const text = words === '' && files.length > 0 ? T('velkaAttach.seeAttached') : words;
  if (text === '' || app.streaming) return;

  if (files.length === 0 && text === '/image') {
    await awaitHook('pictureCommand');
    return;
  }
  const picture = files.length === 0 ? await checkImageRequest() : false;
  const server = serverPicked();
  if (!server && !modelCanSend() && !picture) return;
  if (!picture && !server && cloudAnswers() && !(await ensureCloudConsent())) return;

  if (!app.current) {
    let conv;
    try {
      conv = await invoke('conv_create', { category: app.pendingCategory });
    } catch (_) {
      return;
    }
    if (!conv) return;
    openSeq++;
    app.current = conv;
  }
  const convId = app.current.id;

  box.value = '';
  autosize();
  app.lastSent = words;
  app.lastFiles = files;
  sendingChat = true;
  earlyStream = [];
  runHook('lockFiles', true);
  let reply;
  try {
    reply = await invoke('chat_send', { conversationId: convId, text, lang: app.lang, attachments: files.map((f) => f.id) });
  } catch (e) {
    runHook('lockFiles', false);
    sendingChat = false;
    earlyStream = [];
    sendFailed(e, words);
    return;
  }
  runHook('lockFiles', false);
  sendStarted(reply, convId, files);
}

function sendFailed(e, words) {
  const box = $('input');
  box.value = words;
  autosize();
  if (e.code === 'consent_required') {
    app.velka.info = null;
    ensureCloudConsent();
    return;
  }
  if (e.code === 'server_gone') runHook('serverGone');
  const row = el('div', 'msg-row assistant');
  row.append(el('div', 'msg assistant failed', errText(e)));
  $('messages').append(row);
  $('home').hidden = true;
  if (app.current) {
    $('empty').hidden = true;
    $('velka').dataset.view = 'thread';
  }
  scrollThread(true);
}

function sendStarted(reply, convId, files) {
  runHook('removeSentFiles', files);
  const open = !!app.current && app.current.id === convId;
  const list = $('messages');
  if (open) {
    if (reply.userMessage) {
      app.current.messages = messagesOf(app.current).concat([reply.userMessage]);
      list.append(messageEl(reply.userMessage));
    }
    if (typeof reply.title === 'string') app.current.title = reply.title;
    $('home').hidden = true;
    $('empty').hidden = true;
    $('velka').dataset.view = 'thread';
    $('conv-title').textContent = app.current.title || '';
    $('velka-home').hidden = false;
  }
  const row = el('div', 'msg-row assistant');
  row.append(replyLabel(reply.source, { model: reply.model, servedBy: reply.servedBy }));
  const bubble = el('div', 'msg assistant streaming');
  bubble.dataset.id = reply.assistantMessageId;
  bubble.append(thinkingLine(app.webSearching === reply.assistantMessageId));
  row.append(bubble);
  if (open) list.append(row);
  app.streaming = { id: reply.assistantMessageId, conversationId: convId, bubble, row, chunks: 0, source: reply.source };
  updateComposer();
  runHook('renderImagesBlock');
  scrollThread(true);
  refreshList();
  sendingChat = false;
  const held = earlyStream;
  earlyStream = [];
  for (const chunk of held) onChatStream(chunk);
}

function onStreamEvent(payload) {
  if (!payload || typeof payload !== 'object') return;
  if (sendingChat && !app.streaming) {
    earlyStream.push(payload);
    return;
  }
  onChatStream(payload);
}

function onChatStream(p) {
  const s = app.streaming;
  if (!s || p.messageId !== s.id) return;
  s.chunks++;
  if (!p.done) {
    if (p.thinking && !p.text) s.bubble.replaceChildren(thinkingLine(app.webSearching === s.id));
    else s.bubble.innerHTML = MD.render(p.text);
    scrollThread(true);
    return;
  }
  finishReply(s, p);
}

function endStreaming() {
  app.streaming = null;
  updateComposer();
  runHook('renderImagesBlock');
}

function finishReply(s, p) {
  s.bubble.classList.remove('streaming');
  const text = typeof p.text === 'string' ? p.text : '';
  const failed = !!(p.error || p.errorCode);
  if (failed && p.errorCode === 'consent_required') {
    consentRefused(s);
    return;
  }
  const label = s.row.querySelector('.reply-label');
  if (failed) {
    s.bubble.classList.add('failed');
    s.bubble.textContent = errText(p.error || '');
    if (label) label.remove();
  } else if (p.kind === 'image') {
    s.bubble.innerHTML = MD.render(text);
    runHook('replyPictures', s.bubble, p);
    if (label) label.remove();
  } else {
    s.bubble.innerHTML = MD.render(text);
    if (text !== '') s.row.append(replyActions(text, app.speeds[s.id]));
  }
  delete app.speeds[s.id];
  app.lastReply = { text, error: p.error || '', chunks: s.chunks };
  endStreaming();
  reloadOpen(s.conversationId);
  refreshList();
  if (app.speedStale) {
    app.speedStale = false;
    rerenderForSpeed();
  }
  scrollThread(true);
}

// Nothing was answered and the core took the message back: the words and files return to the
// composer and the agreement is asked again.
async function consentRefused(s) {
  s.row.remove();
  const box = $('input');
  box.value = app.lastSent || '';
  autosize();
  await awaitHook('restoreFiles', app.lastFiles || []);
  app.lastReply = { text: '', error: '', chunks: s.chunks };
  endStreaming();
  await reloadOpen(s.conversationId);
  refreshList();
  ensureCloudConsent();
}

// Reads the open conversation again after a reply; dropped when another conversation was
// opened meanwhile or a new reply already streams.
async function reloadOpen(convId) {
  if (!app.current || app.current.id !== convId) return;
  const seq = ++openSeq;
  let conv;
  try {
    conv = await invoke('conv_get', { id: convId });
  } catch (_) {
    return;
  }
  if (seq !== openSeq || app.streaming || !conv || !app.current || app.current.id !== convId) return;
  app.current = conv;
  renderThread();
}

function rerenderForSpeed() {
  if (app.streaming) {
    app.speedStale = true;
    return;
  }
  if (app.current) renderThread();
}

function onChatStats(p) {
  if (p && typeof p.messageId === 'string' && p.stats) app.speeds[p.messageId] = p.stats;
}

function onChatSearching(p) {
  if (!p || typeof p.messageId !== 'string') return;
  const s = app.streaming;
  if (!p.done) {
    app.webSearching = p.messageId;
  } else if (app.webSearching === p.messageId) {
    app.webSearching = undefined;
  } else {
    return;
  }
  if (s && s.id === p.messageId) {
    const line = s.bubble.querySelector('.thinking');
    if (line) line.textContent = T(p.done ? 'msg.thinking' : 'web.searching');
  }
}

function onInputKey(e) {
  if (e.key !== 'Enter' || e.isComposing || e.keyCode === 229 || e.altKey) return;
  if (e.shiftKey && !e.ctrlKey && !e.metaKey) return;
  e.preventDefault();
  send();
}

// A reply's link is never followed: a click copies its address.
async function onThreadClick(e) {
  const link = e.target instanceof Element ? e.target.closest('a.md-link') : null;
  if (!link) return;
  e.preventDefault();
  if (!(await copyText(link.dataset.url || ''))) return;
  link.classList.add('copied');
  link.dataset.note = T('md.linkCopied');
  setTimeout(() => {
    link.classList.remove('copied');
    delete link.dataset.note;
  }, 1600);
}

function wireVelka() {
  $('new-conv').addEventListener('click', () => newConversation());
  $('velka-home').addEventListener('click', () => goHome());
  $('search').addEventListener('input', () => renderList());
  $('conv-list').addEventListener('scroll', () => closeConvMenu(false));
  $('conv-menu').addEventListener('keydown', onMenuKey);
  document.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (target && (target.closest('#conv-menu') || target.closest('.conv-more'))) return;
    closeConvMenu(false);
  });
  window.addEventListener('resize', () => closeConvMenu(false));

  $('conv-rename-input').addEventListener('input', () => {
    $('conv-rename-save').disabled = $('conv-rename-input').value.trim() === '';
  });
  $('conv-rename-form').addEventListener('submit', onRenameSubmit);
  $('conv-rename-cancel').addEventListener('click', () => $('conv-rename').close());
  $('conv-delete-cancel').addEventListener('click', () => $('conv-delete').close());
  $('conv-delete-confirm').addEventListener('click', onDeleteConfirm);

  const box = $('input');
  box.addEventListener('keydown', onInputKey);
  box.addEventListener('input', () => {
    autosize();
    checkImageRequest();
  });
  $('composer').addEventListener('submit', (e) => {
    e.preventDefault();
    send();
  });
  $('stop').addEventListener('click', () => {
    invoke('chat_stop', {}).catch(() => {});
  });
  $('messages').addEventListener('click', onThreadClick);
}

hooks.loadConversations = refreshList;
hooks.renderThreadArea = renderThread;
hooks.relocalize = () => {
  closeConvMenu(false);
  renderList();
  updateComposer();
};
hooks['event:chat-stream'] = onStreamEvent;
hooks['event:chat-stats'] = onChatStats;
hooks['event:chat-searching'] = onChatSearching;

// ---------------------------------------------------------------------------------------------
// Events of the native side, subscribed once at load and routed to the screen that draws them.

const EVENTS = [
  'model-status',
  'model-progress',
  'chat-stream',
  'chat-stats',
  'chat-searching',
  'image-install',
  'update-state',
  'update-download',
  'dictation-state',
  'agent-event',
  'servers-changed',
  'remote-stage',
  'remote-closed',
  'remote-reconnecting',
  'remote-reconnected',
];

function subscribeEvents() {
  for (const name of EVENTS) {
    listen(name, (event) => {
      runHook('event:' + name, event ? event.payload : undefined, event);
    }).catch((e) => console.warn('listen ' + name + ' failed', e));
  }
}

function wireCore() {
  const select = $('settings-language');
  if (select) select.addEventListener('change', () => setLanguagePref(select.value));
  window.addEventListener('resize', () => fitNewConv());
  // The label is measured again once the page font has arrived: the fallback font is wider.
  if (document.fonts) {
    document.fonts.addEventListener('loadingdone', () => fitNewConv());
    document.fonts.ready.then(() => fitNewConv()).catch(() => {});
  }
}

subscribeEvents();
wireCore();
wireGate();
wireVelka();
boot().catch((e) => console.warn('boot stopped', e));
