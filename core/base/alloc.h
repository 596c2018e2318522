#pragma once
// CountingAlloc: the thin layer over the C library's allocator that every heap allocation of the
// process goes through. In the desktop application and the hosted-computer service it only
// forwards. In the PDF-text mode it also keeps the bytes in use and refuses any allocation that
// would take the total past a cap, so a hostile PDF cannot eat the computer's memory.
//
// The type is an ordinary object so that its rules can be tested on their own instances; the
// process has one instance, `process_alloc()`, which the global operator new/delete of the
// executable route through (app/global_alloc.cpp). Sizes are the requested sizes the caller passes
// back when freeing; there is no per-block header.
//
// Threads: `allocated()` changes only through sequentially consistent atomic additions, so any
// thread may allocate at any time. The switch and the cap are plain values written once while the
// process still has a single thread (`switch_on_cap`), and only read afterwards.
//
// Errors: an allocation refused at the cap, or one the C library cannot serve, answers null; what
// happens then is the caller's allocation-failure handling.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zovodevado::base {

// The heap cap of the PDF-text mode: 512 MiB.
inline constexpr std::int64_t PDF_HELPER_ALLOC_LIMIT = 536'870'912;

class CountingAlloc {
 public:
  constexpr CountingAlloc() = default;
  CountingAlloc(const CountingAlloc&) = delete;
  CountingAlloc& operator=(const CountingAlloc&) = delete;

  // A block of `size` bytes, uninitialised, or null.
  void* alloc(std::size_t size, std::size_t alignment);
  // A block of `size` zero bytes, or null.
  void* alloc_zeroed(std::size_t size, std::size_t alignment);
  // Frees a block this allocator gave out with the same size and alignment.
  void dealloc(void* block, std::size_t size, std::size_t alignment);
  // A block of `new_size` bytes holding the old contents up to the smaller size, possibly moved;
  // null on failure, and the old block then stays valid.
  void* realloc(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size);

  // Sets the cap, then switches counting on. Call while the process has a single thread.
  void switch_on_cap(std::int64_t limit) {
    limit_ = limit;
    accounting_ = true;
  }

  bool accounting() const { return accounting_; }
  std::int64_t limit() const { return limit_; }
  // Bytes of blocks allocated minus bytes of blocks freed while counting was on; may be negative
  // when blocks allocated before counting started are freed after.
  std::int64_t allocated() const { return allocated_.load(std::memory_order_seq_cst); }

  // The raw counting steps, for the global operator new/delete, which must count the same amounts
  // on both sides even where the language gives no size at delete time.
  // reserve(): adds `size`; answers false (and takes it back) when the total would pass the cap.
  bool reserve(std::int64_t size);
  void release(std::int64_t size) { allocated_.fetch_sub(size, std::memory_order_seq_cst); }

 private:
  bool accounting_ = false;
  std::int64_t limit_ = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> allocated_{0};
};

// The one instance of the process.
CountingAlloc& process_alloc();

// Whether the plain C calls serve a request of this size and alignment (else posix_memalign).
constexpr bool plain_alloc_serves(std::size_t size, std::size_t alignment) {
  return alignment <= 16 && alignment <= size;
}

// The PDF-text mode's limits, its first step while the process has one thread: the counting cap
// of PDF_HELPER_ALLOC_LIMIT on `process_alloc()`, and an address-space limit (RLIMIT_AS) of the
// current address space plus the cap plus some room, so that memory the C libraries take with
// malloc, which the counting cannot see, is bounded too. The address-space limit is skipped in
// builds with AddressSanitizer, whose shadow memory needs terabytes of address space. Answers
// false only when the limit could not be set (the counting cap is on either way).
[[nodiscard]] bool enter_pdf_text_limits();

// Lowers the soft and hard RLIMIT_AS to `bytes` (never raises them); false when refused.
[[nodiscard]] bool limit_address_space(std::uint64_t bytes);
// The current address-space size of the process in bytes (from /proc/self/statm), 0 if unknown.
std::uint64_t address_space_in_use();

}  // namespace zovodevado::base
