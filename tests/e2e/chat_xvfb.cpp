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
      shots_kept_ = true;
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
    if (shots_kept_) {
      for (const auto& path : shots_taken_)
        std::cout << "screenshot: " << path.string() << "\n";
    }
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
    ASSERT_FALSE(app_->ended()) << "the program ended by itself\n" << testing::read_file(app_log_);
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

  // The page has drawn a screen: the window shows text. Until the native side answers, every
  // screen of the page is hidden and only its light background shows.
  bool wait_page_drawn() {
    return testing::wait_until(
        [&] {
          auto picture = desk_->capture();
          return picture && picture->dark_in(box_.x, box_.y, box_.width, box_.height) > kTextPixels;
        },
        kWindowDeadline);
  }

  // Waits until the window shows something else than `before` and holds still for one more
  // look (a caret blinking may take a few looks); answers the settled picture.
  std::optional<testing::Picture> settle(const testing::Picture& before) {
    std::optional<testing::Picture> last;
    std::optional<testing::Picture> settled;
    testing::wait_until(
        [&] {
          auto now = desk_->capture();
          if (!now) return false;
          const bool moved = !now->same_in(before, box_.x, box_.y, box_.width, box_.height);
          const bool still =
              last && now->same_in(*last, box_.x, box_.y, box_.width, box_.height);
          last = std::move(now);
          if (moved && still) settled = last;
          return settled.has_value();
        },
        kStepDeadline);
    return settled;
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

  // The sign-in as a person does it: the gate puts the focus in the e-mail field, the code step
  // puts it in the code field, and the sixth digit signs in without a press.
  void sign_in() {
    ASSERT_TRUE(wait_page_drawn()) << testing::read_file(app_log_);
    shot("gate");
    auto gate = desk_->capture();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(type_until(kEmail, true, "POST", "/v1/auth/email/start"))
        << testing::read_file(app_log_);
    EXPECT_EQ(nlohmann::json::parse(requests("POST", "/v1/auth/email/start").at(0).body),
              nlohmann::json({{"email", kEmail}}));
    ASSERT_TRUE(settle(*gate)) << "the code step never showed";
    shot("code-step");
    ASSERT_TRUE(type_until("123 456", false, "POST", "/v1/auth/email/verify"))
        << testing::read_file(app_log_);
    const auto verify =
        nlohmann::json::parse(requests("POST", "/v1/auth/email/verify").at(0).body);
    EXPECT_EQ(verify.value("email", ""), kEmail);
    EXPECT_EQ(verify.value("code", ""), "123456");
    ASSERT_TRUE(wait_requests("PATCH", "/v1/devices/dev-e2e", 1, kStepDeadline));
    ASSERT_TRUE(wait_page_text(kEmail)) << last_text_;
    shot("signed-in");
  }

  // Waits until the page's text holds `needle`; the text is kept in last_text_.
  bool wait_page_text(std::string_view needle) {
    return testing::wait_until(
        [&] {
          last_text_ = page_text();
          return last_text_.find(needle) != std::string::npos;
        },
        kStepDeadline);
  }

  // Waits for a line the fake account program printed.
  bool wait_fake_says(const std::string& line) {
    return testing::wait_until(
        [&] {
          return testing::read_file(tmp_ / "fake.out").find(line + "\n") != std::string::npos;
        },
        kStepDeadline);
  }

  static constexpr std::size_t kTextPixels = 300;

  testing::TempDir tmp_;
  fs::path home_;
  fs::path shots_;
  bool shots_kept_ = false;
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
  std::string last_text_;
};

TEST_F(ChatSession, SignsInWithACodeAndStaysSignedInAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(launch("first"));
  ASSERT_NO_FATAL_FAILURE(sign_in());

  // Signed in: the device key was registered with the new token, the sign-in is kept in the
  // private secrets file, and the application replaced the gate.
  EXPECT_EQ(requests("PATCH", "/v1/devices/dev-e2e").at(0).authorization, "Bearer a1");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(data_dir() / "secrets.json"); },
                                  kStepDeadline));
  EXPECT_EQ(testing::file_mode(data_dir() / "secrets.json"), 0600u);
  EXPECT_NE(testing::read_file(data_dir() / "secrets.json").find("credentials"),
            std::string::npos);
  EXPECT_EQ(last_text_.find("Check your email"), std::string::npos) << last_text_;

  ASSERT_NO_FATAL_FAILURE(quit());

  // Started again, the kept sign-in goes straight into the application: the profile is asked
  // for with the kept token, no code is sent, and the gate never shows.
  const std::size_t starts = requests("POST", "/v1/auth/email/start").size();
  ASSERT_NO_FATAL_FAILURE(launch("second"));
  ASSERT_TRUE(wait_requests("GET", "/v1/me", 1, kWindowDeadline)) << testing::read_file(app_log_);
  EXPECT_EQ(requests("GET", "/v1/me").back().authorization, "Bearer a1");
  ASSERT_TRUE(wait_page_text(kEmail)) << last_text_;
  shot("restarted");
  EXPECT_EQ(last_text_.find("Send my code"), std::string::npos) << last_text_;
  EXPECT_EQ(requests("POST", "/v1/auth/email/start").size(), starts);
  ASSERT_NO_FATAL_FAILURE(quit());
}

