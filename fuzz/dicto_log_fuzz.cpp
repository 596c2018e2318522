// The dicto helper's log is written by another program: any bytes may be in it. The reader must
// never fail, read past what it got, or move its offset anywhere but just past a newline.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/chat/win_speech.h"

using zovodevado::chat::LogTail;
using zovodevado::chat::parse_dictation_statuses;
using zovodevado::chat::read_dicto_statuses;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text)
    lines += c == '\n' ? 1 : 0;
  if (parse_dictation_statuses(text).size() > lines) std::abort();

  // The same bytes as a log file, read from a first offset taken from the input.
  const int fd = ::memfd_create("dicto-log", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  LogTail tail{"/proc/self/fd/" + std::to_string(fd), size > 0 ? data[0] % (size + 8) : 0};
  const auto statuses = read_dicto_statuses(tail);
  if (tail.offset > done) std::abort();
  if (!statuses.empty() && (tail.offset == 0 || data[tail.offset - 1] != '\n')) std::abort();
  // Everything complete has been consumed: a second read finds nothing new.
  if (!read_dicto_statuses(tail).empty()) std::abort();
  ::close(fd);
  return 0;
}
