#include "core/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/paths.h"

namespace zovodevado::base {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("zovodevado::files");
  return l ? l : spdlog::default_logger();
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}
std::error_code errc(std::errc e) {
  return std::make_error_code(e);
}

std::string path_key(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

// Writes to one target are serialised by one of these locks, chosen by the target's path. Two
// targets may share a lock; that only serialises them too. A fixed table keeps this bounded.
std::mutex& target_lock(const fs::path& target) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path_key(target)) % locks.size()];
}

// Files that were found unreadable and must be set aside before they are first overwritten.
struct DamagedSet {
  std::mutex mu;
  std::set<std::string> paths;
};
DamagedSet& damaged() {
  static DamagedSet d;
  return d;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure of close itself.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

IoStatus write_all_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) return unexpected(errc(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void fsync_dir(const fs::path& dir) {
  // Makes the rename itself durable. Some file systems refuse fsync on a folder; the data is in
  // place either way, so a failure here is not reported.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 16> buf{};
  bytes = std::min(bytes, buf.size());
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 0xF]);
  }
  return out;
}

// "<name>.<pid>.<hex>.tmp": answers the pid when `file` has that form for `name`.
std::optional<long> unique_temp_pid(std::string_view file, std::string_view name) {
  if (!file.starts_with(name) || file.size() <= name.size() || file[name.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = file.substr(name.size() + 1);
  if (!rest.ends_with(".tmp")) return std::nullopt;
  rest.remove_suffix(4);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 10) return std::nullopt;
  std::string_view pid = rest.substr(0, dot);
  std::string_view hex = rest.substr(dot + 1);
  if (hex.empty()) return std::nullopt;
  long value = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return value;
}

}  // namespace

fs::path json_temp_path(const fs::path& target) {
  fs::path p = target;
  p.replace_extension("json.tmp");
  return p;
}

IoStatus create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (in_refused_temp_fallback(dir)) return unexpected(errc(std::errc::permission_denied));
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return unexpected(last_error());
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) return unexpected(errc(std::errc::not_a_directory));
  }
  // Checked again once the folders exist, so a folder someone else made in between is seen too.
  if (in_refused_temp_fallback(dir)) return unexpected(errc(std::errc::permission_denied));
  return {};
}

