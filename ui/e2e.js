// The self-test. It runs only when the page global __TOVIRA_E2E__ names a phase before the page
// scripts load; nothing sets it in a normal run, and until the phases are written it does nothing.
