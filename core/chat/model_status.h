#pragma once
// The chat model's state as the page sees it ("model-status"): where chat answers come from and
// whether they can come at all, with the one locked cell that holds it.
//
//   idle --start--> preparing --(preparation task)--> starting --> ready | failed
//   idle/failed/unavailable/cloud/cloudOffline --(cloud choice)--> cloud | unavailable | cloudOffline
//   preparing, starting and ready are busy: neither a start nor a refresh changes them.
//
// Every change goes through ModelStatusCell, which counts its changes. A decision computed from an
// older reading (the cloud choice asks the account service meanwhile) is stored only when the cell
// has not changed since that reading (set_if_unchanged), so a newer status is never overwritten by
// a stale result.
//
// Threads: the cell's members are safe from any thread; its lock is held only to read, compare or
// replace. Writing the JSON is pure.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/writer.h"

namespace zovodevado::chat {

enum class ModelState : std::uint8_t {
  Idle,
  Preparing,
  Starting,
  Unavailable,
  Cloud,
  CloudOffline,
  Ready,
  Failed,
};

// "idle", "preparing", "starting", "unavailable", "cloud", "cloudOffline", "ready", "failed".
std::string_view state_word(ModelState s);

struct ChatModelStatus {
  ModelState state = ModelState::Idle;
  std::string backend;               // ready: how the runtime runs
  std::optional<std::string> model;  // ready: the model it serves, when known
  std::string message;               // failed: the user-facing reason

  static ChatModelStatus of(ModelState s) { return ChatModelStatus{s, {}, {}, {}}; }
  static ChatModelStatus ready(std::string backend, std::optional<std::string> model);
  static ChatModelStatus failed(std::string message);

  // Preparing, starting or ready.
  bool is_busy() const;
  friend bool operator==(const ChatModelStatus&, const ChatModelStatus&) = default;
};

// {"state": word} then "backend" and "model" (left out when none) for ready, "message" for
// failed; nothing else for the other states.
void write(json::Writer& w, const ChatModelStatus& s);

// The status with the count of changes it has seen.
struct ModelStatusReading {
  ChatModelStatus status;
  std::uint64_t version = 0;
};

class ModelStatusCell {
 public:
  ChatModelStatus get() const;
  ModelStatusReading read() const;
  // Replaces the status unconditionally (also with an equal value: it still counts as a change).
  void set(ChatModelStatus status);
  // Sets preparing unless the status is busy; true when it did.
  bool begin_preparing();
  // Sets preparing when the cell is unchanged since `seen` and not busy; true when it did.
  bool begin_preparing_if_unchanged(std::uint64_t seen);
  // Replaces the status only when no change happened since the reading numbered `seen`.
  bool set_if_unchanged(std::uint64_t seen, ChatModelStatus status);

 private:
  mutable std::mutex mu_;
  ChatModelStatus value_;
  std::uint64_t version_ = 0;
};

}  // namespace zovodevado::chat