// Off until the page draws the model status, the Settings dialog with its cloud switch and the
// cloud agreement, and has its keyboard shortcuts: before that the page keeps Send disabled
// ("Tovira Lite is getting ready…") and offers no way to let the cloud answer.
TEST_F(ChatSession, DISABLED_CloudReplyStreamsInAndIsThereAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(launch("first"));
  ASSERT_NO_FATAL_FAILURE(sign_in());

  // Settings (Ctrl+K puts the focus in the search field; the next stop with no conversation
  // listed is the Settings button). The modal dialog starts on its first button (Sign out); the
  // next stop is the cloud switch. Turning it on asks the agreement first, whose dialog starts
  // on its agree button.
  ASSERT_TRUE(desk_->key("ctrl+k"));
  ASSERT_TRUE(desk_->key("Tab"));
  ASSERT_TRUE(desk_->key("Return"));
  ASSERT_TRUE(wait_page_text("Answer in Velka with Tovira cloud")) << last_text_;
  shot("settings");
  ASSERT_TRUE(desk_->key("Tab"));
  ASSERT_TRUE(desk_->key("space"));
  ASSERT_TRUE(wait_page_text("Agree and continue")) << last_text_;
  shot("agreement");
  ASSERT_TRUE(desk_->key("Return"));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto settings = nlohmann::json::parse(
            testing::read_file(data_dir() / "app-settings.json"), nullptr, false);
        return settings.is_object() && settings.value("cloudChat", false) &&
               settings.value("cloudConsent", false);
      },
      kStepDeadline))
      << testing::read_file(data_dir() / "app-settings.json");
  EXPECT_TRUE(wait_requests("GET", "/v1/agents/models", 1, kStepDeadline));
  shot("cloud-on");
  ASSERT_TRUE(desk_->key("Escape"));

  // A new conversation takes the focus into the message box; Enter sends.
  const std::string question = "What is the capital of France?";
  auto before_new = desk_->capture();
  ASSERT_TRUE(before_new);
  ASSERT_TRUE(desk_->key("ctrl+n"));
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_file(data_dir() / "conversations.json").find("\"id\"") !=
                   std::string::npos; },
      kStepDeadline));
  ASSERT_TRUE(settle(*before_new)) << "the new conversation never showed";
  // Typed once: a second Enter would send a second message.
  ASSERT_TRUE(desk_->type(question));
  ASSERT_TRUE(desk_->key("Return"));
  ASSERT_TRUE(wait_requests("POST", "/v1/agents/chat", 1, kStepDeadline))
      << testing::read_file(app_log_);
  const Recorded chat = requests("POST", "/v1/agents/chat").at(0);
  EXPECT_EQ(chat.authorization, "Bearer a1");
  const auto body = nlohmann::json::parse(chat.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << chat.body;
  EXPECT_EQ(body.value("model", ""), "deepseek-ai/DeepSeek-V4-Flash-0731");
  EXPECT_EQ(body.value("stream", false), true);
  ASSERT_TRUE(body.contains("messages") && body["messages"].is_array() &&
              !body["messages"].empty());
  EXPECT_EQ(body["messages"].back().value("role", ""), "user");
  EXPECT_EQ(body["messages"].back().value("content", ""), question);

  // Half-way: the first pieces show, the rest has not come.
  ASSERT_TRUE(wait_fake_says("HELD chat 1"));
  ASSERT_TRUE(desk_->key("shift+Tab"));  // out of the message box, so select-all takes the page
  ASSERT_TRUE(wait_page_text("Paris is the capital of France.")) << last_text_;
  shot("half-answer");
  EXPECT_EQ(last_text_.find("two million people"), std::string::npos) << last_text_;
  ASSERT_TRUE(fake_->send_line("release"));
  const std::string answer =
      "Paris is the capital of France. It sits on the Seine and has about two million people.";
  ASSERT_TRUE(wait_page_text("two million people.")) << last_text_;
  shot("whole-answer");

  // The conversation is saved with both messages.
  auto stored = [&] {
    return nlohmann::json::parse(testing::read_file(data_dir() / "conversations.json"), nullptr,
                                 false);
  };
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto c = stored();
        if (!c.is_array() || c.size() != 1 || !c[0].contains("messages")) return false;
        const auto& m = c[0]["messages"];
        return m.is_array() && m.size() == 2 && m[1].value("content", "") == answer;
      },
      kStepDeadline))
      << testing::read_file(data_dir() / "conversations.json");
  EXPECT_EQ(stored()[0]["messages"][0].value("content", ""), question);
  EXPECT_EQ(stored()[0]["messages"][1].value("role", ""), "assistant");
  ASSERT_NO_FATAL_FAILURE(quit());

  // Started again: the conversation is listed with its answer, and nothing was asked again.
  ASSERT_NO_FATAL_FAILURE(launch("second"));
  ASSERT_TRUE(wait_requests("GET", "/v1/me", 1, kWindowDeadline)) << testing::read_file(app_log_);
  ASSERT_TRUE(wait_page_text("Paris is the capital of France.")) << last_text_;
  shot("restarted");
  EXPECT_EQ(requests("POST", "/v1/agents/chat").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(quit());
}

}  // namespace
}  // namespace zovodevado
