#pragma once
// The desktop application mode: builds the application context (the embedded page) on a thread
// with an 8 MiB stack, opens the display, registers the commands, runs setup (which opens window
// "main" with web view "ui") and runs the GTK main loop until the window is gone. The process
// exits with the status an exit request asked for (0 otherwise); a start-up failure ends it with
// "ZovodeVado failed to start: <reason>" on standard error.

namespace zovodevado::app {

[[noreturn]] void run_desktop();

}  // namespace zovodevado::app
