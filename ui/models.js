// ToviraModels: model words, the model menus and the speed line. This file holds the pieces the
// Velka thread uses to label a reply and show its speed; the model menus join it later.
//
// Pure: no element is touched. Published as window.ToviraModels; under Node the same object is
// the module's export.
(function (root) {
  'use strict';

  const LITE = 'Tovira Lite';

  // Who answered a stored reply: one of the person's own computers ("server"), the cloud, or
  // this computer.
  function replySource(servedBy, modelDisplayName, cloudName) {
    if (typeof servedBy === 'string' && servedBy !== '') return 'server';
    if (typeof modelDisplayName === 'string' && modelDisplayName !== '' && modelDisplayName === cloudName) return 'cloud';
    return 'local';
  }

  // The label of a reply from a model server: `t` is the page's string lookup.
  function serverLabel(servedBy, model, t) {
    if (servedBy === 'this') return t('composer.replyMetaServerHere', { model });
    return t('composer.replyMetaServer', { model, computer: servedBy });
  }

  // The speed line under a reply, or null when the statistics count one token or none. The rate
  // has one decimal below 10 tokens per second and none from 10 up; the time to the first token
  // one decimal under 10 s and none from 10 s. "~" marks counts taken from stream chunks.
  function speedLine(stats, t) {
    if (!stats || typeof stats !== 'object') return null;
    const tokens = Number(stats.tokenCount);
    if (!(tokens > 1)) return null;
    const rate = Number(stats.tokensPerSecond) || 0;
    const first = Number(stats.timeToFirstToken) || 0;
    return t('speed.line', {
      approx: stats.isEstimate ? '~' : '',
      rate: rate < 10 ? rate.toFixed(1) : rate.toFixed(0),
      first: (first < 10 ? first.toFixed(1) : first.toFixed(0)) + 's',
    });
  }

  const api = Object.freeze({ LITE, replySource, serverLabel, speedLine });
  root.ToviraModels = api;
  if (typeof module === 'object' && module !== null && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
