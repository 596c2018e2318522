// The window checks' probe: the real window shell (scheme, policy, bridge, channel, events,
// navigation rules) showing a test page, with a dispatcher whose app_info and e2e_report are
// stand-ins. The page reports each check through e2e_report; every report is printed as
//   REPORT <ok 0|1> <step> <detail>
// on standard output; the last one closes the window, which prints DESTROYED and ends the program.

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "app/logging.h"
#include "app/shell/assets.h"
#include "app/shell/dispatcher.h"
#include "app/shell/web_shell.h"
#include "core/base/locale.h"
#include "core/platform/runtime.h"

namespace zovodevado::shell {
const AssetTable& probe_assets();
}

int main() {
  using namespace zovodevado;
  if (auto installed = app::install_logging(app::LogFilter::parse("info,zovodevado::shell=debug"));
      !installed)
    return 2;
  if (!shell::init_gtk()) {
    std::fprintf(stderr, "no display\n");
    return 3;
  }
  platform::Runtime runtime(platform::Runtime::Options{2, 1});
  shell::Dispatcher dispatcher([&](std::move_only_function<void()> task) {
    boost::asio::post(runtime.executor(), std::move(task));
  });
  dispatcher.set_managed(shell::USES_APP_STATE | shell::USES_VELKA_ATTACH);

  std::mutex mutex;
  std::shared_ptr<shell::WebShell> window;
  auto current = [&] {
    std::lock_guard lock(mutex);
    return window;
  };

  dispatcher.on_sync("app_info", [](shell::Args&) -> Result<std::string> {
    return std::string(R"({"version":"0.3.12"})");
  });
  dispatcher.on_async("e2e_report", [&](shell::Args&& args, shell::Completion done) {
    const std::string step = args.take_text(0);
    std::printf("REPORT %d %s %s\n", args.flag(1) ? 1 : 0, step.c_str(), args.text(2).c_str());
    std::fflush(stdout);
    auto w = current();
    if (w && step == "listening") (void)w->emit_to("ui", "servers-changed", "null");
    if (w && args.flag(3)) w->close();
    done(std::string("null"));
  });

  shell::ShellOptions options;
  options.assets = &shell::probe_assets();
  options.dispatcher = &dispatcher;
  options.language = base::detect_ui_language();
  options.on_destroyed = [] {
    std::printf("DESTROYED\n");
    std::fflush(stdout);
  };
  options.open_in_browser = [](const std::string& url) {
    std::printf("BROWSER %s\n", url.c_str());
    std::fflush(stdout);
  };
  auto opened = shell::WebShell::open(std::move(options));
  if (!opened) {
    std::fprintf(stderr, "window: %s\n", opened.error().message().c_str());
    return 4;
  }
  {
    std::lock_guard lock(mutex);
    window = *opened;
  }
  const shell::WindowSize size = (*opened)->size();
  std::printf("SIZE %d %d %d %d\n", size.width, size.height, size.min_width, size.min_height);
  std::fflush(stdout);
  shell::run_main_loop();
  runtime.shutdown();
  return 0;
}
