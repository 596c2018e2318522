#include "core/chat/win_speech.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/text.h"

namespace zovodevado::chat {

namespace fs = std::filesystem;

namespace {

// A variable that is unset, empty or not valid UTF-8 counts as missing.
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == 0) return std::nullopt;
  std::string value(raw);
  if (!base::is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool is_absolute_text(const std::optional<std::string>& v) {
  return v && !v->empty() && v->front() == '/';
}

// Closes a descriptor on every way out of a scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const base::Utf8Char c = base::decode_utf8(bytes, i);
    if (c.valid) {
      out.append(bytes.substr(i, c.len));
    } else {
      base::append_utf8(out, U'\uFFFD');
    }
    i += c.len;
  }
  return out;
}

std::optional<DictationEnd> end_of(DictoStatus s) {
  switch (s) {
    case DictoStatus::Typed:
      return DictationEnd::Typed;
    case DictoStatus::Refused:
      return DictationEnd::Refused;
    case DictoStatus::Cancelled:
      return DictationEnd::Cancelled;
    case DictoStatus::Heard:
      break;
  }
  return std::nullopt;
}

void finish_dictation(const DictationSession& s, DictationEnd end) {
  // The record is tested again under its lock: an end the user asked for since the last check
  // wins, and then nothing is announced.
  if (s.state.finish(s.generation) && s.announce) s.announce(end);
}

}  // namespace

// ---- Paths ----

DictoEnv dicto_env_from_process() {
  return DictoEnv{env_value("XDG_RUNTIME_DIR"), env_value("DICTO_BASE"), env_value("HOME")};
}

std::optional<fs::path> dicto_socket_path(const DictoEnv& env) {
  if (!is_absolute_text(env.xdg_runtime_dir)) return std::nullopt;
  return fs::path(*env.xdg_runtime_dir) / "dicto.sock";
}

std::optional<fs::path> dicto_socket_path() {
  return dicto_socket_path(dicto_env_from_process());
}

std::optional<fs::path> dicto_log_path(const DictoEnv& env) {
  if (env.dicto_base && !env.dicto_base->empty()) {
    // A relative DICTO_BASE means no log at all: HOME is not consulted then.
    if (!is_absolute_text(env.dicto_base)) return std::nullopt;
    return fs::path(*env.dicto_base) / "dicto.log";
  }
  if (env.home && !env.home->empty()) {
    fs::path folder = fs::path(*env.home) / ".local/share/dicto";
    if (folder.native().empty() || folder.native().front() != '/') return std::nullopt;
    return folder / "dicto.log";
  }
  return std::nullopt;
}

std::optional<fs::path> dicto_log_path() {
  return dicto_log_path(dicto_env_from_process());
}

bool is_dicto_socket(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode);
}

// ---- Commands ----

PublicError dictation_unavailable_error() {
  return PublicError("dictation_unavailable", "Voice typing is not available right now.");
}

PublicError dictation_busy_error() {
  return PublicError("dictation_busy", "Voice typing is busy. Try again in a moment.");
}

Status send_dicto_command(const std::optional<fs::path>& socket, std::string_view word,
                          std::chrono::microseconds timeout) {
  if (!socket || !is_dicto_socket(*socket)) return unexpected(dictation_unavailable_error());

  FdCloser sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return unexpected(dictation_unavailable_error());

  // A helper that does not drain its queue would otherwise hold the calling command forever.
  const auto us = timeout.count() < 0 ? 0 : timeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket->native();
  if (p.find('\0') != std::string::npos || p.size() >= sizeof addr.sun_path) {
    return unexpected(dictation_unavailable_error());
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);

  const ssize_t sent = ::sendto(sock.fd, word.data(), word.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addr_len);
  if (sent < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
      return unexpected(dictation_busy_error());
    }
    return unexpected(dictation_unavailable_error());
  }
  if (static_cast<std::size_t>(sent) != word.size()) {
    return unexpected(dictation_unavailable_error());
  }
  return {};
}

Status send_dictate() {
  return send_dicto_command(dicto_socket_path(), DICTATE_WORD);
}

Status send_cancel() {
  return send_dicto_command(dicto_socket_path(), CANCEL_WORD);
}

// ---- The log ----

LogTail open_log_tail(const fs::path& path) {
  struct stat st {};
  const std::uint64_t length =
      ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return LogTail{path, length};
}

