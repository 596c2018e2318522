// Drives the window checks from inside the page and reports each through e2e_report; the last
// report closes the window.
'use strict';
(async function () {
  const api = window.__ZOVODEVADO__;
  if (!api) return;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  const report = (step, ok, detail, done) =>
    api.core.invoke('e2e_report', { step, ok: Boolean(ok), detail: String(detail), done: Boolean(done) });
  const waitFor = (pred, ms) =>
    new Promise((resolve) => {
      const end = Date.now() + ms;
      (function tick() {
        let v = false;
        try {
          v = pred();
        } catch (_) {
          v = false;
        }
        if (v || Date.now() > end) resolve(Boolean(v));
        else setTimeout(tick, 20);
      })();
    });
  const rejection = async (promise) => {
    try {
      await promise;
      return 'resolved';
    } catch (e) {
      return e;
    }
  };

  try {
    await report('origin', location.href === 'zovodevado://localhost/index.html', location.href);
    await report('lang', window.__TOVIRA_LANG__ === 'es', String(window.__TOVIRA_LANG__));
    // Scripts that move the page away; had either been followed, no later report would arrive.
    // The web view stops the first itself; the second reaches the shell, which refuses it.
    location.href = 'http://127.0.0.1:9/elsewhere';
    location.href = 'zovodevado://elsewhere/index.html';
    const info = await api.core.invoke('app_info');
    await report('app-info', info && info.version === '0.3.12', JSON.stringify(info));
    const unknown = await rejection(api.core.invoke('no_such_command'));
    await report('unknown-command', unknown === 'Command no_such_command not found', JSON.stringify(unknown));
    const forbidden = await rejection(api.core.invoke('e2e_report', { step: 'x' }));
    await report('argument-failure', typeof forbidden === 'string' && forbidden.includes('`ok`'), JSON.stringify(forbidden));
    const builtin = await rejection(api.core.invoke('plugin:dialog|open', {}));
    await report('builtin-refused', builtin === 'plugin:dialog|open not allowed', JSON.stringify(builtin));

    let got = null;
    const unlisten = await api.event.listen('servers-changed', (e) => {
      got = e;
    });
    await report('listening', true, '');
    await waitFor(() => got !== null, 10000);
    await report('event', got && got.event === 'servers-changed' && got.payload === null, JSON.stringify(got));
    unlisten();

    await report('inline-script-blocked', window.inlineRan !== true, String(window.inlineRan));

    const remote = document.getElementById('remote');
    const remoteResult = await new Promise((resolve) => {
      remote.onerror = () => resolve('error');
      remote.onload = () => resolve('load');
      remote.src = 'http://127.0.0.1:9/remote.png';
    });
    const imgBlocked = await waitFor(() => violations.some((v) => v.startsWith('img-src')), 5000);
    await report('remote-image-blocked', remoteResult === 'error' && imgBlocked, violations.join(' | '));

    const fetched = await rejection(fetch('/index.html'));
    const fetchBlocked = await waitFor(() => violations.some((v) => v.startsWith('connect-src')), 5000);
    await report('fetch-blocked', fetched !== 'resolved' && fetchBlocked, violations.join(' | '));

    const data = document.getElementById('data');
    const width = await new Promise((resolve) => {
      data.onload = () => resolve(data.naturalWidth);
      data.onerror = () => resolve(-1);
      data.src =
        'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    });
    await report('data-image-shown', width === 1, String(width));

    const fromFrame = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
    const frame = document.createElement('iframe');
    frame.src = 'frame.html';
    document.body.appendChild(frame);
    const framed = await fromFrame;
    await report(
      'iframe-refused',
      framed.bridge === 'undefined' && framed.reply && framed.reply.ok === false && framed.reply.value.code === 'forbidden',
      JSON.stringify(framed),
    );

    const opened = window.open('zovodevado://localhost/index.html');
    await report('new-window-refused', opened === null, String(opened));

    // The navigation attempted at the start was refused (the native side logs it): the page is
    // still ours and has run every check since.
    await report('navigation-refused', location.href === 'zovodevado://localhost/index.html', location.href);
    await report('done', true, '', true);
  } catch (e) {
    await report('exception', false, String((e && e.message) || JSON.stringify(e)), true);
  }
})();
