/*
 * Pins down the shell's page policy: window sizing from the primary monitor, recognising the app
 * origin and its path, deciding each navigation, accepting page messages by origin and launch key,
 * parsing the bridge message shape, the command grant list, the injected scripts, and turning
 * dropped-file URI lists into paths. Most tests are case tables run under SCOPED_TRACE, so a
 * failure names its input. DropTracker is the one stateful piece. A drag's data and its drop may
 * arrive in either order, and paths are handed on only once both have come for the same drag id.
 */
#include "app/shell/page_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace zovodevado::shell {
namespace {

// From the table, 1920x1080 at scale 1 and 3840x2160 at scale 2 give the same result. Monitors at
// or below 640x440, such as 0x0 and 200x100, all get 640x440. A scale of 0 or no monitor gives the
// same answer as a large monitor.
TEST(WindowSize, FollowsThePrimaryMonitor) {
  struct Case {
    std::optional<MonitorSize> monitor;
    WindowSize want;
  };
  const Case cases[] = {
      {MonitorSize{1920, 1080, 1}, {1180, 780, 860, 560}},
      {MonitorSize{1280, 720, 1}, {1180, 580, 860, 560}},
      {MonitorSize{1024, 600, 1}, {962, 460, 860, 460}},
      {MonitorSize{3840, 2160, 2}, {1180, 780, 860, 560}},
      {MonitorSize{800, 500, 1}, {752, 440, 752, 440}},
      {MonitorSize{0, 0, 1}, {640, 440, 640, 440}},
      {MonitorSize{200, 100, 1}, {640, 440, 640, 440}},
      {MonitorSize{1920, 1080, 0}, {1180, 780, 860, 560}},  // a scale of 0 is no monitor
      {std::nullopt, {1180, 780, 860, 560}},
  };
  for (const auto& c : cases) {
    // Labels each case by monitor size, or "none" when no monitor is given, so a failing row can
    // be found.
    SCOPED_TRACE(c.monitor
                     ? std::to_string(c.monitor->width) + "x" + std::to_string(c.monitor->height)
                     : std::string("none"));
    EXPECT_EQ(window_size_for(c.monitor), c.want);
  }
}

// The host must be exactly localhost. A longer host such as localhost.evil.example, or an explicit
// port, is rejected. A bare host, or one followed by a path, a query or a fragment, is accepted.
TEST(Origin, OnlyTheAppSchemeAndHost) {
  EXPECT_TRUE(is_app_origin("zovodevado://localhost"));
  EXPECT_TRUE(is_app_origin("zovodevado://localhost/index.html"));
  EXPECT_TRUE(is_app_origin("zovodevado://localhost?x"));
  EXPECT_TRUE(is_app_origin("zovodevado://localhost#top"));
  EXPECT_FALSE(is_app_origin("zovodevado://localhost.evil.example/"));
  EXPECT_FALSE(is_app_origin("zovodevado://localhost:8080/"));
  EXPECT_FALSE(is_app_origin("zovodevado://other/index.html"));
  EXPECT_FALSE(is_app_origin("http://localhost/index.html"));
  EXPECT_FALSE(is_app_origin("about:blank"));
  EXPECT_FALSE(is_app_origin(""));

  // app_uri_path gives "/" for a bare origin, drops the query and fragment, keeps a trailing
  // slash, and leaves percent escapes such as %2E undecoded.
  EXPECT_EQ(app_uri_path("zovodevado://localhost"), "/");
  EXPECT_EQ(app_uri_path("zovodevado://localhost/icons/send%2Esvg?v=1#x"), "/icons/send%2Esvg");
  EXPECT_EQ(app_uri_path("zovodevado://localhost/a/"), "/a/");
}

TEST(Navigation, StaysOnTheAppOrigin) {
  using V = NavigationVerdict;
  // The request fields are uri, new_window and user_gesture, in that order, as the trace below
  // reads them.
  struct Case {
    NavigationRequest request;
    V want;
  };
  // Same window: the app origin and about:blank or about:srcdoc load in place. http and https,
  // matched without regard to case, go to the browser only when the user made a gesture. Every
  // other scheme and host is denied. In a new window nothing loads in place, and only a
  // gesture-backed http or https link goes to the browser.
  const Case cases[] = {
      {{"zovodevado://localhost/index.html", false, false}, V::Allow},
      {{"zovodevado://localhost/frame.html", false, true}, V::Allow},
      {{"about:blank", false, false}, V::Allow},
      {{"about:srcdoc", false, false}, V::Allow},
      {{"https://example.com/", false, true}, V::OpenInBrowser},
      {{"HTTP://example.com/", false, true}, V::OpenInBrowser},
      // A script that moves the page away is refused, and nothing is opened.
      {{"https://example.com/", false, false}, V::Deny},
      {{"http://127.0.0.1:9/", false, false}, V::Deny},
      {{"file:///etc/passwd", false, true}, V::Deny},
      {{"javascript:alert(1)", false, true}, V::Deny},
      {{"zovodevado://other/", false, true}, V::Deny},
      {{"data:text/html,hi", false, true}, V::Deny},
      // New windows never open; a link the user asked to open in one goes to the browser.
      {{"zovodevado://localhost/index.html", true, true}, V::Deny},
      {{"https://example.com/", true, true}, V::OpenInBrowser},
      {{"https://example.com/", true, false}, V::Deny},
      {{"mailto:a@example.com", true, true}, V::Deny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request.uri) + (c.request.new_window ? " new" : "") +
                 (c.request.user_gesture ? " gesture" : ""));
    EXPECT_EQ(decide_navigation(c.request), c.want);
  }
}

