#pragma once
// An HTTP server for tests, written on Beast directly (not on our own server layer, so a bug
// there cannot hide a bug in the client). It listens on 127.0.0.1 on a free port and serves each
// connection on a thread of its own with blocking sockets; the test's handler decides what goes
// on the wire, byte by byte if it likes: well-formed responses, chunked and event-stream bodies,
// stalls, resets.
//
// Every wait inside has a deadline; the destructor releases stalled handlers, closes the
// listener and joins every thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zovodevado::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // empty when absent
  bool has_header(std::string_view name) const;
};

class FakeConnection {
 public:
  virtual ~FakeConnection() = default;
  // Raw bytes; false once the peer is gone.
  virtual bool write(std::string_view bytes) = 0;
  // Each byte in a send of its own (TCP_NODELAY), so the client sees every boundary.
  virtual bool write_bytewise(std::string_view bytes) = 0;
  // A complete response with Content-Length.
  bool respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Closes with a TCP reset instead of an orderly close.
  virtual void reset() = 0;
  // Blocks until the server is released (destructor or release()) or the deadline passes.
  virtual void stall(std::chrono::milliseconds deadline = std::chrono::seconds(20)) = 0;
  // Blocks until the client closes its side or the deadline passes; answers whether it closed.
  virtual bool wait_peer_closed(std::chrono::milliseconds deadline) = 0;
};

using FakeHandler = std::function<void(const FakeRequest&, FakeConnection&)>;

class BeastFakeServer {
 public:
  // With `read_request` false the handler runs at once on accept with an empty request, before
  // anything is read (for servers that misbehave before the head).
  explicit BeastFakeServer(FakeHandler handler, bool read_request = true);
  ~BeastFakeServer();
  BeastFakeServer(const BeastFakeServer&) = delete;
  BeastFakeServer& operator=(const BeastFakeServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path = "/") const;  // http://127.0.0.1:<port><path>
  std::vector<FakeRequest> requests() const;            // every request read so far
  std::size_t connections() const;                       // connections accepted so far
  void release();                                        // wakes every stall()

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovodevado::testing
