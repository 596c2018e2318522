#pragma once
// Runs commands the way the page does: through the dispatcher, with a caller label and a JSON
// argument text, waiting (with a deadline) for the one reply. The state lives in a fresh data
// folder and is handed to a stand-in of the shell.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/settings_cmds.h"
#include "app/shell/dispatcher.h"
#include "app/state.h"
#include "tests/app/state/fake_app_handle.h"
#include "tests/support/test_support.h"

namespace zovodevado::app::testing {

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture()
      : dispatcher([this](std::move_only_function<void()> task) {
          boost::asio::post(handle.runtime().executor(), std::move(task));
        }) {
    state = std::make_shared<AppState>();
    state->data_dir = tmp.path() / "data";
    handle.manage_state(state);
    register_app_commands(dispatcher, handle);
    register_settings_commands(dispatcher, handle);
    dispatcher.set_managed(shell::USES_APP_STATE | shell::USES_VELKA_ATTACH);
  }

  shell::Reply call(std::string_view name, std::string_view args = "{}",
                    std::string_view caller = "ui") {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    dispatcher.dispatch({caller, name, shell::Body::from_json(args)},
                        [promise](shell::Reply r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {false, "no answer"};
    }
    return future.get();
  }

  static shell::Reply ok(std::string json) { return {true, std::move(json)}; }
  static shell::Reply failed(std::string json) { return {false, std::move(json)}; }
  static constexpr std::string_view FORBIDDEN = R"({"code":"forbidden","message":"Not allowed."})";

  zovodevado::testing::TempDir tmp;
  FakeAppHandle handle;
  std::shared_ptr<AppState> state;
  shell::Dispatcher dispatcher;
};

}  // namespace zovodevado::app::testing
