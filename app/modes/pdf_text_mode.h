#pragma once
// The PDF-text mode: a short-lived child process of the desktop application that reads one PDF
// from standard input and writes its text to standard output, under the heap cap of the counting
// allocator, an address-space limit, an input cap and a watchdog. It reports failure only through
// its exit status (3); nothing but the text ever reaches standard output.
//
// The text is every page's text in reading order (poppler), tidied by
// attach::normalize_extracted_text and cut below 4 MiB at a character boundary. A PDF that does
// not load, a locked one, an input over 16 MiB or a failed write ends with status 3; an
// allocation past the cap ends the process abnormally (SIGABRT) with nothing on standard output.

#include <cstddef>
#include <optional>
#include <string>

namespace zovodevado::app {

inline constexpr std::size_t PDF_INPUT_LIMIT = 16 * 1024 * 1024;  // 16 MiB
inline constexpr int PDF_TEXT_FAILED = 3;

// Reads `fd` to its end, accepting at most PDF_INPUT_LIMIT bytes; none on a read error or when
// there is more.
std::optional<std::string> read_pdf_input(int fd);

// The whole mode; ends the process (status 0, or 3 on failure) and never returns.
[[noreturn]] void run_pdf_text_helper();

}  // namespace zovodevado::app
