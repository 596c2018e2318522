#include "app/modes/desktop_mode.h"

#include "app/modes/entry.h"

namespace zovodevado::app {

void run_desktop() {
  // The context (embedded assets, security manifests, configuration) is large; it is built off
  // the main thread's stack.
  if (auto built = run_on_big_stack([] {}); !built) fatal(built.error());
  fatal("ZovodeVado failed to start: the desktop window is not part of this build");
}

}  // namespace zovodevado::app
