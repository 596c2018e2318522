#include "core/platform/wait_list.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zovodevado::platform::detail {

struct WaitList::Node {
  // Boost 1.81's any_completion_handler move-assignment recurses forever, so the handler is only
  // ever move-constructed.
  template <class H>
  explicit Node(H&& h) : handler(std::forward<H>(h)) {}
  asio::any_completion_handler<void(bool)> handler;
  asio::cancellation_slot slot;
  asio::any_io_executor executor;
  bool done = false;
};

WaitList::~WaitList() {
  // Waiters still queued here belong to tasks that are being torn down with their context; their
  // handlers are destroyed without being called.
  nodes_.clear();
}

void WaitList::complete(std::shared_ptr<Node> node, bool value) {
  node->done = true;
  asio::any_io_executor ex = node->executor;
  asio::post(ex, [node = std::move(node), value]() mutable {
    // Runs on the waiter's own executor (its strand), the only place its slot is touched.
    if (node->slot.is_connected()) node->slot.clear();
    auto h = std::move(node->handler);
    node.reset();
    std::move(h)(value);
  });
}

bool WaitList::notify_one() {
  if (nodes_.empty()) return false;
  std::shared_ptr<Node> node = std::move(nodes_.front());
  nodes_.pop_front();
  complete(std::move(node), true);
  return true;
}

void WaitList::notify_all() {
  std::list<std::shared_ptr<Node>> all;
  all.swap(nodes_);
  for (auto& n : all)
    complete(std::move(n), true);
}

Task<bool> WaitList::wait(std::mutex& mu, const std::function<bool()>& ready) {
  std::mutex* mup = &mu;
  const std::function<bool()>* readyp = &ready;
  auto init = [this, mup, readyp](auto handler) {
    std::unique_lock lock(*mup);
    auto ex = asio::get_associated_executor(handler);
    if ((*readyp)()) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
      return;
    }
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node>(std::move(handler));
    node->slot = slot;
    node->executor = ex;
    nodes_.push_back(node);
    if (node->slot.is_connected()) {
      std::weak_ptr<Node> weak = node;
      node->slot.assign([this, mup, weak](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
          return;
        }
        std::shared_ptr<Node> n = weak.lock();
        if (!n) return;
        std::lock_guard guard(*mup);
        if (n->done) return;  // a notify picked it first: the wake-up stands
        nodes_.remove(n);
        complete(std::move(n), false);
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(init,
                                                                          asio::use_awaitable);
}

}  // namespace zovodevado::platform::detail
