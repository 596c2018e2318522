// The chat space used as a person uses it: the real program in a virtual X display, its account
// service the fake account program on 127.0.0.1, its home and XDG folders in a fresh temporary
// folder. Keys are typed into the window through the X test extension, the window is closed as
// its close button closes it, and the results are read where the person and the program leave
// them: the screen (screenshots and the text a select-all copies), the files in the data folder
// and the requests the account service received.
//
// Screenshots of every step are written to $ZV_E2E_SHOTS/<test name>/ when that variable names
// a folder, else into the test's temporary folder (removed afterwards).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/desktop_session.h"
#include "tests/support/test_support.h"

namespace zovodevado {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::Desk;
using testing::environment_with;

// Generous: the sanitizer build under Xvfb starts slowly on a busy machine.
constexpr auto kWindowDeadline = 120s;
constexpr auto kStepDeadline = 60s;
// How long one typed attempt may take to reach the service before it is typed again.
constexpr auto kAttemptDeadline = 15s;

constexpr const char* kEmail = "ana@example.com";

struct Recorded {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

std::vector<Recorded> read_record(const fs::path& file) {
  std::vector<Recorded> out;
  std::istringstream lines(testing::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object()) continue;  // a line still being written
    out.push_back({v.value("method", ""), v.value("target", ""), v.value("authorization", ""),
                   v.value("body", "")});
  }
  return out;
}

class ChatSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import",
                             "/usr/bin/xclip"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup)";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (const char* keep = std::getenv("ZV_E2E_SHOTS"); keep != nullptr && *keep != 0) {
      shots_ = fs::path(keep) / info->name();
    } else {
      shots_ = tmp_ / "shots";
    }
    fs::create_directories(shots_);
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    fs::create_directories(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all);

    display_.emplace(tmp_.path());
    ASSERT_FALSE(display_->name().empty()) << testing::read_file(tmp_ / "xvfb.err");
    desk_.emplace(display_->name(), tmp_ / "desk");

    record_ = tmp_ / "requests.jsonl";
    fake_.emplace(ChildOptions{.argv = {ZV_FAKE_ACCOUNT, "--record", record_.string(), "--hold"},
                               .env = environment_with({{"ASAN_OPTIONS", "detect_leaks=0"}}),
                               .out = tmp_ / "fake.out",
                               .err = tmp_ / "fake.err",
                               .stdin_pipe = true});
    ASSERT_TRUE(fake_->started());
    std::string port;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const std::string out = testing::read_file(tmp_ / "fake.out");
          if (!out.starts_with("PORT ") || out.find('\n') == std::string::npos) return false;
          port = out.substr(5, out.find('\n') - 5);
          return true;
        },
        20s))
        << testing::read_file(tmp_ / "fake.err");
    base_url_ = "http://127.0.0.1:" + port;
  }

  void TearDown() override {
    if (app_) {
      app_->stop();
      app_->wait(20s);
    }
    if (fake_) {
      fake_->stop();
      fake_->wait(20s);
    }
    for (const auto& path : shots_taken_)
      std::cout << "screenshot: " << path.string() << "\n";
  }

  fs::path data_dir() const { return home_ / ".local/share/zovodevado"; }

  std::vector<std::string> app_env() const {
    return environment_with({
        {"DISPLAY", display_->name()},
        {"WAYLAND_DISPLAY", ""},
        {"HOME", home_.string()},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
        {"XDG_STATE_HOME", (home_ / ".local/state").string()},
        {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
        {"ZOVODEVADO_DATA_DIR", ""},
        {"ZOVODEVADO_RUNTIME_DIR", ""},
        {"TOVIRA_API_BASE", base_url_},
        // Everything else the program could reach goes nowhere: loopback ports nobody serves.
        {"TOVIRA_MODEL_REGISTRATION_ENDPOINT", "https://127.0.0.1:9/register"},
        {"TOVIRA_MODEL_MANIFEST_ENDPOINT", "https://127.0.0.1:9/manifest"},
        {"ZOVODEVADO_NO_UPDATE_CHECK", "1"},
        {"LC_ALL", ""},
        {"LC_MESSAGES", ""},
        {"LANGUAGE", ""},
        {"LANG", "en_US.UTF-8"},
        {"NO_AT_BRIDGE", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"SPDLOG_LEVEL", "info"},
        // GTK and WebKit keep caches for the life of the process; only our own leaks matter.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    });
  }

  // Starts the program and waits for its window; `run` names its output files.
  void launch(const std::string& run) {
    app_log_ = tmp_ / (run + ".err");
    app_.emplace(ChildOptions{.argv = {ZV_BINARY},
                              .env = app_env(),
                              .out = tmp_ / (run + ".out"),
                              .err = app_log_});
    ASSERT_TRUE(app_->started());
    auto window = desk_->find_window("ZovodeVado", kWindowDeadline);
    ASSERT_TRUE(window) << testing::read_file(app_log_);
    window_ = *window;
    auto box = desk_->geometry(window_);
    ASSERT_TRUE(box);
    box_ = *box;
    ASSERT_TRUE(desk_->focus(window_));
  }

  // Closes the window as a person does and waits for the program to end on its own.
  void quit() {
    ASSERT_TRUE(desk_->close_window(window_));
    const auto status = app_->wait(60s);
    ASSERT_TRUE(status) << "the program did not end after its window was closed\n"
                        << testing::read_file(app_log_);
    EXPECT_EQ(*status, 0) << testing::read_file(app_log_);
    app_.reset();
  }

  void shot(const std::string& name) {
    const fs::path file = shots_ / (std::to_string(++shot_count_) + "-" + name + ".png");
    if (desk_->save_png(file)) shots_taken_.push_back(file);
  }

  // The page has drawn a screen: the window shows text (many colours from its anti-aliasing)
  // where a blank page shows a few.
  bool wait_page_drawn() {
    return testing::wait_until(
        [&] {
          auto picture = desk_->capture();
          return picture &&
                 picture->colours_in(box_.x, box_.y, box_.width, box_.height) > kDrawnColours;
        },
        kWindowDeadline);
  }

  std::vector<Recorded> requests(std::string_view method, std::string_view path) const {
    std::vector<Recorded> out;
    for (auto& r : read_record(record_)) {
      if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }
  bool wait_requests(std::string_view method, std::string_view path, std::size_t n,
                     std::chrono::milliseconds deadline) const {
    return testing::wait_until([&] { return requests(method, path).size() >= n; }, deadline);
  }

  // Types into the focused field until the service has seen the request it leads to: a key typed
  // before the page had put the focus there is lost, so the field is selected whole and typed
  // again (three times at most).
  bool type_until(const std::string& text, bool enter, std::string_view method,
                  std::string_view path) {
    const std::size_t before = requests(method, path).size();
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!desk_->key("ctrl+a") || !desk_->type(text)) return false;
      if (enter && !desk_->key("Return")) return false;
      if (wait_requests(method, path, before + 1, kAttemptDeadline)) return true;
    }
    return false;
  }

  // The text of the whole page as a select-all and copy takes it (the focus must be on the page,
  // not in a field).
  std::string page_text() {
    if (!desk_->key("ctrl+a") || !desk_->key("ctrl+c")) return {};
    std::string text;
    testing::wait_until(
        [&] {
          auto got = desk_->clipboard();
          if (got) text = *got;
          return got.has_value();
        },
        10s);
    return text;
  }

  static constexpr std::size_t kDrawnColours = 40;

  testing::TempDir tmp_;
  fs::path home_;
  fs::path shots_;
  fs::path record_;
  std::string base_url_;
  std::optional<testing::VirtualDisplay> display_;
  std::optional<Desk> desk_;
  std::optional<Child> fake_;
  std::optional<Child> app_;
  fs::path app_log_;
  std::string window_;
  Desk::Box box_;
  int shot_count_ = 0;
  std::vector<fs::path> shots_taken_;
};

TEST_F(ChatSession, SignsInWithACodeAndStaysSignedInAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(launch("first"));
  ASSERT_TRUE(wait_page_drawn()) << testing::read_file(app_log_);
  shot("gate");

  // The gate puts the focus in the e-mail field; the code step puts it in the code field, and
  // the sixth digit signs in without a press.
  ASSERT_TRUE(type_until(kEmail, true, "POST", "/v1/auth/email/start"))
      << testing::read_file(app_log_);
  EXPECT_EQ(nlohmann::json::parse(requests("POST", "/v1/auth/email/start").at(0).body),
            nlohmann::json({{"email", kEmail}}));
  shot("code-step");
  ASSERT_TRUE(type_until("123 456", false, "POST", "/v1/auth/email/verify"))
      << testing::read_file(app_log_);
  const auto verify = nlohmann::json::parse(requests("POST", "/v1/auth/email/verify").at(0).body);
  EXPECT_EQ(verify.value("email", ""), kEmail);
  EXPECT_EQ(verify.value("code", ""), "123456");

  // Signed in: the device key is registered and the sign-in is kept in the private secrets file.
  ASSERT_TRUE(wait_requests("PATCH", "/v1/devices/dev-e2e", 1, kStepDeadline));
  EXPECT_FALSE(requests("PATCH", "/v1/devices/dev-e2e").at(0).authorization.empty());
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(data_dir() / "secrets.json"); },
                                  kStepDeadline));
  EXPECT_EQ(testing::file_mode(data_dir() / "secrets.json"), 0600u);
  EXPECT_NE(testing::read_file(data_dir() / "secrets.json").find("credentials"),
            std::string::npos);

  // The application replaced the gate: the account's address shows in the sidebar.
  std::string text;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        text = page_text();
        return text.find(kEmail) != std::string::npos;
      },
      kStepDeadline))
      << text;
  shot("signed-in");
  EXPECT_EQ(text.find("Check your email"), std::string::npos) << text;

  ASSERT_NO_FATAL_FAILURE(quit());

  // Started again, the kept sign-in goes straight into the application: the profile is asked
  // for, no code is sent, and the gate never shows.
  const std::size_t starts = requests("POST", "/v1/auth/email/start").size();
  ASSERT_NO_FATAL_FAILURE(launch("second"));
  ASSERT_TRUE(wait_requests("GET", "/v1/me", 1, kWindowDeadline)) << testing::read_file(app_log_);
  EXPECT_EQ(requests("GET", "/v1/me").back().authorization, "Bearer a1");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        text = page_text();
        return text.find(kEmail) != std::string::npos;
      },
      kStepDeadline))
      << text;
  shot("restarted");
  EXPECT_EQ(text.find("Send my code"), std::string::npos) << text;
  EXPECT_EQ(requests("POST", "/v1/auth/email/start").size(), starts);
  ASSERT_NO_FATAL_FAILURE(quit());
}

}  // namespace
}  // namespace zovodevado
