#include "app/modes/pdf_text_mode.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/attach/pdf_tidy.h"
#include "core/base/alloc.h"

namespace zovodevado::app {

namespace {

constexpr auto WATCHDOG = std::chrono::seconds(30);

[[noreturn]] void end_process(int status) {
  // Ends at once: the watchdog thread is not waited for and no destructors run.
  std::_Exit(status);
}

// The extractor's own complaints about a damaged file would go to standard error; the parent
// discards that anyway, and the verdict is the exit status alone.
void quiet(const std::string&, void*) {}

// The text of every page in reading order (the extractor's default flow layout, the same as its
// command-line tool without -layout or -raw), each page followed by a form feed as that tool
// writes it. None when the document cannot be loaded or is locked.
std::optional<std::string> extract_text(const std::string& pdf) {
  if (pdf.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc || doc->is_locked()) return std::nullopt;
  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) {
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text.append(utf8.data(), utf8.size());
    }
    text.push_back('\f');
  }
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  // Each turn writes at least one byte or ends; bounded by the text's size.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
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

  std::optional<std::string> raw;
  try {
    raw = extract_text(*pdf);
  } catch (...) {
    raw.reset();
  }
  if (!raw) end_process(PDF_TEXT_FAILED);
  const std::string text = attach::normalize_extracted_text(*raw);
  raw.reset();
  const std::string_view out = attach::cut_at_char_boundary(text, attach::PDF_TEXT_OUTPUT_LIMIT);
  // Unbuffered: the text is written with write(2), so nothing is left to flush.
  if (!write_all(STDOUT_FILENO, out)) end_process(PDF_TEXT_FAILED);
  end_process(0);
}

}  // namespace zovodevado::app
