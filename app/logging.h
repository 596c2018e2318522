#pragma once
// Logging of the process: one human-readable line per event on standard error (time, level,
// target, message), filtered per target by the directives of the SPDLOG_LEVEL variable.
//
// Filter syntax: directives separated by commas. "level" sets the level of every target;
// "target=level" sets it for the target and the targets below it ("zovodevado" covers
// "zovodevado::state"); a bare "target" enables everything for it. Levels: trace, debug, info,
// warn, error, off (any case). A directive that cannot be read is skipped, never fatal. When the
// variable is unset or not valid UTF-8 the filter is "info,zovodevado=info"; a filter without any
// readable directive shows errors only. The most specific matching directive wins.
//
// Threads: install_logging once, from main, before other threads start; logger() is safe on any
// thread afterwards (and before: it then logs with the default filter).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace spdlog {
class logger;
}

namespace zovodevado::app {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view DEFAULT_LOG_FILTER = "info,zovodevado=info";

class LogFilter {
 public:
  // Reads the directives leniently.
  static LogFilter parse(std::string_view spec);
  // The filter for the variable's value: the default when unset (null) or not valid UTF-8.
  static LogFilter from_env_value(const char* value);

  // The least severe level shown for the target.
  LogLevel level_for(std::string_view target) const;
  bool enabled(std::string_view target, LogLevel level) const;

  struct Directive {
    std::string target;  // empty: every target
    LogLevel level = LogLevel::Trace;
  };
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Installs the process-wide logging with this filter; fails with "Unable to install global
// subscriber" when logging was installed already.
[[nodiscard]] expected<void, std::string> install_logging(const LogFilter& filter);

// The logger of a target ("zovodevado::state"), created on first use with the filter's level.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace zovodevado::app
