#include "app/modes/pdf_text_mode.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/base/alloc.h"

namespace zovodevado::app {

namespace {

constexpr auto WATCHDOG = std::chrono::seconds(30);

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  // Ends at once: the watchdog thread is not waited for and no destructors run.
  std::_Exit(status);
}

}  // namespace

std::optional<std::string> read_pdf_input(int fd) {
  std::string data;
  data.reserve(64 * 1024);
  char buf[64 * 1024];
  // Each turn either reads at least one byte or ends; the total is capped, so the loop is bounded.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (data.size() + static_cast<std::size_t>(n) > PDF_INPUT_LIMIT) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void run_pdf_text_helper() {
  // First, while the process has one thread: the heap cap and the address-space limit.
  if (!base::enter_pdf_text_limits()) end_process(PDF_TEXT_FAILED);
  try {
    std::thread([] {
      std::this_thread::sleep_for(WATCHDOG);
      std::_Exit(PDF_TEXT_FAILED);
    }).detach();
  } catch (...) {
    end_process(PDF_TEXT_FAILED);
  }
  const auto pdf = read_pdf_input(STDIN_FILENO);
  if (!pdf) end_process(PDF_TEXT_FAILED);
  // No extractor in this build: every input ends as an unreadable PDF does.
  end_process(PDF_TEXT_FAILED);
}

}  // namespace zovodevado::app
