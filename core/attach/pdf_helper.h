#pragma once
// The parent side of the PDF-text helper: PDF bytes go to a child process (the program's own
// executable started with "--pdf-text"), and its tidied text comes back, or nothing. The child
// does all the parsing under its own memory cap and watchdog (app/modes/pdf_text_mode.cpp); the
// application process never parses PDF data.
//
// run_pdf_text_child is blocking: it runs on a thread of the blocking pool, starts one child and
// two threads ("pdf-in" feeds the PDF, "pdf-out" collects at most 8 MiB of output), polls every
// 15 ms until the child ends or the deadline passes, and always kills (past the deadline), reaps
// the child and joins both threads before it returns. The child is started in its own process
// group with every descriptor above 2 closed, standard error on the null device and death with
// the parent; SIGPIPE is ignored process-wide, so a child that stops reading never kills us.
//
// PdfHelperSlots is the application-wide count of running helpers (at most two): a third PDF is
// refused at once rather than queued.
//
// Errors: none are reported. Failure to find or start the program, a child that hangs, dies,
// exits with a status other than 0 or writes bytes that are not UTF-8 all give nothing.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zovodevado::attach {

inline constexpr std::size_t PDF_HELPER_OUTPUT_CAP = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds PDF_HELPER_POLL{15};
inline constexpr int MAX_PDF_HELPERS = 2;

struct PdfHelperOptions {
  // The helper program; empty means the running executable (/proc/self/exe).
  std::filesystem::path program;
};

// The text the helper wrote, or nothing on any failure. Returns at the latest about one poll
// interval after `deadline` (measured from just before the start), plus the kill and reap.
std::optional<std::string> run_pdf_text_child(std::string_view pdf,
                                              std::chrono::milliseconds deadline,
                                              const PdfHelperOptions& options = {});

// A counter of running helpers with a fixed ceiling. Thread-safe.
class PdfHelperSlots {
 public:
  explicit PdfHelperSlots(int max = MAX_PDF_HELPERS) : max_(max) {}
  // Takes one slot when fewer than `max` are taken; false at once otherwise.
  bool try_take();
  void give_back() { taken_.fetch_sub(1, std::memory_order_acq_rel); }
  int taken() const { return taken_.load(std::memory_order_acquire); }

  // The one counter of the application.
  static PdfHelperSlots& global();

 private:
  int max_;
  std::atomic<int> taken_{0};
};

}  // namespace zovodevado::attach
