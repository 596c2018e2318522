// ToviraWinDictation: hold-to-dictate in the message boxes.
// Not written yet: the file publishes its global so that the page's fixed script order loads
// cleanly and app.js can tell the module is absent (it checks for the members it uses).
window.ToviraWinDictation = window.ToviraWinDictation || {};
