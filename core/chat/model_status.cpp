/*
 * Maps each model state to its page word, builds statuses and writes them as JSON. It also keeps
 * the current status in a mutex-guarded cell whose version rises by one on every stored change.
 * Readers take a status-and-version snapshot with read(). Conditional writers pass that version
 * back, so any change made in between makes them fail instead of overwriting it.
 */
#include "core/chat/model_status.h"

#include <utility>

namespace zovodevado::chat {

std::string_view state_word(ModelState s) {
  switch (s) {
    case ModelState::Idle:
      return "idle";
    case ModelState::Preparing:
      return "preparing";
    case ModelState::Starting:
      return "starting";
    case ModelState::Unavailable:
      return "unavailable";
    case ModelState::Cloud:
      return "cloud";
    case ModelState::CloudOffline:
      return "cloudOffline";
    case ModelState::Ready:
      return "ready";
    case ModelState::Failed:
      return "failed";
  }
  // Reached only for a value outside the listed enumerators, which then reads as idle.
  return "idle";
}

ChatModelStatus ChatModelStatus::ready(std::string backend, std::optional<std::string> model) {
  return ChatModelStatus{ModelState::Ready, std::move(backend), std::move(model), {}};
}

ChatModelStatus ChatModelStatus::failed(std::string message) {
  return ChatModelStatus{ModelState::Failed, {}, {}, std::move(message)};
}

bool ChatModelStatus::is_busy() const {
  return state == ModelState::Preparing || state == ModelState::Starting ||
         state == ModelState::Ready;
}

void write(json::Writer& w, const ChatModelStatus& s) {
  w.begin_object();
  w.key("state").string(state_word(s.state));
  // Only ready and failed add fields. A ready status writes its backend even when empty, while a
  // missing model leaves out the key.
  if (s.state == ModelState::Ready) {
    w.key("backend").string(s.backend);
    if (s.model) w.key("model").string(*s.model);
  } else if (s.state == ModelState::Failed) {
    w.key("message").string(s.message);
  }
  w.end_object();
}

ChatModelStatus ModelStatusCell::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

ModelStatusReading ModelStatusCell::read() const {
  std::lock_guard lock(mu_);
  // Status and version are copied under one lock, so the pair always belongs together.
  return {value_, version_};
}

void ModelStatusCell::set(ChatModelStatus status) {
  std::lock_guard lock(mu_);
  value_ = std::move(status);
  // The version grows even when the new status equals the old one, so every earlier reading's
  // conditional set now fails.
  ++version_;
}

bool ModelStatusCell::begin_preparing() {
  std::lock_guard lock(mu_);
  // Preparing, starting and ready block a new start. Idle, failed, unavailable and the cloud
  // states may start.
  if (value_.is_busy()) return false;
  value_ = ChatModelStatus::of(ModelState::Preparing);
  ++version_;
  return true;
}

bool ModelStatusCell::begin_preparing_if_unchanged(std::uint64_t seen) {
  std::lock_guard lock(mu_);
  // Fails when anything was stored since the reading, even an equal status, or when the current
  // status is busy.
  if (version_ != seen || value_.is_busy()) return false;
  value_ = ChatModelStatus::of(ModelState::Preparing);
  ++version_;
  return true;
}

bool ModelStatusCell::set_if_unchanged(std::uint64_t seen, ChatModelStatus status) {
  std::lock_guard lock(mu_);
  // Unlike begin_preparing_if_unchanged, this also replaces a busy status; only the version is
  // compared.
  if (version_ != seen) return false;
  value_ = std::move(status);
  ++version_;
  return true;
}

}  // namespace zovodevado::chat
