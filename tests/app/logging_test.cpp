/*
 * Tests LogFilter, which turns a comma-separated directive string into a level per target, and
 * install_logging, which sets up the process-wide loggers. Each Directives row parses one spec and
 * asks level_for about one target. The environment test covers an unset value and a value that is
 * not valid UTF-8. The install test runs in a child process because installation changes
 * process-wide state and succeeds only once, so the second attempt must fail.
 */
#include "app/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "tests/support/test_support.h"

namespace zovodevado::app {
namespace {

// Rules the rows show: "target=level" covers a target equal to it or one that continues with "::".
// The longest matching target wins whatever the order (rows 8 and 9). A bare level sets the
// fallback, and if there is none, uncovered targets get Error. Between equal directives the later
// one wins. For example, "zovodevado=debug" does not cover "zovodevadox" because no "::" follows
// the prefix, so that row falls back to info.
TEST(LogFilter, Directives) {
  struct Case {
    const char* spec;
    const char* target;
    LogLevel level;
  };
  const Case cases[] = {
      {"info,zovodevado=info", "zovodevado::state", LogLevel::Info},
      {"info,zovodevado=info", "hyper::client", LogLevel::Info},
      {"warn", "zovodevado::commands", LogLevel::Warn},
      {"info,zovodevado=debug", "zovodevado::state", LogLevel::Debug},
      {"info,zovodevado=debug", "zovodevado", LogLevel::Debug},
      {"info,zovodevado=debug", "zovodevado_core::llama", LogLevel::Info},  // not below it
      {"info,zovodevado=debug", "zovodevadox", LogLevel::Info},
      {"zovodevado=debug,zovodevado::state=error", "zovodevado::state::x", LogLevel::Error},
      {"zovodevado::state=error,zovodevado=debug", "zovodevado::state", LogLevel::Error},
      {"zovodevado=debug", "other", LogLevel::Error},  // nothing covers it: errors only
      {"info,zovodevado=loud", "zovodevado::state", LogLevel::Info},     // bad level: skipped
      {"info,=debug,[x]=trace,a b=info", "a", LogLevel::Info},           // bad targets: skipped
      {" WARN , zovodevado = DEBUG ", "zovodevado::x", LogLevel::Warn},  // " DEBUG" after '='
      {"TRACE", "x", LogLevel::Trace},
      {"zovodevado", "zovodevado::state", LogLevel::Trace},  // a bare target enables everything
      {"off,zovodevado=error", "zovodevado::x", LogLevel::Error},
      {"off", "zovodevado::x", LogLevel::Off},
      {"", "zovodevado::x", LogLevel::Error},
      {",,,", "zovodevado::x", LogLevel::Error},
      {"debug,info", "x", LogLevel::Info},  // the later of two equal directives
  };
  for (const auto& c : cases) {
    // Labels any failure with its spec and target so the failing row can be found in the table.
    SCOPED_TRACE(::testing::Message() << "'" << c.spec << "' for " << c.target);
    EXPECT_EQ(LogFilter::parse(c.spec).level_for(c.target), c.level);
  }
}

TEST(LogFilter, EnvironmentValue) {
  // A null value means the variable is unset, which gives Info for every target: Info is enabled
  // and Debug is not.
  EXPECT_EQ(LogFilter::from_env_value(nullptr).level_for("zovodevado::x"), LogLevel::Info);
  EXPECT_TRUE(LogFilter::from_env_value(nullptr).enabled("zovodevado::x", LogLevel::Info));
  EXPECT_FALSE(LogFilter::from_env_value(nullptr).enabled("zovodevado::x", LogLevel::Debug));
  // Not valid UTF-8: the default, not what the bytes say.
  EXPECT_EQ(LogFilter::from_env_value("trace,\xff").level_for("x"), LogLevel::Info);
  // Every piece must be valid for the spec to be used. Any invalid byte sequence drops the whole
  // value back to the default.
  EXPECT_EQ(LogFilter::from_env_value("trace,\xc0\xaf").level_for("x"), LogLevel::Info);
  // This value is valid UTF-8, so it is parsed, and the bare trace directive sets the fallback
  // that x gets.
  EXPECT_EQ(LogFilter::from_env_value("trace,caf\xc3\xa9=warn").level_for("x"), LogLevel::Trace);
  // "off" sits above every level, so even Error is disabled.
  EXPECT_FALSE(LogFilter::parse("off").enabled("x", LogLevel::Error));
}

TEST(Logging, InstallsOnceAndSetsTargetLevels) {
  // Process-wide state: checked in a child.
  const int status = zovodevado::testing::run_in_child([] {
    // Before any install, a logger made through logger() passes info and rejects debug, which
    // matches the Info default.
    auto early = logger("zovodevado::early");
    if (!early->should_log(spdlog::level::info) || early->should_log(spdlog::level::debug)) {
      return 10;
    }
    // Each distinct return code identifies the check that failed when the child exits non-zero.
    if (!install_logging(LogFilter::parse("warn,zovodevado::early=trace"))) return 11;
    // Installing re-levels loggers that already exist: the early target now gets trace from its
    // own directive.
    if (!early->should_log(spdlog::level::trace)) return 12;  // loggers made before follow
    // A target with no directive of its own takes the warn fallback, so info is rejected and warn
    // passes.
    auto later = logger("zovodevado::later");
    if (later->should_log(spdlog::level::info) || !later->should_log(spdlog::level::warn)) {
      return 13;
    }
    // logger() hands back the same instance for a name it has already made, so the pointers
    // compare equal.
    if (logger("zovodevado::later") != later) return 14;
    // A second install is refused, and the exact error text is part of what is checked.
    auto again = install_logging(LogFilter::parse("info"));
    if (again || again.error() != "Unable to install global subscriber") return 15;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zovodevado::app
