// The one entry point of the executable. The first argument chooses the mode: "--pdf-text" (the
// PDF-text child, before anything else touches the process), "--ostra-host" (the hosted-computer
// service), anything else the desktop application.

#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "app/logging.h"
#include "app/modes/desktop_mode.h"
#include "app/modes/entry.h"
#include "app/modes/ostra_host_mode.h"
#include "app/modes/pdf_text_mode.h"

int main(int argc, char** argv) {
  using namespace zovodevado::app;
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  const EntryMode mode = entry_mode(args);

  // Changes no environment and installs no logging: only the text reaches standard output.
  if (mode == EntryMode::PdfText) run_pdf_text_helper();

  prepare_webkit_environment();
  if (auto installed = install_logging(LogFilter::from_env_value(std::getenv("SPDLOG_LEVEL")));
      !installed) {
    fatal(installed.error());
  }

  if (mode == EntryMode::OstraHost) {
    std::optional<std::string> from_env;
    if (const char* v = std::getenv("ZOVODEVADO_RUNTIME_DIR"); v != nullptr) from_env = v;
    return run_ostra_host_mode(default_runtime_dir(std::move(from_env)));
  }
  run_desktop();
}