std::vector<DictoStatus> read_dicto_statuses(LogTail& tail) {
  // Non-blocking, so a named pipe in the log's place cannot hold the watcher's thread; for a
  // regular file the flag changes nothing.
  FdCloser file{::open(tail.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return {};
  struct stat st {};
  const std::uint64_t length =
      ::fstat(file.fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A log that was truncated or replaced by a shorter one is read again from its start.
  if (length < tail.offset) tail.offset = 0;
  if (length == tail.offset) return {};

  // Reads exactly the bytes that were there at fstat time; what is appended meanwhile waits for
  // the next check. The loop ends at that length, at the end of the file or at an error.
  std::string bytes(static_cast<std::size_t>(length - tail.offset), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(file.fd, bytes.data() + got, bytes.size() - got,
                              static_cast<off_t>(tail.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  const std::size_t last_newline = bytes.rfind('\n');
  // No complete line yet: it is read again, whole, once its newline arrives.
  if (last_newline == std::string::npos) return {};
  tail.offset += last_newline + 1;
  return parse_dictation_statuses(lossy_utf8(std::string_view(bytes).substr(0, last_newline)));
}

std::vector<DictoStatus> parse_dictation_statuses(std::string_view text) {
  std::vector<DictoStatus> out;
  std::size_t start = 0;
  // One line per pass; `start` only moves forward, so the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("OK escribe") != std::string_view::npos) {
      out.push_back(DictoStatus::Typed);
    } else if (line.find("DICTATE cancelled") != std::string_view::npos) {
      out.push_back(DictoStatus::Cancelled);
    } else if (line.find("REFUSED") != std::string_view::npos) {
      out.push_back(DictoStatus::Refused);
    } else if (line.find("HEARD ") != std::string_view::npos) {
      out.push_back(DictoStatus::Heard);
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

// ---- The record and the watcher ----

std::string_view word(DictationEnd end) {
  switch (end) {
    case DictationEnd::Typed:
      return "typed";
    case DictationEnd::Refused:
      return "refused";
    case DictationEnd::Cancelled:
      return "cancelled";
    case DictationEnd::NoText:
      return "no_text";
    case DictationEnd::Timeout:
      return "timeout";
  }
  return "timeout";
}

namespace {
// The record a default MicState owns.
struct OwnedRecord {
  std::mutex mu;
  std::uint64_t generation = 0;
  bool listening = false;
};
}  // namespace

MicState::MicState() {
  auto own = std::make_shared<OwnedRecord>();
  mu_ = &own->mu;
  generation_ = &own->generation;
  listening_ = &own->listening;
  keep_ = std::move(own);
}

MicState::MicState(std::shared_ptr<const void> keep, std::mutex& lock, std::uint64_t& generation,
                   bool& listening)
    : keep_(std::move(keep)), mu_(&lock), generation_(&generation), listening_(&listening) {}

std::uint64_t MicState::begin() const {
  std::lock_guard lock(*mu_);
  *listening_ = true;
  *generation_ += 1;
  return *generation_;
}

bool MicState::end_by_user() const {
  std::lock_guard lock(*mu_);
  *generation_ += 1;
  const bool was = *listening_;
  *listening_ = false;
  return was;
}

bool MicState::is_current(std::uint64_t g) const {
  std::lock_guard lock(*mu_);
  return *listening_ && *generation_ == g;
}

bool MicState::finish(std::uint64_t g) const {
  std::lock_guard lock(*mu_);
  if (!*listening_ || *generation_ != g) return false;
  *listening_ = false;
  return true;
}

MicState::Snapshot MicState::snapshot() const {
  std::lock_guard lock(*mu_);
  return Snapshot{*generation_, *listening_};
}

platform::Task<void> run_dictation_session(DictationSession session) {
  if (!session.clock) co_return;
  platform::Clock& clock = *session.clock;
  const auto start = clock.now();
  std::optional<platform::Clock::TimePoint> heard_at;

  // Each pass waits one check interval, so the limit is reached after about 82 passes; the cap
  // only guards against a clock that never moves.
  constexpr int kMaxChecks = 100'000;
  for (int check = 0; check < kMaxChecks; ++check) {
    const bool slept = co_await clock.sleep_for(DICTATION_CHECK_EVERY);
    if (!slept) co_return;
    if (!session.state.is_current(session.generation)) co_return;

    const auto now = clock.now();
    std::optional<DictationEnd> end;
    if (session.tail) {
      for (DictoStatus status : read_dicto_statuses(*session.tail)) {
        if (status == DictoStatus::Heard) {
          if (!heard_at) heard_at = now;
          continue;
        }
        // The first final status ends the walk; whatever follows it is dropped.
        end = end_of(status);
        break;
      }
    }
    if (!end && heard_at && now - *heard_at >= DICTATION_NO_TEXT_AFTER) end = DictationEnd::NoText;
    if (!end && now - start >= DICTATION_LIMIT) end = DictationEnd::Timeout;
    if (end) {
      finish_dictation(session, *end);
      co_return;
    }
  }
  finish_dictation(session, DictationEnd::Timeout);
}

}  // namespace zovodevado::chat