TEST(PageMessages, OnlyTheAppPageWithThisLaunchsKey) {
  // Keys are 64 lowercase hex characters, and two calls give different keys.
  const std::string key = new_launch_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(new_launch_key(), key);

  const std::string page = "zovodevado://localhost/index.html";
  // A message is accepted only from the app origin and only when its key exactly matches the
  // launch key.
  EXPECT_TRUE(accept_page_message(page, key, key));
  EXPECT_FALSE(accept_page_message(page, "", key));
  // A one-character-shorter key is refused, so a prefix match is not enough.
  EXPECT_FALSE(accept_page_message(page, key.substr(1), key));
  std::string flipped = key;
  // Changes only the last character to another hex digit, so only a full-length comparison refuses
  // it.
  flipped[63] = flipped[63] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(accept_page_message(page, flipped, key));
  // Two empty keys are refused even though they are equal.
  EXPECT_FALSE(accept_page_message(page, "", ""));
  for (const char* other : {"http://127.0.0.1:9/", "about:blank", "zovodevado://other/",
                            "zovodevado://localhost.evil/", ""}) {
    EXPECT_FALSE(accept_page_message(other, key, key)) << other;
  }
}

TEST(PageMessages, ParseTheBridgeShape) {
  // args is a JSON string whose text is handed on undecoded; bytes is a plain boolean flag.
  auto m = parse_page_message(R"({"key":"k","cmd":"app_info","args":"{\"a\":1}","bytes":false})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->key, "k");
  EXPECT_EQ(m->cmd, "app_info");
  EXPECT_EQ(m->args, R"({"a":1})");
  EXPECT_FALSE(m->bytes);

  auto bytes = parse_page_message(R"({"key":"k","cmd":"x","args":null,"bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->bytes);

  // A missing args member becomes the text "{}", while an explicit null is still accepted.
  auto no_args = parse_page_message(R"({"key":"k","cmd":"x"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, "{}");

  // key and cmd must both be present and both be strings. Non-object or truncated input yields no
  // message.
  for (const char* bad : {"", "[]", "null", R"({"cmd":"x"})", R"({"key":"k"})",
                          R"({"key":1,"cmd":"x"})", R"({"key":"k","cmd":["x"]})", "{"}) {
    EXPECT_FALSE(parse_page_message(bad)) << bad;
  }
}

