// ToviraVelka: which words the Velka space shows for the answering model.
// Not written yet: the file publishes its global so that the page's fixed script order loads
// cleanly and app.js can tell the module is absent (it checks for the members it uses).
window.ToviraVelka = window.ToviraVelka || {};
