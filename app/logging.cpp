/*
 * Builds per-target spdlog loggers that share one standard-error sink, and reads the
 * comma-separated filter that sets each logger's level. A process-wide LogState, guarded by one
 * mutex, holds the filter, the sink and a map of loggers by target. logger() creates a missing
 * logger on first use, leveled by whatever filter is current. install_logging may replace the
 * filter only once: it re-levels every logger made so far and makes the "zovodevado" logger
 * spdlog's default. level_for chooses the longest directive that covers a target.
 */
#include "app/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace zovodevado::app {

namespace {

// The input is lowercased, so "WARN" and "Warn" both read as warn. Anything else, including
// "warning" or an empty string, is no level.
std::optional<LogLevel> parse_level(std::string_view s) {
  std::string lower(s);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  if (lower == "off") return LogLevel::Off;
  return std::nullopt;
}

// An empty target rejects "=info". A space inside a target, as in "a b=info", also makes the
// directive unreadable, since only its ends are trimmed.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(t, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// "zovodevado" covers "zovodevado" and "zovodevado::state", not "zovodevadox".
bool covers(std::string_view directive, std::string_view target) {
  // An empty directive target comes from a bare level such as "info", and it covers every target.
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Decodes each lead byte's length and checks its continuation bytes. It rejects overlong forms,
// values above U+10FFFF and surrogates; for example, C0 80 decodes to 0 with length 2, which is
// overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Off:
      return spdlog::level::off;
  }
  // Reached only by a value outside the enum.
  return spdlog::level::info;
}

struct LogState {
  std::mutex mu;
  bool installed = false;
  // Until install_logging runs, loggers take their level from this default filter.
  LogFilter filter = LogFilter::parse(DEFAULT_LOG_FILTER);
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LogState& state() {
  static LogState* s = new LogState();  // lives to the end of the process, for late log lines
  return *s;
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc));
  return sink;
}

std::shared_ptr<spdlog::logger> make_logger(LogState& s, std::string_view target) {
  if (!s.sink) s.sink = make_sink();
  auto l = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  l->set_level(to_spdlog(s.filter.level_for(target)));
  // Warn and error lines are flushed at once; less severe ones may wait in the sink's buffer.
  l->flush_on(spdlog::level::warn);
  return l;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view spec) {
  LogFilter f;
  std::size_t start = 0;
  // The test is <= so that the piece after the last comma, or an empty spec, is still visited;
  // start = size + 1 ends the loop. "info," yields "info" and an empty piece, which is skipped.
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view d = spec.substr(start, comma - start);
    start = comma + 1;
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front())) != 0) {
      d.remove_prefix(1);
    }
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back())) != 0) {
      d.remove_suffix(1);
    }
    if (d.empty()) continue;
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so a target named like a level can only be set with
      // "name=level".
      if (auto level = parse_level(d)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(d)) {
        f.directives_.push_back({std::string(d), LogLevel::Trace});
      }
      continue;  // anything else cannot be read: skipped
    }
    const std::string_view target = d.substr(0, eq);
    // Everything after the first '=' must be a level, so "a=info=x" is skipped.
    const auto level = parse_level(d.substr(eq + 1));
    if (!level || !valid_target(target)) continue;
    f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

LogFilter LogFilter::from_env_value(const char* value) {
  // A valid spec with no readable directive is kept as is, and it shows errors only.
  if (value == nullptr || !valid_utf8(value)) return parse(DEFAULT_LOG_FILTER);
  return parse(value);
}

LogLevel LogFilter::level_for(std::string_view target) const {
  // The longest matching target wins; among equals, the later directive.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // With "info,zovodevado=debug" and target "zovodevado::state", the empty directive matches
    // first (length 0), then "zovodevado" (length 10) replaces it, giving debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best == nullptr ? LogLevel::Error : best->level;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  const LogLevel min = level_for(target);
  // The comparison relies on the enum order Trace < Debug < Info < Warn < Error < Off. A line at
  // Off is never shown.
  return min != LogLevel::Off && level != LogLevel::Off && level >= min;
}

expected<void, std::string> install_logging(const LogFilter& filter) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  // A second call leaves the filter and the loggers untouched.
  if (s.installed) return unexpected(std::string("Unable to install global subscriber"));
  s.installed = true;
  s.filter = filter;
  // Loggers made before installation carry the default filter's level and are re-leveled here.
  for (auto& [target, l] : s.loggers)
    l->set_level(to_spdlog(filter.level_for(target)));
  // The default logger of the library, for code that logs without a target of its own.
  auto fallback = s.loggers.find(std::string_view("zovodevado"));
  if (fallback == s.loggers.end()) {
    fallback = s.loggers.emplace("zovodevado", make_logger(s, "zovodevado")).first;
  }
  spdlog::set_default_logger(fallback->second);
  return {};
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  // The std::less<> comparator lets find take a string_view without building a string.
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  auto l = make_logger(s, target);
  s.loggers.emplace(std::string(target), l);
  return l;
}

}  // namespace zovodevado::app
