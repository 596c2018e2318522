#pragma once
// The desktop application mode: builds the application context on a thread with an 8 MiB stack,
// then hands the process to the window shell. This build has no window shell yet, so the mode
// ends the way a shell that cannot start does.

namespace zovodevado::app {

[[noreturn]] void run_desktop();

}  // namespace zovodevado::app
