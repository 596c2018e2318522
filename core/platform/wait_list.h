#pragma once
// The building block of every waiting primitive in this folder: a list of suspended tasks, each
// waiting for a condition another thread makes true.
//
// The owner keeps its own std::mutex guarding both its state and this list; the mutex is only
// held inside wait()'s start and inside the owner's notify calls, never across a suspension.
// A waiter ends either because a notify picked it (true) or because its task was cancelled
// (false); a notify never picks a waiter whose cancellation already took effect, so no wake-up is
// lost. The owner must outlive its waiters (the primitives hand out shared state for that).
//
// A waiting task must run on a strand (every spawn() does), since its cancellation slot is
// touched from the strand only.

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/platform/runtime.h"

namespace zovodevado::platform::detail {

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // Locks `mu`, calls `ready`; when it answers true the wait ends at once with true, else the
  // task is queued and suspended. Both references must stay valid until the wait has started
  // (keep them as locals of the awaiting statement's coroutine, never lambdas in the statement).
  Task<bool> wait(std::mutex& mu, const std::function<bool()>& ready);

  // Call these with the owner's mutex held. Each picked waiter resumes later on its own executor.
  bool notify_one();
  void notify_all();
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  struct Node;

 private:
  std::list<std::shared_ptr<Node>> nodes_;
  void complete(std::shared_ptr<Node> node, bool value);
};

}  // namespace zovodevado::platform::detail
