#pragma once
// What the chat space's commands (conversations, model status, cloud choice, library files,
// chat_send and chat_stop) need of the application and of the subsystems built beside them: the
// application handle, the window's event sink, the library list, the clock and the neighbours
// reached through small function slots.
//
// The neighbours are slots so that the subsystems that own them (hardware check, model servers,
// on-device runtime, picture replies, the chat turn) plug their real operations in at setup and
// tests plug in recorders. Each slot documents the default used while it is empty.
//
// Threads: the context is built once before the first command and read-only afterwards; every
// slot must be safe to call from any runtime thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/state.h"
#include "core/attach/attachments.h"
#include "core/chat/conversations.h"
#include "core/chat/velka_cloud.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"
#include "core/platform/watch.h"

namespace zovodevado::shell {
class Dispatcher;
class EventSink;
class FileChoosers;
}  // namespace zovodevado::shell

namespace zovodevado::app {

// ---- The chosen model server ----------------------------------------------------------------

// A model server that serves chat turns.
struct ServerTarget {
  std::string base_url;
  std::string model;
  std::string display_name;
  std::optional<std::string> key;
};
// No model server is chosen for chat.
struct NoServerChosen {};
// The chosen computer did not answer.
struct ServerUnreachable {};
// The chosen computer no longer offers the chosen model.
struct ServerGone {
  std::string device;
  std::string model;
};
using ServerOutcome = std::variant<NoServerChosen, ServerTarget, ServerUnreachable, ServerGone>;

// ---- What the answering tasks receive --------------------------------------------------------

// The library files a send took out of VelkaAttach, with the list's generation at that moment.
struct TakenFiles {
  std::vector<attach::PendingAttachment> entries;
  std::uint64_t generation = 0;
};

enum class ChatRoute : std::uint8_t { Local, Server, Cloud };

struct ChatTurnInputs {
  std::string conversation_id;
  std::string assistant_message_id;
  std::vector<chat::Message> history;
  std::string user_message_id;
  TakenFiles taken;
  std::vector<chat::MessageAttachment> attachments;
  std::optional<ServerTarget> server;
  bool web_search = true;
  bool cloud = false;
  bool cloud_consent = false;
  chat::ConversationCategory category = chat::ConversationCategory::Personal;
  platform::WatchReceiver<bool> stop;
  // Which send installed the stop sender; hand it to finish_chat_reply when the task ends.
  std::uint64_t owner = 0;
};

struct ChatImageInputs {
  std::string conversation_id;
  std::string assistant_message_id;
  base::UiLanguage language = base::UiLanguage::English;
  std::string description;
  platform::WatchReceiver<bool> stop;
  std::uint64_t owner = 0;
};

// ---- The neighbours --------------------------------------------------------------------------

struct ChatNeighbours {
  // Whether this computer can run the on-device model (the model gate's `allowed`). Empty: true.
  std::function<bool(AppState&)> local_model_allowed;
  // The model server chosen for chat in the settings. Empty: none chosen.
  std::function<platform::Task<ServerOutcome>(AppState&)> chat_server_target;
  // The picture description when the text asks for a picture. Empty: never a picture.
  std::function<std::optional<std::string>(std::string_view)> detect_image_request;
  // Starts the task that produces a chat answer. It must empty the stop slot through
  // finish_chat_reply when it ends. Empty: the turn ends at once (logged) and frees the slot.
  std::function<void(ChatTurnInputs)> run_chat_turn;
  // Starts the picture reply task; the same duty as run_chat_turn. Empty: as run_chat_turn.
  std::function<void(ChatImageInputs)> run_chat_image;
  // Starts the preparation of the on-device model (download when needed, start, and the status
  // on to starting, then ready or failed). Empty: the status becomes failed at once.
  std::function<void()> prepare_local_model;
};

struct ChatContext {
  AppHandle* handle = nullptr;
  shell::EventSink* sink = nullptr;  // events go to the web view "ui"; none: not sent
  std::function<std::shared_ptr<VelkaAttach>()> attach;
  shell::FileChoosers* choosers = nullptr;  // the native file chooser; none: picking cancels
  platform::Clock* clock = nullptr;         // the system clock when null
  // Reads one added file; sniff_and_read_attachment when empty.
  attach::FileReader read_file;
  // The access check's reuse time and time limit.
  std::chrono::milliseconds cloud_reuse = std::chrono::seconds(60);
  std::chrono::milliseconds cloud_limit = std::chrono::seconds(10);
  ChatNeighbours neighbours;
  // The access check's source; the state's account client when empty.
  std::function<chat::CloudAccessSource(AppState&)> cloud_source;

  platform::Clock& clock_ref() const;
  std::shared_ptr<AppState> state() const;
};

// Registers every chat-space command of this context: the conversation and library list
// commands, model_status and model_prepare, the four cloud-choice commands, the two file-adding
// commands, chat_send and chat_stop. False when one did not register.
bool register_chat_commands(shell::Dispatcher& dispatcher, std::shared_ptr<const ChatContext> ctx);

// Empties the stop slot when it still holds the sender installed by send number `owner`; a newer
// send's sender is left alone. The answering tasks call it when they end.
void finish_chat_reply(AppState& state, std::uint64_t owner);

}  // namespace zovodevado::app
