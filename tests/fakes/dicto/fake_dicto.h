#pragma once
// A fake dicto voice-typing helper for tests. It speaks the helper's exact interface: a Unix
// datagram socket "dicto.sock" in a runtime folder of its own (what XDG_RUNTIME_DIR names) that
// takes the one-word datagrams "dictate" and "cancel", and a log file "dicto.log" in a log folder
// of its own (what DICTO_BASE names) to which it appends status lines.
//
// Modes, for what the helper does on "dictate":
//   Heard      logs a "HEARD " line; the test ends it with type_text() or lets it go quiet
//   Refused    logs a "REFUSED" line
//   Cancelled  logs a "DICTATE cancelled" line (the helper's own cancel)
//   Silent     takes the datagram and logs nothing
//   Busy       never reads: its queue is filled at start, so every send would block
// On "cancel" every reading mode logs "DICTATE cancelled".
//
// The place of the socket can be broken on purpose: removed, a regular file, a symbolic link to
// the real socket, or left behind with nobody bound to it.
//
// Threads: one receiver thread, started by the constructor and joined by the destructor. Every
// member is safe from any thread. A datagram's log lines are written before the word is recorded,
// so a test that has seen the word also sees its lines.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace zovodevado::testing {

class FakeDicto {
 public:
  enum class Mode { Heard, Refused, Cancelled, Silent, Busy };

  explicit FakeDicto(Mode mode);
  ~FakeDicto();
  FakeDicto(const FakeDicto&) = delete;
  FakeDicto& operator=(const FakeDicto&) = delete;

  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }  // XDG_RUNTIME_DIR
  const std::filesystem::path& log_dir() const { return log_dir_; }          // DICTO_BASE
  std::filesystem::path socket_path() const { return runtime_dir_ / "dicto.sock"; }
  std::filesystem::path log_path() const { return log_dir_ / "dicto.log"; }

  void set_mode(Mode mode);
  // The words received so far, in order.
  std::vector<std::string> words() const;
  // Waits (with a deadline) until `n` words have arrived.
  bool wait_for_words(std::size_t n,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  // Appends one status line as the helper writes them ("<time> <text>\n").
  void log_line(std::string_view text);
  // Appends raw bytes to the log (half lines, invalid UTF-8).
  void log_raw(std::string_view bytes);
  // The recognised text has been typed: logs "OK escribe <text>".
  void type_text(std::string_view text) { log_line("OK escribe " + std::string(text)); }

  // Breaking the socket's place.
  void remove_socket();         // nothing at the path
  void replace_with_file();     // a regular file named dicto.sock
  void replace_with_symlink();  // dicto.sock links to the real socket, which lives elsewhere
  void unbind();                // the socket file stays; nobody is bound to it any more

 private:
  void receive_loop();
  void on_word(const std::string& word);
  void stop_receiver();

  TempDir dir_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path log_dir_;
  mutable std::mutex mu_;
  Mode mode_;
  std::vector<std::string> words_;
  int fd_ = -1;
  std::vector<int> fillers_;  // Busy: the senders whose datagrams fill the queue
  std::atomic<bool> stop_{false};
  std::thread receiver_;
};

}  // namespace zovodevado::testing