IoResult<std::string> read_whole_file(const fs::path& path) {
  if (in_refused_temp_fallback(path)) return unexpected(errc(std::errc::permission_denied));
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return unexpected(last_error());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return unexpected(errc(std::errc::is_a_directory));
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf{};
  // Ends at end of file; each pass either appends or fails.
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

void mark_damaged(const fs::path& path) {
  auto& d = damaged();
  std::lock_guard lock(d.mu);
  d.paths.insert(path_key(path));
}

bool set_aside_if_damaged(const fs::path& path) {
  auto& d = damaged();
  {
    std::lock_guard lock(d.mu);
    if (d.paths.erase(path_key(path)) == 0) return false;
  }
  return keep_aside(path);
}

bool keep_aside(const fs::path& path) {
  struct stat st {};
  // Only a regular file is moved: a folder or a link at that path is left for the user.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fs::path bad = path;
  bad += ".bad";
  if (::rename(path.c_str(), bad.c_str()) != 0) {
    log()->warn("could not keep the unreadable file {} aside: {}", path.filename().string(),
                last_error().message());
    return false;
  }
  log()->warn("the unreadable file {} was kept as {}", path.filename().string(),
              bad.filename().string());
  return true;
}

namespace {

// After each of these steps the written bytes are handed to the kernel's write-back, so the disk
// works while the rest of the file is still being made and the fsync at the end is short.
constexpr std::uint64_t kWritebackStep = std::uint64_t{4} << 20;

}  // namespace

// The helper thread of write_behind and the one piece waiting for it. The producer hands a piece
// over only when the slot is free, so at most three buffers exist: the one being filled, the one
// waiting and the one being written. The waits below have no deadline of their own: they wait
// for write(2) calls that the caller would otherwise make itself, and a write cannot be
// abandoned half-way without leaving the file in an unknown state.
struct FileSink::Behind {
  std::mutex mu;
  std::condition_variable cv;
  std::string waiting;       // the next piece to write (or an empty buffer for reuse)
  bool has_waiting = false;  // `waiting` holds a piece
  bool busy = false;         // the thread is writing a piece
  bool stop = false;         // no more pieces come
  IoStatus error;            // the first failed write
  std::thread thread;
};

FileSink::FileSink(int fd) : fd_(fd) {}

FileSink::~FileSink() {
  (void)finish();
}

IoStatus FileSink::write_now(std::string_view bytes) {
  // Each pass writes up to the next write-back boundary, so it ends after at most
  // bytes.size() / kWritebackStep + 1 passes.
  while (!bytes.empty()) {
    const std::uint64_t room = started_ + kWritebackStep - written_;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
    if (auto st = write_all_fd(fd_, bytes.substr(0, n)); !st) return st;
    written_ += n;
    bytes.remove_prefix(n);
    if (written_ - started_ >= kWritebackStep) {
      // Only a request to start writing: the fsync before the rename still waits for every
      // byte and reports any write-back error, so a failure here is not reported.
      ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                        SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
  }
  return {};
}

IoStatus FileSink::write(std::string_view bytes) {
  if (behind_) {
    // Keeps the order: everything handed over before is written first.
    std::unique_lock lock(behind_->mu);
    behind_->cv.wait(lock, [&] { return !behind_->has_waiting && !behind_->busy; });
    if (!behind_->error) return behind_->error;
  }
  return write_now(bytes);
}

IoStatus FileSink::write_behind(std::string& piece) {
  // A small file is not worth a thread: small pieces are written at once until a big one comes.
  constexpr std::size_t kWorthAThread = 64 * 1024;
  if (!behind_ && piece.size() < kWorthAThread) {
    IoStatus st = write_now(piece);
    piece.clear();
    return st;
  }
  if (!behind_) {
    auto b = std::make_unique<Behind>();
    Behind* raw = b.get();
    try {
      b->thread = std::thread([this, raw] {
        std::string current;
        // Ends once `stop` is set and no piece is waiting.
        while (true) {
          std::unique_lock lock(raw->mu);
          raw->cv.wait(lock, [raw] { return raw->has_waiting || raw->stop; });
          if (!raw->has_waiting) return;
          current.clear();
          current.swap(raw->waiting);
          raw->has_waiting = false;
          raw->busy = true;
          const bool failed = !raw->error;
          lock.unlock();
          raw->cv.notify_all();
          // After a failure the rest is dropped: the write as a whole has failed.
          IoStatus st = failed ? IoStatus{} : write_now(current);
          lock.lock();
          if (!st && raw->error) raw->error = st;
          raw->busy = false;
          lock.unlock();
          raw->cv.notify_all();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: write in the caller's thread.
      IoStatus st = write_now(piece);
      piece.clear();
      return st;
    }
    behind_ = std::move(b);
  }
  std::unique_lock lock(behind_->mu);
  behind_->cv.wait(lock, [&] { return !behind_->has_waiting; });
  if (!behind_->error) return behind_->error;
  behind_->waiting.swap(piece);
  behind_->has_waiting = true;
  lock.unlock();
  behind_->cv.notify_all();
  piece.clear();
  return {};
}

IoStatus FileSink::finish() {
  if (!behind_) return {};
  {
    std::lock_guard lock(behind_->mu);
    behind_->stop = true;
  }
  behind_->cv.notify_all();
  if (behind_->thread.joinable()) behind_->thread.join();
  IoStatus st = behind_->error;
  behind_.reset();
  return st;
}

IoStatus write_file_atomic(const fs::path& target, std::string_view bytes,
                           const AtomicWriteOptions& options) {
  return write_file_atomic_streamed(
      target, [bytes](FileSink& sink) { return sink.write(bytes); }, options);
}

IoStatus write_file_atomic_streamed(const fs::path& target,
                                    const std::function<IoStatus(FileSink&)>& produce,
                                    const AtomicWriteOptions& options) {
  std::lock_guard lock(target_lock(target));
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto st = create_private_dirs(parent); !st) return st;
  }
  fs::path temp;
  if (options.unique_temp) {
    // Built by appending: GCC 12 warns falsely about `"." + std::string` at -O3.
    std::string name = target.filename().string();
    name.append(".").append(std::to_string(::getpid())).append(".");
    name.append(random_hex(8)).append(".tmp");
    temp = target.parent_path() / name;
  } else if (options.temp_path) {
    temp = *options.temp_path;
  } else {
    temp = json_temp_path(target);
  }
  const mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) : 0666;
  int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return unexpected(last_error());
  Fd fd(raw);
  auto fail = [&](std::error_code ec) -> IoStatus {
    fd.close();
    ::unlink(temp.c_str());
    return unexpected(ec);
  };
  // An older temporary file keeps its mode through O_TRUNC, and the umask trims a new one:
  // an explicit mode is set explicitly.
  if (options.mode && ::fchmod(fd.get(), mode) != 0) return fail(last_error());
  {
    FileSink sink(fd.get());
    IoStatus st = produce(sink);
    // Every handed-over piece is in the file (or failed) before it is synced.
    IoStatus rest = sink.finish();
    if (!st) return fail(st.error());
    if (!rest) return fail(rest.error());
  }
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (!fd.close()) {
    std::error_code ec = last_error();
    ::unlink(temp.c_str());
    return unexpected(ec);
  }
  set_aside_if_damaged(target);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::error_code ec = last_error();
    ::unlink(temp.c_str());
    return unexpected(ec);
  }
  fsync_dir(parent);
  return {};
}

void sweep_stale_temps(const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string name = target.filename().string();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  // readdir ends at the end of the folder.
  while (dirent* e = ::readdir(d)) {
    std::optional<long> pid = unique_temp_pid(e->d_name, name);
    if (!pid) continue;
    // A temporary file of a writer that is still running is left alone.
    if (*pid > 0 && ::kill(static_cast<pid_t>(*pid), 0) == 0) continue;
    if (*pid > 0 && errno == EPERM) continue;
    stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& f : stale)
    ::unlink((dir / f).c_str());
}

}  // namespace zovodevado::base
