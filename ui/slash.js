// ToviraSlash: slash commands of the Agents composer.
// Not written yet: the file publishes its global so that the page's fixed script order loads
// cleanly and app.js can tell the module is absent (it checks for the members it uses).
window.ToviraSlash = window.ToviraSlash || {};
