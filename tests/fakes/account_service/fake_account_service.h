#pragma once
// A fake of the maker's account service for tests: HTTP/1.1 on 127.0.0.1 (a free port), written on
// Beast directly so that no bug of our own server layer can hide one in the client.
//
// Each route (method and path, the query ignored) has a queue of scripted replies used in order,
// then an optional fallback reply; anything else answers 404 {"error":"not_found"}. A reply sets
// its status, headers and body, and may wait at a named gate until the test opens it, run a hook
// before it answers or between its head and its body (to change the world while the client
// waits), or hang up without answering. Every request is recorded.
//
// Threads: one thread per connection with blocking sockets; every member is safe from any thread.
// Every wait has a deadline; the destructor opens every gate, closes every connection and joins
// every thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zovodevado::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct AccountReply {
  int status = 200;
  FakeHeaders headers;
  std::string body;
  // When set, the reply waits until open_gate(gate) (or 20 s) before anything is written.
  std::string gate;
  // Runs on the server thread once the request is read, before the gate and the reply.
  std::function<void()> before_reply;
  // Runs on the server thread after the head is written and before the body.
  std::function<void()> after_head;
  // When set, the body is written in two parts: its first `split_at` bytes, then this runs, then
  // the rest (a stream whose pieces arrive apart).
  std::function<void()> mid_body;
  std::size_t split_at = 0;
  // When not empty, the body is these pieces (in place of `body`), each written and flushed on
  // its own; with `piece_gate` set, piece i (i >= 1) waits first at the gate named
  // piece_gate + "#" + i, so a test can see one piece arrive before the next is sent.
  std::vector<std::string> pieces;
  std::string piece_gate;
  // Closes the connection without answering.
  bool hang_up = false;
};

// A reply with "Content-Type: application/json".
AccountReply json_reply(int status, std::string body, FakeHeaders extra_headers = {});

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent, with any query
  std::string path;     // the target without its query
  FakeHeaders headers;  // in the order received
  std::string body;
  std::string header(std::string_view name) const;  // first value, empty when absent
  bool has_header(std::string_view name) const;
};

class FakeAccountService {
 public:
  FakeAccountService();
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // http://127.0.0.1:<port>

  void enqueue(std::string method, std::string path, AccountReply reply);
  void set_fallback(std::string method, std::string path, AccountReply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  bool wait_for_count(std::string_view method, std::string_view path, std::size_t n,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  void open_gate(const std::string& name);
  // How many replies wait at the gate right now.
  std::size_t held_at(const std::string& name) const;
  bool wait_held(const std::string& name, std::size_t n,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovodevado::testing
