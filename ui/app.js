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
boot().catch((e) => console.warn('boot stopped', e));
