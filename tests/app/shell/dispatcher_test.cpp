/*
 * Tests the shell's command table and the Dispatcher that serves page requests from it. The table
 * is checked against SURFACE, a command list written out separately and parsed into Expected rows.
 * The Dispatcher is built on a TaskQueue that collects posted tasks and runs them on the test
 * thread, so async replies can be seen after dispatch returns. The fixture marks both
 * shared-object groups as managed, and its call helper drains the queue and insists on exactly one
 * answer. The tests pin the order of checks: shared state, then arguments in declared order, then
 * the "ui" caller guard, then the handler or the fixed not-available failure.
 */
#include "app/shell/dispatcher.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/command_table.h"

namespace zovodevado::shell {
namespace {

// The page's command surface, written out independently of the table: name, mode, then each
// argument as key:kind in declared order ("?" marks an optional argument).
const char* const SURFACE[] = {
    "agent_answer_permission async id:text requestId:text choice:text",
    "agent_ask_allowlist sync",
    "agent_ask_before_running sync",
    "agent_ask_revoke sync project:text key:text",
    "agent_attach_clear sync",
    "agent_attach_dropped async",
    "agent_attach_pick async title:text",
    "agent_attach_remove sync id:text",
    "agent_availability async",
    "agent_cancel async id:text",
    "agent_compact async id:text",
    "agent_e2e_replay sync sessionId:text events:values",
    "agent_engine sync",
    "agent_file_reveal async path:text",
    "agent_mark_onboarded sync",
    "agent_models async id:text",
    "agent_permission async id:text requestId:text option:text?",
    "agent_persona sync",
    "agent_prompt async id:text text:text ostra:flag attachments:texts?",
    "agent_remote_control sync",
    "agent_session_leave sync",
    "agent_session_new async",
    "agent_session_open async id:text",
    "agent_session_rename async id:text name:text",
    "agent_sessions_list async",
    "agent_set_ask_before_running async on:flag sessionId:text?",
    "agent_set_model async id:text modelId:text",
    "agent_set_name async name:text",
    "agent_set_remote_control sync on:flag",
    "agent_start async",
    "agent_stop async",
    "agent_supported_commands async id:text",
    "agent_workspace async",
    "agent_workspace_choose async title:text",
    "app_info sync",
    "auth_sign_out async",
    "auth_start async email:text",
    "auth_status async",
    "auth_verify async email:text code:text",
    "chat_send async conversationId:text text:text lang:text? attachments:texts?",
    "chat_stop sync",
    "chatgpt_account async",
    "chatgpt_open_page sync",
    "chatgpt_sign_in_cancel async",
    "chatgpt_sign_in_start async",
    "chatgpt_sign_out async",
    "computers_list async",
    "conv_create sync category:text?",
    "conv_delete sync id:text",
    "conv_get sync id:text",
    "conv_list sync",
    "conv_pin sync id:text pinned:flag",
    "conv_rename sync id:text title:text",
    "conv_set_category sync id:text category:text",
    "credentials_notice sync",
    "dictation_available async",
    "dictation_cancel sync session:u64?",
    "dictation_done sync",
    "dictation_finish sync session:u64?",
    "dictation_start sync locale:text? session:u64?",
    "e2e_report async step:text ok:flag detail:text done:flag",
    "hardware_acknowledge sync",
    "hardware_gate async modelId:text?",
    "hardware_scan async refresh:flag?",
    "hf_discover async",
    "image_accept_license sync",
    "image_data sync file:text",
    "image_export sync file:text",
    "image_install async",
    "image_install_cancel sync",
    "image_is_request sync text:text",
    "image_open_license sync",
    "image_remove async",
    "image_status async lang:text? context:text?",
    "model_choose async variantId:text?",
    "model_prepare async",
    "model_status sync",
    "ostra_first_contact async deviceId:text",
    "ostra_host_activity sync limit:u64?",
    "ostra_host_add_folder async title:text",
    "ostra_host_remove_folder async path:text",
    "ostra_host_set async on:flag",
    "ostra_host_set_restricted async on:flag",
    "ostra_host_view async",
    "ostra_state async",
    "remote_cancel_open sync shown:flag openId:u64",
    "remote_close sync",
    "remote_confirm async deviceId:text key:text",
    "remote_current sync",
    "remote_open async deviceId:text openId:u64",
    "servers_choose sync device:text? model:text?",
    "servers_import_tovira_code async",
    "servers_scan async manual:flag",
    "servers_set_key async device:text key:text",
    "servers_view sync",
    "settings_get sync",
    "settings_set sync patch:patch",
    "ui_set_language sync lang:text",
    "update_apply async",
    "update_check async",
    "update_status sync",
    "velka_attach_clear sync",
    "velka_attach_dropped async",
    "velka_attach_has sync ids:texts",
    "velka_attach_pick async title:text",
    "velka_attach_remove sync id:text",
    "velka_consent async agree:flag",
    "velka_import_summary sync title:text request:text summary:text",
    "velka_info async",
    "velka_refresh async",
    "velka_set_cloud async on:flag",
};

}  // namespace

// Declared outside the anonymous namespace, in Reply's namespace, so googletest finds it by
// argument-dependent lookup and failed comparisons print "ok" or "failure" followed by the JSON,
// not raw bytes.
void PrintTo(const Reply& r, std::ostream* os) {
  *os << (r.ok ? "ok " : "failure ") << r.json;
}

namespace {

// One parsed SURFACE row; each argument keeps its kind word with any trailing "?" so it can be
// compared directly with kind_word.
struct Expected {
  std::string name;
  Mode mode;
  std::vector<std::pair<std::string, std::string>> args;
};

// Splits each row on whitespace: name, mode, then key:kind tokens. For example, "conv_pin sync
// id:text pinned:flag" gives conv_pin, Mode::Sync and {(id,text),(pinned,flag)}. Any mode word
// other than "sync" becomes Async.
std::vector<Expected> expected_surface() {
  std::vector<Expected> out;
  for (const char* row : SURFACE) {
    std::istringstream in(row);
    Expected e;
    std::string mode, arg;
    in >> e.name >> mode;
    e.mode = mode == "sync" ? Mode::Sync : Mode::Async;
    while (in >> arg) {
      const auto colon = arg.find(':');
      e.args.emplace_back(arg.substr(0, colon), arg.substr(colon + 1));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Maps each ArgKind to the SURFACE vocabulary so the table can be compared as text; the optional
// kinds get the same word as their required kind plus "?".
std::string kind_word(ArgKind k) {
  switch (k) {
    case ArgKind::Text:
      return "text";
    case ArgKind::OptText:
      return "text?";
    case ArgKind::Flag:
      return "flag";
    case ArgKind::OptFlag:
      return "flag?";
    case ArgKind::U64:
      return "u64";
    case ArgKind::OptU64:
      return "u64?";
    case ArgKind::TextList:
      return "texts";
    case ArgKind::OptTextList:
      return "texts?";
    case ArgKind::JsonList:
      return "values";
    case ArgKind::SettingsPatch:
      return "patch";
  }
  return "?";
}

// A value each kind accepts.
std::string valid_value(ArgKind k) {
  // Optional kinds share their required kind's value, so object_of fills in every argument,
  // optional ones included, and the result passes argument checking.
  switch (k) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return R"("t")";
    case ArgKind::Flag:
    case ArgKind::OptFlag:
      return "true";
    case ArgKind::U64:
    case ArgKind::OptU64:
      return "7";
    case ArgKind::TextList:
    case ArgKind::OptTextList:
      return R"(["a","b"])";
    case ArgKind::JsonList:
      // Elements of a JsonList are not typed, so numbers, objects and null may sit side by side.
      return R"([1,{"b":2},null])";
    case ArgKind::SettingsPatch:
      // The patch carries a known field set to null, which the patch reader accepts.
      return R"({"cloudChat":true,"webSearchOff":null})";
  }
  return "null";
}

// Values each kind refuses, with the reader's description of the refusal.
std::vector<std::pair<std::string, std::string>> refused_values(ArgKind k) {
  // Optional kinds list fewer refusals because null stands for absence there; dictation_start
  // accepts "session":null in HandlersReceiveDecodedArguments.
  switch (k) {
    case ArgKind::Text:
      return {{"5", "invalid type: integer `5`, expected a string"},
              {"null", "invalid type: unit value, expected a string"},
              {"[]", "invalid type: sequence, expected a string"}};
    case ArgKind::OptText:
      return {{"5", "invalid type: integer `5`, expected a string"},
              {"false", "invalid type: boolean `false`, expected a string"}};
    case ArgKind::Flag:
      return {{R"("yes")", R"(invalid type: string "yes", expected a boolean)"},
              {"null", "invalid type: unit value, expected a boolean"},
              {"1", "invalid type: integer `1`, expected a boolean"}};
    // Only a string is tried here; null would count as the argument being absent.
    case ArgKind::OptFlag:
      return {{R"("true")", R"(invalid type: string "true", expected a boolean)"}};
    case ArgKind::U64:
    case ArgKind::OptU64:
      // A negative number is reported as an invalid value, while a float, a string and a map are
      // reported as invalid types.
      return {{"-1", "invalid value: integer `-1`, expected u64"},
              {"1.5", "invalid type: floating point `1.5`, expected u64"},
              {R"("7")", R"(invalid type: string "7", expected u64)"},
              {"{}", "invalid type: map, expected u64"}};
    case ArgKind::TextList:
    case ArgKind::OptTextList:
      return {{R"("a")", R"(invalid type: string "a", expected a sequence)"},
              {R"(["a",1])", "invalid type: integer `1`, expected a string"},
              {R"([null])", "invalid type: unit value, expected a string"}};
    case ArgKind::JsonList:
      return {{"{}", "invalid type: map, expected a sequence"},
              {"null", "invalid type: unit value, expected a sequence"}};
    case ArgKind::SettingsPatch:
      return {{"5", "invalid type: integer `5`, expected struct SettingsPatch"},
              {R"({"cloudChat":"on"})", R"(invalid type: string "on", expected a boolean)"}};
  }
  return {};
}

// Valid arguments for the command, without argument `skip` when given.
std::string object_of(const CommandSpec& spec, std::optional<std::size_t> skip = std::nullopt) {
  std::string out = "{";
  bool first = true;
  for (std::size_t i = 0; i < spec.arg_count; ++i) {
    // With no skip, the optional never equals i, so every argument is written. For conv_rename
    // with skip 0, the result is {"title":"t"}.
    if (skip == i) continue;
    if (!first) out += ",";
    first = false;
    out += "\"" + std::string(spec.args[i].key) + "\":" + valid_value(spec.args[i].kind);
  }
  return out + "}";
}

// Arguments with argument i replaced by `value`.
std::string object_with(const CommandSpec& spec, std::size_t i, const std::string& value) {
  std::string out = "{";
  for (std::size_t j = 0; j < spec.arg_count; ++j) {
    if (j > 0) out += ",";
    out += "\"" + std::string(spec.args[j].key) + "\":";
    // The value is inserted raw, so it must already be JSON text. For conv_rename with i=1 and
    // "5", the result is {"id":"t","title":5}.
    out += j == i ? value : valid_value(spec.args[j].kind);
  }
  return out + "}";
}

// Builds the JSON string the dispatcher returns for an argument failure;
// invalid("conv_rename","id","x") quotes "invalid args `id` for command `conv_rename`: x".
std::string invalid(std::string_view command, std::string_view key, std::string_view detail) {
  return json_string("invalid args `" + std::string(key) + "` for command `" +
                     std::string(command) + "`: " + std::string(detail));
}

// The detail names the command a second time, e.g. "command conv_rename missing required key id"
// inside the invalid-args wrapper.
std::string missing(std::string_view command, std::string_view key) {
  return invalid(command, key,
                 "command " + std::string(command) + " missing required key " + std::string(key));
}

// The guard's reply; it matches the PublicError("forbidden","Not allowed.") checked in the Guard
// test.
const std::string FORBIDDEN = R"({"code":"forbidden","message":"Not allowed."})";
// The reply a command gives from "ui" when no handler has been registered for it.
const std::string NOT_AVAILABLE = not_available_error().to_json();

// Runs posted tasks when asked, on the test's thread, so async commands can be seen to answer
// after the dispatcher returned.
class TaskQueue {
 public:
  // The returned Post captures this, so the queue must outlive any Dispatcher holding it. The
  // mutex lets tasks be posted from any thread.
  Post poster() {
    return [this](std::move_only_function<void()> task) {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    };
  }
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  // Runs everything posted, including tasks posted while running; bounded by `limit` tasks.
  void run_all(std::size_t limit = 1000) {
    for (std::size_t n = 0; n < limit; ++n) {
      std::move_only_function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    // Reaching the limit means the queue never emptied.
    ADD_FAILURE() << "tasks kept posting more tasks";
  }

 private:
  std::mutex mu_;
  std::deque<std::move_only_function<void()>> tasks_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // queue_ is declared before d_, so it is constructed first and destroyed last, which keeps the
  // poster's pointer valid. Both managed flags are set so state checks pass; DispatcherState shows
  // what happens without them.
  DispatcherTest() : d_(queue_.poster()) { d_.set_managed(USES_APP_STATE | USES_VELKA_ATTACH); }

  // The reply to one request, running posted tasks until it arrives.
  Reply call(std::string_view caller, std::string_view name, std::string_view args,
             Body::Kind kind = Body::Kind::Json) {
    std::optional<Reply> got;
    int answers = 0;
    // The responder counts its calls, so a missing answer or a double answer fails the expectation
    // below.
    d_.dispatch(Request{caller, name, Body{kind, args}}, [&](Reply r) {
      ++answers;
      got = std::move(r);
    });
    // Runs the posted tasks so async handlers and their argument checks complete before the result
    // is read.
    queue_.run_all();
    EXPECT_EQ(answers, 1) << name << " must answer exactly once";
    // A completion that is parked and never called leaves got empty; this placeholder then makes
    // the comparison fail visibly.
    return got.value_or(Reply{false, "<no reply>"});
  }

  TaskQueue queue_;
  Dispatcher d_;
};

TEST(CommandTable, HoldsEveryCommandWithItsModeAndArguments) {
  const auto table = command_table();
  const auto surface = expected_surface();
  // Both counts are fixed, so adding a command without updating SURFACE fails here.
  ASSERT_EQ(table.size(), 111u);
  ASSERT_EQ(surface.size(), 111u);
  std::size_t sync = 0;
  for (const auto& e : surface) {
    SCOPED_TRACE(e.name);
    // find_command returns an index into command_table(), which is used to fetch the spec.
    const auto i = find_command(e.name);
    ASSERT_TRUE(i.has_value());
    const CommandSpec& spec = table[*i];
    EXPECT_EQ(spec.name, e.name);
    EXPECT_EQ(spec.mode, e.mode);
    ASSERT_EQ(spec.arg_count, e.args.size());
    for (std::size_t a = 0; a < e.args.size(); ++a) {
      EXPECT_EQ(spec.args[a].key, e.args[a].first);
      EXPECT_EQ(kind_word(spec.args[a].kind), e.args[a].second);
    }
    if (spec.mode == Mode::Sync) ++sync;
  }
  // 49 sync commands plus 62 async commands make 111.
  EXPECT_EQ(sync, 49u);
  EXPECT_EQ(table.size() - sync, 62u);
}

TEST(CommandTable, ExportsItselfForThePageFakeBridge) {
  const std::string text = command_table_json();
  // The export lists commands in table order, and its kind words differ from kind_word; an
  // optional text argument is shown as "optional text".
  EXPECT_TRUE(text.starts_with(
      R"([{"name":"agent_answer_permission","mode":"async","args":[{"key":"id","kind":"text",)"
      R"("optional":false},)"))
      << text.substr(0, 200);
  EXPECT_NE(
      text.find(R"({"name":"conv_get","mode":"sync","args":[{"key":"id","kind":"text",)"
                R"("optional":false}],"reply":"optional record","replyType":"Conversation"})"),
      std::string::npos);
  EXPECT_NE(text.find(R"({"key":"lang","kind":"optional text","optional":true})"),
            std::string::npos);
  std::size_t names = 0;
  // Counts occurrences of "name": to count commands. An argument whose key is name appears as
  // "key":"name", so it is not counted.
  for (std::size_t at = text.find("\"name\":"); at != std::string::npos;
       at = text.find("\"name\":", at + 1)) {
    ++names;
  }
  EXPECT_EQ(names, 111u);
}

TEST(CommandTable, MatchesWholeNamesOnly) {
  // Covers changes of case, a prefix, surrounding whitespace, a trailing newline, the empty name,
  // an extra suffix, and a name longer than any command.
  for (const char* name :
       {"Conv_list", "conv_List", "conv_lis", "conv_list ", " conv_list", "conv_list\n", "conv", "",
        "conv_listx", "agent_answer_permission_and_more_text_past_any_length"}) {
    EXPECT_FALSE(find_command(name).has_value()) << "'" << name << "'";
  }
  // An explicit length of 10 keeps the embedded NUL, so a comparison that stops at the first NUL
  // would wrongly match conv_list.
  const std::string_view with_nul("conv_list\0", 10);
  EXPECT_FALSE(find_command(with_nul).has_value());
  for (const auto& spec : command_table())
    EXPECT_TRUE(find_command(spec.name).has_value());
}

TEST_F(DispatcherTest, UnknownNamesAreNotFoundAndTouchNothing) {
  for (const char* name : {"Conv_list", "conv_lis", "conv_list ", "no_such_command"}) {
    bool answered = false;
    Responder r = [&](Reply) { answered = true; };
    // invoke returns false for an unknown name without calling the responder or consuming it, so
    // the shell can still answer the request itself.
    EXPECT_FALSE(d_.invoke(Request{"ui", name, Body::from_json("{}")}, r));
    EXPECT_FALSE(answered);
    EXPECT_TRUE(static_cast<bool>(r)) << "the responder is left for the shell";
    // Through dispatch, the same names get a not-found failure whose text is built by
    // not_found_text.
    EXPECT_EQ(call("ui", name, "{}"), (Reply{false, json_string(not_found_text(name))}));
  }
  EXPECT_EQ(call("ui", "Conv_list", "{}").json, R"("Command Conv_list not found")");
  // Unknown names never post a task.
  EXPECT_EQ(queue_.pending(), 0u);
}

// Checks every argument of every command for two things: what happens when it is left out, and the
// exact text given for each refused value.
TEST_F(DispatcherTest, EveryArgumentKindRefusesWithTheExactText) {
  for (const auto& spec : command_table()) {
    SCOPED_TRACE(spec.name);
    for (std::size_t i = 0; i < spec.arg_count; ++i) {
      const ArgSpec& a = spec.args[i];
      SCOPED_TRACE(a.key);
      // Missing: required arguments name themselves; optional ones are simply absent.
      const Reply without = call("ui", spec.name, object_of(spec, i));
      if (is_optional(a.kind)) {
        // A missing optional argument passes argument checking, so the request goes on to the
        // guard and then to the not-available failure.
        EXPECT_TRUE(without.json == NOT_AVAILABLE || without.json == FORBIDDEN) << without.json;
      } else {
        EXPECT_EQ(without, (Reply{false, missing(spec.name, a.key)}));
      }
      // Wrong types and values, from a caller that is not "ui": the argument failure wins.
      for (const auto& [value, detail] : refused_values(a.kind)) {
        SCOPED_TRACE(value);
        // The caller is "main", yet the reply is the argument failure, which shows arguments are
        // checked before the caller guard.
        const Reply r = call("main", spec.name, object_with(spec, i, value));
        EXPECT_EQ(r, (Reply{false, invalid(spec.name, a.key, detail)}));
      }
    }
  }
}

TEST_F(DispatcherTest, ValidArgumentsFromAnotherCallerAreForbidden) {
  for (const auto& spec : command_table()) {
    SCOPED_TRACE(spec.name);
    // Covers a different name, a case change, a suffix, the empty label and a leading space; none
    // passes the guard.
    for (const char* caller : {"main", "UI", "ui1", "", " ui"}) {
      EXPECT_EQ(call(caller, spec.name, object_of(spec)), (Reply{false, FORBIDDEN}));
    }
    // From "ui", a command nobody has taken on yet answers the fixed failure; the replay hook
    // of the self-test refuses every caller.
    const Reply from_ui = call("ui", spec.name, object_of(spec));
    // agent_e2e_replay is refused even for "ui" when no handler is registered.
    if (spec.name == "agent_e2e_replay") {
      EXPECT_EQ(from_ui, (Reply{false, FORBIDDEN}));
    } else {
      EXPECT_EQ(from_ui, (Reply{false, NOT_AVAILABLE}));
    }
  }
  EXPECT_NE(not_available_error().code(), "not_found");
}

TEST_F(DispatcherTest, ArgumentsThatAreNotAnObjectHoldNoKeys) {
  // Each of these, including empty text, is read as an object with no keys rather than rejected as
  // malformed.
  for (const char* args : {"[]", "5", "null", R"("id")", ""}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("ui", "conv_rename", args), (Reply{false, missing("conv_rename", "id")}));
    // Only optional arguments: nothing is missing.
    EXPECT_EQ(call("ui", "servers_choose", args), (Reply{false, NOT_AVAILABLE}));
    EXPECT_EQ(call("ui", "conv_list", args), (Reply{false, NOT_AVAILABLE}));
  }
}

TEST_F(DispatcherTest, ByteBodiesAreRefusedByEveryCommandWithArguments) {
  for (const auto& spec : command_table()) {
    SCOPED_TRACE(spec.name);
    // The body is bytes rather than JSON. Commands without arguments never read the body, so they
    // reach the guard or the not-available failure.
    const Reply r = call("ui", spec.name, "", Body::Kind::Bytes);
    if (spec.arg_count == 0) {
      EXPECT_TRUE(r.json == FORBIDDEN || r.json == NOT_AVAILABLE) << r.json;
      continue;
    }
    // Only the first declared argument is reported, even when later ones would also fail.
    const std::string_view key = spec.args[0].key;
    EXPECT_EQ(r, (Reply{false,
                        invalid(spec.name, key,
                                "command " + std::string(spec.name) + " expected a value for key " +
                                    std::string(key) + " but the IPC call used a bytes payload")}));
  }
}

TEST_F(DispatcherTest, TheFirstDeclaredArgumentIsReported) {
  // Both missing: only `id` is named.
  EXPECT_EQ(call("main", "conv_rename", "{}"), (Reply{false, missing("conv_rename", "id")}));
  // Keys in reverse order, both wrong: still `id`.
  EXPECT_EQ(call("ui", "conv_rename", R"({"title":5,"id":true})"),
            (Reply{false, invalid("conv_rename", "id",
                                  "invalid type: boolean `true`, expected a string")}));
  // A wrong value later in the object does not hide a missing earlier argument.
  EXPECT_EQ(call("ui", "conv_rename", R"({"title":5})"),
            (Reply{false, missing("conv_rename", "id")}));
  // Once id is valid, the bad title is reported.
  EXPECT_EQ(call("ui", "conv_rename", R"({"id":"c1","title":5})"),
            (Reply{false, invalid("conv_rename", "title",
                                  "invalid type: integer `5`, expected a string")}));
  // A bad element inside a list does not stop the scan of the keys after it.
  EXPECT_EQ(call("ui", "chat_send", R"({"attachments":[1,2],"text":"x"})"),
            (Reply{false, missing("chat_send", "conversationId")}));
}

TEST_F(DispatcherTest, HandlersReceiveDecodedArguments) {
  std::vector<std::string> seen;
  // Handlers read arguments by declared position (0 for id, 1 for title), not by the order of keys
  // in the JSON.
  ASSERT_TRUE(d_.on_sync("conv_rename", [&](Args& a) -> Result<std::string> {
    seen.push_back(a.text(0) + "|" + a.text(1));
    return std::string("null");
  }));
  ASSERT_TRUE(d_.on_sync("servers_choose", [&](Args& a) -> Result<std::string> {
    auto device = a.take_opt_text(0);
    auto model = a.take_opt_text(1);
    seen.push_back((device ? *device : "-") + "|" + (model ? *model : "-"));
    return std::string("{}");
  }));
  ASSERT_TRUE(d_.on_sync("velka_attach_has", [&](Args& a) -> Result<std::string> {
    seen.push_back(std::to_string(a.take_list(0).size()));
    return std::string("[]");
  }));
  ASSERT_TRUE(d_.on_sync("settings_set", [&](Args& a) -> Result<std::string> {
    seen.push_back(a.json_text(0));
    return std::string("{}");
  }));
  ASSERT_TRUE(d_.on_sync("dictation_start", [&](Args& a) -> Result<std::string> {
    // Index 1 is session; locale at index 0 is never read.
    const auto session = a.opt_u64(1);
    seen.push_back(session ? std::to_string(*session) : "-");
    return std::string("null");
  }));

  EXPECT_EQ(call("ui", "conv_rename", R"({"title":"T \"1\"","id":"c\u00e9","extra":[1,{}]})"),
            (Reply{true, "null"}));
  EXPECT_EQ(call("ui", "servers_choose", "{}"), (Reply{true, "{}"}));
  // A null for an optional text reads the same as an absent key.
  EXPECT_EQ(call("ui", "servers_choose", R"({"device":null,"model":"m"})"), (Reply{true, "{}"}));
  EXPECT_EQ(call("ui", "velka_attach_has", R"({"ids":[]})"), (Reply{true, "[]"}));
  // json_text returns the patch as compact JSON, keeping the field zz that the patch does not
  // list.
  EXPECT_EQ(call("ui", "settings_set", R"({"patch":{"webSearchOff":false,"zz":1}})"),
            (Reply{true, "{}"}));
  // 18446744073709551615 is 2^64-1, the largest u64, and it is accepted.
  EXPECT_EQ(call("ui", "dictation_start", R"({"session":18446744073709551615})"),
            (Reply{true, "null"}));
  EXPECT_EQ(call("ui", "dictation_start", R"({"session":null})"), (Reply{true, "null"}));
  // The entries follow call order: velka_attach_has gives "0" for the empty list, and the null
  // session gives "-".
  EXPECT_EQ(seen, (std::vector<std::string>{"c\xC3\xA9|T \"1\"", "-|-", "-|m", "0",
                                            R"({"webSearchOff":false,"zz":1})",
                                            "18446744073709551615", "-"}));
}

TEST_F(DispatcherTest, CommandFailuresAndEscapesReachThePageUnchanged) {
  ASSERT_TRUE(d_.on_sync("conv_delete", [](Args&) -> Result<std::string> {
    // A PublicError returned by a handler becomes the reply JSON exactly as given.
    return unexpected(PublicError("not_found", "That conversation no longer exists."));
  }));
  ASSERT_TRUE(d_.on_sync("conv_pin", [](Args&) -> Result<std::string> {
    // An exception escaping a sync handler becomes the fixed internal error, and the exception's
    // message is not passed on.
    throw std::runtime_error("a library threw");
  }));
  EXPECT_EQ(
      call("ui", "conv_delete", R"({"id":"x"})"),
      (Reply{false, R"({"code":"not_found","message":"That conversation no longer exists."})"}));
  EXPECT_EQ(call("ui", "conv_pin", R"({"id":"x","pinned":true})"),
            (Reply{false, internal_error().to_json()}));
  // The guard runs before the handler: a handler never sees another caller.
  EXPECT_EQ(call("main", "conv_delete", R"({"id":"x"})"), (Reply{false, FORBIDDEN}));
}

TEST_F(DispatcherTest, HandlersRegisterOnlyUnderTheirOwnMode) {
  // Registration checks the table's mode: an async handler for a sync command, a sync handler for
  // an async command, and an unknown name are all refused.
  EXPECT_FALSE(d_.on_async("conv_list", [](Args&&, Completion) {}));
  EXPECT_FALSE(d_.on_sync("chat_send", [](Args&) -> Result<std::string> { return "null"; }));
  EXPECT_FALSE(d_.on_sync("no_such_command", [](Args&) -> Result<std::string> { return "x"; }));
  EXPECT_TRUE(d_.on_async("chat_send", [](Args&&, Completion) {}));
}

TEST_F(DispatcherTest, AsynchronousCommandsAnswerFromTheirTask) {
  std::vector<Completion> parked;
  ASSERT_TRUE(d_.on_async("hardware_scan", [&](Args&& a, Completion done) {
    // Index 0 is refresh; when it is true, the completion is kept and answered later from the test
    // body.
    if (a.opt_flag(0).value_or(false)) {
      parked.push_back(std::move(done));  // answers later, like a scan in progress
      return;
    }
    done(std::string(R"({"fresh":false})"));
  }));

  std::vector<std::string> replies;
  auto responder = [&replies](Reply r) { replies.push_back(r.json); };
  // The dispatcher returns at once; nothing is answered before the task runs.
  d_.dispatch(Request{"ui", "hardware_scan", Body::from_json(R"({"refresh":true})")}, responder);
  // The refresh:5 error is delivered from its task, after the first request has parked, so the
  // argument checks of async commands run inside the task.
  d_.dispatch(Request{"ui", "hardware_scan", Body::from_json(R"({"refresh":5})")}, responder);
  d_.dispatch(Request{"ui", "hardware_scan", Body::from_json("{}")}, responder);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(queue_.pending(), 3u);
  queue_.run_all();
  // The first request is still parked, so the replies are the refresh:5 error and then the
  // fresh:false answer.
  ASSERT_EQ(replies.size(), 2u) << "the refreshing scan is still running";
  EXPECT_EQ(replies[0],
            invalid("hardware_scan", "refresh", "invalid type: integer `5`, expected a boolean"));
  EXPECT_EQ(replies[1], R"({"fresh":false})");
  ASSERT_EQ(parked.size(), 1u);
  parked[0](std::string(R"({"fresh":true})"));
  // A Completion answers at most once; the second call reaches no responder.
  parked[0](std::string("a second answer is dropped"));
  EXPECT_EQ(replies.back(), R"({"fresh":true})");
  EXPECT_EQ(replies.size(), 3u);
}

TEST_F(DispatcherTest, AnUnansweredCompletionAnswersInternal) {
  // The completion is dropped without being called, and the dispatcher then answers with the
  // internal error.
  ASSERT_TRUE(d_.on_async("agent_stop", [](Args&&, Completion) {}));
  ASSERT_TRUE(
      d_.on_async("agent_start", [](Args&&, Completion) { throw std::runtime_error("escaped"); }));
  EXPECT_EQ(call("ui", "agent_stop", "{}"), (Reply{false, internal_error().to_json()}));
  EXPECT_EQ(call("ui", "agent_start", "{}"), (Reply{false, internal_error().to_json()}));
}

TEST_F(DispatcherTest, AsynchronousRepliesMayComeFromAnyThread) {
  std::vector<std::thread> workers;
  ASSERT_TRUE(d_.on_async("auth_status", [&workers](Args&&, Completion done) {
    // The completion is moved into a worker thread, so the responder runs off the test thread.
    // workers itself is only touched by the handler, which runs on the test thread inside run_all.
    workers.emplace_back([done = std::move(done)]() mutable { done(std::string("true")); });
  }));
  std::mutex mu;
  std::vector<std::string> replies;
  for (int i = 0; i < 8; ++i) {
    d_.dispatch(Request{"ui", "auth_status", Body::from_json("{}")}, [&](Reply r) {
      // Replies arrive from the workers concurrently, so they are collected under mu.
      std::lock_guard lock(mu);
      replies.push_back(r.json);
    });
  }
  queue_.run_all();
  // Joining before comparing makes sure all eight replies have landed.
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(replies, std::vector<std::string>(8, "true"));
}

TEST(DispatcherState, SharedObjectsMustBeHandedOverFirst) {
  TaskQueue queue;
  // No set_managed call here, so commands that need shared objects fail the state check.
  Dispatcher d(queue.poster());
  auto call = [&](std::string_view name, std::string_view args) {
    std::optional<Reply> got;
    d.dispatch(Request{"ui", name, Body::from_json(args)}, [&](Reply r) { got = std::move(r); });
    queue.run_all();
    return got.value_or(Reply{false, "<no reply>"});
  };
  // Checked before the arguments, as the shell does.
  EXPECT_EQ(call("conv_rename", "{}"),
            (Reply{false, json_string("state not managed for field `state` on command "
                                      "`conv_rename`")}));
  EXPECT_EQ(call("velka_attach_has", "{}").json,
            json_string("state not managed for field `files` on command `velka_attach_has`"));
  EXPECT_EQ(call("hardware_scan", "{}").json,
            json_string("state not managed for field `state` on command `hardware_scan`"));
  // image_is_request needs no shared objects, so it goes straight to argument checking.
  EXPECT_EQ(call("image_is_request", "{}"), (Reply{false, missing("image_is_request", "text")}))
      << "a command without shared objects does not wait for them";
  d.set_managed(USES_APP_STATE);
  // The field named in the message (velkaFiles, or files for velka_attach_has) is not the flag's
  // name.
  EXPECT_EQ(call("auth_sign_out", "{}").json,
            json_string("state not managed for field `velkaFiles` on command `auth_sign_out`"));
  d.set_managed(USES_VELKA_ATTACH);
  EXPECT_EQ(call("auth_sign_out", "{}"), (Reply{false, NOT_AVAILABLE}));
}

TEST(Guard, OnlyTheExactLabelUiPasses) {
  // The guard compares the whole label exactly, so changes of case, extra characters and prefixes
  // all fail with the same PublicError.
  EXPECT_TRUE(ensure_ui_caller("ui").has_value());
  for (const char* label : {"main", "UI", "Ui", "ui ", "ui1", "", "u"}) {
    const auto r = ensure_ui_caller(label);
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), PublicError("forbidden", "Not allowed."));
  }
}

}  // namespace
}  // namespace zovodevado::shell
