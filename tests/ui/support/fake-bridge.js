// The fake native bridge, injected into the page before its scripts run. It speaks the same
// interface as the real one (window.__ZOVODEVADO__ with core.invoke and event.listen) and is
// driven by a plain configuration record, since the test process and the page share no objects:
//
//   replies: { command: outcome | [outcome, ...] }   a list is used in turn, its last one repeats
//     outcome: { value: any } | { error: {code, message} } | { rejectWith: any } | { defer: true }
//   fallback: outcome for commands without a reply (default { value: null })
//   blockStorage: true makes every localStorage access throw, as a locked-down web view does
//   lang: the value the native side injects as __TOVIRA_LANG__
//   storage: { key: value } written to localStorage before the page loads
//
// The page-side handle window.__fakeBridge keeps the call log, settles deferred calls and emits
// events to the page's listeners.
function installFakeBridge(config) {
  const cfg = config || {};
  if (cfg.lang !== undefined) window.__TOVIRA_LANG__ = cfg.lang;
  if (cfg.storage) {
    for (const [k, v] of Object.entries(cfg.storage)) window.localStorage.setItem(k, v);
  }
  if (cfg.blockStorage) {
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new DOMException('The operation is insecure.', 'SecurityError');
      },
    });
  }

  const calls = [];
  const listeners = Object.create(null);
  const pending = [];
  const used = Object.create(null);

  function outcomeFor(name) {
    const r = cfg.replies && Object.prototype.hasOwnProperty.call(cfg.replies, name) ? cfg.replies[name] : undefined;
    if (r === undefined) return cfg.fallback || { value: null };
    if (!Array.isArray(r)) return r;
    const i = used[name] || 0;
    used[name] = i + 1;
    return r[Math.min(i, r.length - 1)];
  }

  function invoke(name, args) {
    calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const o = outcomeFor(name);
    if (o.defer) {
      return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
    }
    if ('error' in o) return Promise.reject(o.error);
    if ('rejectWith' in o) return Promise.reject(o.rejectWith);
    return Promise.resolve(o.value === undefined ? null : JSON.parse(JSON.stringify(o.value)));
  }

  function listen(name, handler) {
    (listeners[name] = listeners[name] || []).push(handler);
    return Promise.resolve(() => {
      const list = listeners[name] || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    });
  }

  // Settles the nth still-pending deferred call of that command (the oldest by default), so a
  // test can release replies out of order.
  function settle(name, how, value, nth) {
    const matching = pending.filter((p) => p.name === name);
    const chosen = matching[nth || 0];
    if (!chosen) throw new Error('no deferred call of ' + name);
    const i = pending.indexOf(chosen);
    const [p] = pending.splice(i, 1);
    if (how === 'resolve') p.resolve(value);
    else p.reject(value);
  }

  window.__fakeBridge = {
    calls,
    names: () => calls.map((c) => c.name),
    listening: () => Object.keys(listeners).filter((k) => listeners[k].length > 0),
    pendingNames: () => pending.map((p) => p.name),
    resolve: (name, value, nth) => settle(name, 'resolve', value, nth),
    reject: (name, error, nth) => settle(name, 'reject', error, nth),
    emit(name, payload) {
      for (const h of (listeners[name] || []).slice()) h({ event: name, payload });
    },
  };
  window.__ZOVODEVADO__ = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  });
}
