// A frame of the app's own origin tries the command channel directly: it has no bridge and no
// key, so the native side must refuse it.
'use strict';
(async function () {
  const result = { bridge: typeof window.__ZOVODEVADO__ };
  try {
    const channel = window.webkit.messageHandlers.zovodevado;
    result.reply = await channel.postMessage({ key: '', cmd: 'app_info', args: '{}', bytes: false });
  } catch (e) {
    result.error = String(e);
  }
  parent.postMessage(result, '*');
})();
