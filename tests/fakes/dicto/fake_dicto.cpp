#include "tests/fakes/dicto/fake_dicto.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zovodevado::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFillWord = "fill";

sockaddr_un address_of(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, p.c_str(), p.native().size());
  return addr;
}

int bind_datagram(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr = address_of(p);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

// Sends from a non-blocking sender until the receiver's queue refuses more. Bounded: the kernel's
// queue holds a handful of datagrams; the cap only guards a kernel that would take everything.
int fill_queue(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr = address_of(p);
  for (int i = 0; i < 100'000; ++i) {
    ssize_t n = ::sendto(fd, kFillWord.data(), kFillWord.size(), 0,
                         reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
    if (n < 0) break;
  }
  ::close(fd);
  throw std::runtime_error("could not fill the helper's queue");
}

std::string clock_stamp() {
  // The helper's lines carry a time; its exact form is the helper's own.
  return "2024-01-01 10:00:00";
}

}  // namespace

FakeDicto::FakeDicto(Mode mode)
    : runtime_dir_(dir_ / "run"), log_dir_(dir_ / "dicto"), mode_(mode) {
  fs::create_directories(runtime_dir_);
  fs::create_directories(log_dir_);
  // The helper writes some lines before any dictation; they must never count.
  write_file(log_path(), clock_stamp() + " dicto ready\n" + clock_stamp() + " HEARD earlier\n");
  fd_ = bind_datagram(socket_path());
  if (mode == Mode::Busy) fillers_.push_back(fill_queue(socket_path()));
  receiver_ = std::thread([this] { receive_loop(); });
}

FakeDicto::~FakeDicto() {
  stop_receiver();
  for (int fd : fillers_)
    ::close(fd);
}

void FakeDicto::stop_receiver() {
  stop_ = true;
  if (receiver_.joinable()) receiver_.join();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FakeDicto::set_mode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::vector<std::string> FakeDicto::words() const {
  std::lock_guard lock(mu_);
  return words_;
}

bool FakeDicto::wait_for_words(std::size_t n, std::chrono::milliseconds deadline) const {
  return wait_until([&] { return words().size() >= n; }, deadline);
}

void FakeDicto::log_line(std::string_view text) {
  log_raw(clock_stamp() + " " + std::string(text) + "\n");
}

void FakeDicto::log_raw(std::string_view bytes) {
  int fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the log");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void FakeDicto::receive_loop() {
  // Ends when the destructor (or unbind) sets stop_; each wait is a short poll.
  while (!stop_) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (mode_ != Mode::Busy) fd = fd_;
    }
    if (fd < 0) {
      pollfd none{};
      ::poll(&none, 0, 10);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    std::array<char, 256> buf{};
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    std::string word(buf.data(), static_cast<std::size_t>(n));
    if (word == kFillWord) continue;
    on_word(word);
  }
}

void FakeDicto::on_word(const std::string& word) {
  Mode mode;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
  }
  if (word == "dictate") {
    log_line("DICTATE start");
    switch (mode) {
      case Mode::Heard:
        log_line("HEARD hola mundo");
        break;
      case Mode::Refused:
        log_line("REFUSED: another dictation is running");
        break;
      case Mode::Cancelled:
        log_line("DICTATE cancelled");
        break;
      case Mode::Silent:
      case Mode::Busy:
        break;
    }
  } else if (word == "cancel") {
    log_line("DICTATE cancelled");
  }
  std::lock_guard lock(mu_);
  words_.push_back(word);
}

void FakeDicto::remove_socket() {
  fs::remove(socket_path());
}

void FakeDicto::replace_with_file() {
  fs::remove(socket_path());
  write_file(socket_path(), "not a socket");
}

void FakeDicto::replace_with_symlink() {
  // The real socket moves beside the folder; its bound descriptor keeps receiving there.
  const fs::path real = dir_ / "real.sock";
  fs::rename(socket_path(), real);
  fs::create_symlink(real, socket_path());
}

void FakeDicto::unbind() {
  stop_receiver();
  // The file stays behind, as after a helper that died without cleaning up.
}

}  // namespace zovodevado::testing
