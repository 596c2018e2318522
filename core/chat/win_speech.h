#pragma once
// Voice typing through the dicto helper: a separate local program that listens to the
// microphone, recognises speech and types the text into the focused window by itself.
//
// The program talks to the helper in one direction only. It sends one-word datagrams ("dictate",
// "cancel") to the helper's Unix datagram socket "dicto.sock" in the user's runtime directory,
// and learns how a dictation ended by reading the lines the helper appends to its log file
// "dicto.log". This header holds that client (paths, availability test, command sender, log
// reader) and the watcher of one dictation, which follows the log until the dictation ends by
// itself.
//
// The watcher's state machine, per dictation generation g:
//
//      MicState::begin() -> g                 run_dictation_session(g), every 250 ms:
//   idle ---------------------> listening(g) ---- not current any more ----> ends silently
//     ^                            |    |
//     |  MicState::end_by_user()   |    +-- "OK escribe" / "REFUSED" / "DICTATE cancelled"
//     +----------------------------+    +-- 6 s after the first "HEARD "      -> finish(g, end)
//       (generation + 1, no end)        +-- 20.5 s after the start           -> announce(end)
//
// Threads: every function is safe on any thread. MicState has its own lock, held only for its
// field reads and writes. The session runs as one task on the shared runtime; one LogTail belongs
// to one session and is never shared.
//
// Errors: only send_dicto_command fails, with "dictation_unavailable" or "dictation_busy". The
// log reader never fails: every problem reads as "no statuses this time".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"

namespace zovodevado::chat {

// ---- Where the helper lives ----

// The environment values the helper's paths come from. A variable that is unset, empty or not
// valid UTF-8 is none here.
struct DictoEnv {
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> dicto_base;       // DICTO_BASE
  std::optional<std::string> home;             // HOME
};
// Reads the three variables of the process environment afresh.
DictoEnv dicto_env_from_process();

// XDG_RUNTIME_DIR joined with "dicto.sock"; none when the variable is missing or not absolute.
std::optional<std::filesystem::path> dicto_socket_path(const DictoEnv& env);
std::optional<std::filesystem::path> dicto_socket_path();

// DICTO_BASE joined with "dicto.log" when DICTO_BASE is given (none when it is not absolute;
// HOME is then not consulted); else HOME/.local/share/dicto/dicto.log when HOME is given and
// absolute; else none.
std::optional<std::filesystem::path> dicto_log_path(const DictoEnv& env);
std::optional<std::filesystem::path> dicto_log_path();

// True when the path itself (a final symbolic link is not followed) exists and is a socket.
// Every failed look-up is false. Makes no connection.
bool is_dicto_socket(const std::filesystem::path& path);

// ---- Commands to the helper ----

inline constexpr std::string_view DICTATE_WORD = "dictate";
inline constexpr std::string_view CANCEL_WORD = "cancel";
// How long a send may wait for room in the helper's queue before the helper counts as busy.
inline constexpr std::chrono::microseconds DICTO_SEND_TIMEOUT{750'000};

PublicError dictation_unavailable_error();  // "Voice typing is not available right now."
PublicError dictation_busy_error();         // "Voice typing is busy. Try again in a moment."

// Sends `word` as the whole payload of one datagram to the socket at `socket` from a fresh
// unbound datagram socket. Success means only that the datagram was handed over; no reply is
// read. Busy when the send would block or timed out after `timeout`; unavailable for every other
// failure (no path, no socket there, the socket cannot be made, nobody bound to it, a path that
// cannot be a socket address, a partial send). Blocks for at most `timeout`.
[[nodiscard]] Status send_dicto_command(const std::optional<std::filesystem::path>& socket,
                                        std::string_view word,
                                        std::chrono::microseconds timeout = DICTO_SEND_TIMEOUT);
// The two commands to the socket of the process environment.
[[nodiscard]] Status send_dictate();
[[nodiscard]] Status send_cancel();

// ---- The helper's log ----

// What a log line says about the dictation.
enum class DictoStatus : std::uint8_t { Typed, Cancelled, Refused, Heard };

// The log file and the byte position up to which it has been read.
struct LogTail {
  std::filesystem::path path;
  std::uint64_t offset = 0;
};

// A tail at the log's current length (a symbolic link is followed); offset 0 when the length
// cannot be read (for instance when the file does not exist yet).
LogTail open_log_tail(const std::filesystem::path& path);

// The statuses of the complete lines added since the last read, in log order, and the offset
// moved past them. A line still being written is left for a later read; a log that became
// shorter than the offset is read again from its start.
std::vector<DictoStatus> read_dicto_statuses(LogTail& tail);

// Classifies each line of `text`: "OK escribe" is Typed, "DICTATE cancelled" Cancelled,
// "REFUSED" Refused, "HEARD " Heard, tested in that order as substrings; other lines are
// skipped.
std::vector<DictoStatus> parse_dictation_statuses(std::string_view text);

// ---- The voice-typing record and the watcher of one dictation ----

// How a dictation ended by itself.
enum class DictationEnd : std::uint8_t { Typed, Refused, Cancelled, NoText, Timeout };
// "typed", "refused", "cancelled", "no_text", "timeout".
std::string_view word(DictationEnd end);

// The voice-typing record of the application state: a generation number and a listening flag
// behind one lock. Every start and every end the user asks for adds 1 to the generation; a
// watcher goes on only while listening holds with its own generation.
//
// MicState is a handle: copies share one record. A default one owns a fresh record (0, idle);
// the other constructor views a record and lock that live elsewhere (the application state's
// slot), kept alive by `keep`.
class MicState {
 public:
  struct Snapshot {
    std::uint64_t generation = 0;
    bool listening = false;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  MicState();
  MicState(std::shared_ptr<const void> keep, std::mutex& lock, std::uint64_t& generation,
           bool& listening);

  // A start the helper accepted: listening, generation + 1; answers the new generation.
  std::uint64_t begin() const;
  // An end the user asked for: generation + 1, not listening; answers whether it was listening.
  bool end_by_user() const;
  // Whether the dictation of generation `g` is the one being listened to.
  bool is_current(std::uint64_t g) const;
  // The watcher's own end: when `g` is still current, stops listening (the generation stays) and
  // answers true, so the end is announced exactly once; false when the user ended it first.
  bool finish(std::uint64_t g) const;
  Snapshot snapshot() const;

 private:
  std::shared_ptr<const void> keep_;
  std::mutex* mu_;
  std::uint64_t* generation_;
  bool* listening_;
};

inline constexpr std::chrono::milliseconds DICTATION_CHECK_EVERY{250};
inline constexpr std::chrono::milliseconds DICTATION_NO_TEXT_AFTER{6'000};
inline constexpr std::chrono::milliseconds DICTATION_LIMIT{20'500};

// What one watcher needs. `announce` is called at most once, with the lock released, when the
// dictation ended by itself and was still current.
struct DictationSession {
  MicState state;
  platform::Clock* clock = nullptr;
  std::optional<LogTail> tail;  // none when the helper's log has no path
  std::uint64_t generation = 0;
  std::function<void(DictationEnd)> announce;
};

// The watcher of one dictation: every 250 ms (the first check 250 ms after the start) it ends
// silently when its dictation is no longer current, else reads the new log lines. The first
// "typed", "refused" or "cancelled" status ends it with that reason; else 6 s after the check
// that first saw "HEARD " it ends with NoText; else 20.5 s after its start with Timeout (NoText
// wins when both fall due at one check). Cancelling the task ends it silently.
platform::Task<void> run_dictation_session(DictationSession session);

}  // namespace zovodevado::chat