TEST(Grant, TheNineCoreDefaultSetsForMainAndUiOnly) {
  const auto grant = command_grant();
  // The 92 keys are sorted and unique, and the per-module counts below add to 92
  // (8+4+5+22+8+1+12+4+28).
  EXPECT_EQ(grant.size(), 92u);
  EXPECT_TRUE(std::is_sorted(grant.begin(), grant.end()));
  EXPECT_EQ(std::set<std::string_view>(grant.begin(), grant.end()).size(), grant.size());
  std::map<std::string, int> per_module;
  for (auto key : grant) {
    ASSERT_TRUE(key.starts_with(BUILTIN_PREFIX)) << key;
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << key;
    // Offset 7 skips the seven-character "plugin:" that every granted key begins with; the text up
    // to the bar is the module name.
    per_module[std::string(key.substr(7, bar - 7))] += 1;
  }
  const std::map<std::string, int> want = {{"app", 8},   {"event", 4},   {"image", 5},
                                           {"menu", 22}, {"path", 8},    {"resources", 1},
                                           {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_module, want);

  // Granted only for window label main and web view label ui, compared with case. A command off
  // the list is refused, as is one with a trailing space.
  EXPECT_TRUE(is_granted("plugin:event|listen", "main", "ui"));
  EXPECT_TRUE(is_granted("plugin:event|unlisten", "main", "ui"));
  EXPECT_FALSE(is_granted("plugin:event|listen", "main", "other"));
  EXPECT_FALSE(is_granted("plugin:event|listen", "second", "ui"));
  EXPECT_FALSE(is_granted("plugin:event|listen", "Main", "UI"));
  for (const char* refused :
       {"plugin:dialog|open", "plugin:dialog|message", "plugin:opener|open_url",
        "plugin:window|close", "plugin:webview|create_webview", "app_info",
        "plugin:event|listen "}) {
    EXPECT_FALSE(is_granted(refused, "main", "ui")) << refused;
  }
  // The refusal text is the command name followed by " not allowed".
  EXPECT_EQ(not_allowed_text("plugin:dialog|open"), "plugin:dialog|open not allowed");
}

TEST(Scripts, LanguageSelfTestBridgeAndEvents) {
  EXPECT_EQ(language_script(base::UiLanguage::Spanish), "window.__TOVIRA_LANG__ = 'es';");
  EXPECT_EQ(language_script(base::UiLanguage::English), "window.__TOVIRA_LANG__ = 'en';");
  // With no language there is no script to inject.
  EXPECT_FALSE(language_script(std::nullopt));

  // The self-test name must be present and not blank. The second argument is a scale.
  EXPECT_FALSE(self_test_script(nullptr, nullptr));
  EXPECT_FALSE(self_test_script("", "2"));
  EXPECT_FALSE(self_test_script(" \t", nullptr));
  EXPECT_EQ(self_test_script("main", nullptr), "window.__TOVIRA_E2E__ = \"main\";");
  // The name is written in double quotes with the double quote backslash-escaped. A single quote
  // and </script> are left as they are, and a junk scale is dropped.
  EXPECT_EQ(self_test_script("a'\"</script>", "junk"),
            "window.__TOVIRA_E2E__ = \"a'\\\"</script>\";");
  // A scale of "2" is written as 2.000000. A negative scale leaves the scale assignment out.
  EXPECT_EQ(self_test_script("hwlive", "2"),
            "window.__TOVIRA_E2E__ = \"hwlive\"; window.__TOVIRA_E2E_SCALE__ = 2.000000;");
  EXPECT_EQ(self_test_script("hwlive", "-1"), "window.__TOVIRA_E2E__ = \"hwlive\";");

  const std::string key(64, 'c');
  const std::string bridge = bridge_script(key);
  // The key is embedded in single quotes. The page-side checks on protocol and top-level window
  // must appear in the script text.
  EXPECT_NE(bridge.find("var KEY = '" + key + "';"), std::string::npos);
  EXPECT_EQ(bridge.find('@'), std::string::npos);
  EXPECT_NE(bridge.find("location.protocol !== 'zovodevado:'"), std::string::npos);
  EXPECT_NE(bridge.find("window.top !== window"), std::string::npos);

  // The event name is written as a double-quoted string and the payload is inserted as raw JSON.
  // The guard makes the call do nothing on a page that has not defined __ZOVODEVADO_EMIT__.
  EXPECT_EQ(event_script("chat-stream", R"({"a":1})"),
            R"(window.__ZOVODEVADO_EMIT__ && window.__ZOVODEVADO_EMIT__("chat-stream", {"a":1});)");
  // Quotes in the name are escaped, so the injected text stays inside the string literal.
  EXPECT_EQ(
      event_script("x\");alert(1);(\"", "null"),
      R"(window.__ZOVODEVADO_EMIT__ && window.__ZOVODEVADO_EMIT__("x\");alert(1);(\"", null);)");
}

TEST(DroppedFiles, UriListToPaths) {
  // Lines may end in CRLF, and percent escapes such as %20 are decoded.
  EXPECT_EQ(paths_from_uri_list("file:///home/a/b.txt\r\nfile:///tmp/with%20space.pdf\r\n"),
            (std::vector<std::string>{"/home/a/b.txt", "/tmp/with space.pdf"}));
  // Comment lines and non-file schemes are skipped. The host must be empty or localhost. An entry
  // whose escapes decode to a NUL byte is dropped, leaving /etc/x and /c.
  EXPECT_EQ(paths_from_uri_list("# comment\nhttps://example.com/x\nfile://localhost/etc/x\n"
                                "file://otherhost/etc/y\nfile:///a%00b\nfile:///c"),
            (std::vector<std::string>{"/etc/x", "/c"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

// data_received and dropped each return the paths only when the other half for the same drag id
// has already come, and each drag hands its paths on at most once.
TEST(DroppedFiles, OnlyADropHandsThePathsOn) {
  const std::vector<std::string> two = {"/a", "/b"};
  {
    // Data while moving over, then the drop.
    DropTracker t;
    EXPECT_FALSE(t.data_received(1, two));
    EXPECT_EQ(t.dropped(1), two);
    // A second drop for the same id returns nothing.
    EXPECT_FALSE(t.dropped(1));  // handed on once
  }
  {
    // The drop first, the data after it.
    DropTracker t;
    EXPECT_FALSE(t.dropped(2));
    EXPECT_EQ(t.data_received(2, two), two);
    // Data repeated after the hand-off for drag 2 is not handed on again.
    EXPECT_FALSE(t.data_received(2, two));
  }
  {
    // Dragged over and left: nothing; a later drag's drop does not take the old data.
    DropTracker t;
    EXPECT_FALSE(t.data_received(3, two));
    // The drop for drag 4 does not take drag 3's unused data.
    EXPECT_FALSE(t.dropped(4));
    EXPECT_EQ(t.data_received(4, {"/c"}), (std::vector<std::string>{"/c"}));
  }
  {
    // A drop whose data never came does not leak into the next drag's motion.
    DropTracker t;
    EXPECT_FALSE(t.dropped(5));
    // The pending drop from drag 5 does not match data for drag 6, so that data waits for drag 6's
    // own drop.
    EXPECT_FALSE(t.data_received(6, two));
    EXPECT_EQ(t.dropped(6), two);
  }
}

}  // namespace
}  // namespace zovodevado::shell
