#include "core/base/alloc.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zovodevado::base {

namespace {

// Room above the cap for the address space that is not heap: the thread stacks, the mappings of
// the libraries the extractor loads lazily, and malloc's own arenas.
constexpr std::uint64_t ADDRESS_SPACE_ROOM = 256ull << 20;

void* raw_alloc(std::size_t size, std::size_t alignment) {
  if (plain_alloc_serves(size, alignment)) return std::malloc(size);
  void* p = nullptr;
  if (::posix_memalign(&p, std::max<std::size_t>(alignment, 8), size) != 0) return nullptr;
  return p;
}

void* raw_alloc_zeroed(std::size_t size, std::size_t alignment) {
  if (plain_alloc_serves(size, alignment)) return std::calloc(size, 1);
  void* p = raw_alloc(size, alignment);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void* raw_realloc(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size) {
  if (plain_alloc_serves(new_size, alignment)) return std::realloc(block, new_size);
  void* p = raw_alloc(new_size, alignment);
  if (p == nullptr) return nullptr;
  std::memcpy(p, block, std::min(old_size, new_size));
  std::free(block);
  return p;
}

}  // namespace

bool CountingAlloc::reserve(std::int64_t size) {
  const std::int64_t before = allocated_.fetch_add(size, std::memory_order_seq_cst);
  // The check uses the total that this very addition produced, so two threads cannot both pass
  // the cap with one reservation each. A total exactly at the cap is allowed.
  if (before > limit_ - size) {
    allocated_.fetch_sub(size, std::memory_order_seq_cst);
    return false;
  }
  return true;
}

// Sizes past the signed range cannot be counted; no C library serves them anyway.
constexpr bool countable(std::size_t size) {
  return size <= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
}

void* CountingAlloc::alloc(std::size_t size, std::size_t alignment) {
  if (!accounting_) return raw_alloc(size, alignment);
  if (!countable(size)) return nullptr;
  const auto n = static_cast<std::int64_t>(size);
  if (!reserve(n)) return nullptr;
  void* p = raw_alloc(size, alignment);
  if (p == nullptr) release(n);
  return p;
}

void* CountingAlloc::alloc_zeroed(std::size_t size, std::size_t alignment) {
  if (!accounting_) return raw_alloc_zeroed(size, alignment);
  if (!countable(size)) return nullptr;
  const auto n = static_cast<std::int64_t>(size);
  if (!reserve(n)) return nullptr;
  void* p = raw_alloc_zeroed(size, alignment);
  if (p == nullptr) release(n);
  return p;
}

void CountingAlloc::dealloc(void* block, std::size_t size, std::size_t /*alignment*/) {
  if (accounting_) release(static_cast<std::int64_t>(size));
  std::free(block);
}

void* CountingAlloc::realloc(void* block, std::size_t old_size, std::size_t alignment,
                             std::size_t new_size) {
  if (!accounting_) return raw_realloc(block, old_size, alignment, new_size);
  if (!countable(new_size) || !countable(old_size)) return nullptr;
  if (new_size > old_size) {
    const auto grow = static_cast<std::int64_t>(new_size - old_size);
    if (!reserve(grow)) return nullptr;
    void* p = raw_realloc(block, old_size, alignment, new_size);
    if (p == nullptr) release(grow);
    return p;
  }
  void* p = raw_realloc(block, old_size, alignment, new_size);
  if (p == nullptr) return nullptr;
  release(static_cast<std::int64_t>(old_size - new_size));
  return p;
}

CountingAlloc& process_alloc() {
  // Constant-initialised, so it exists before any dynamic initialiser allocates.
  static constinit CountingAlloc instance;
  return instance;
}

bool limit_address_space(std::uint64_t bytes) {
  struct rlimit current {};
  if (::getrlimit(RLIMIT_AS, &current) != 0) return false;
  struct rlimit next = current;
  if (next.rlim_cur == RLIM_INFINITY || next.rlim_cur > bytes) next.rlim_cur = bytes;
  if (next.rlim_max == RLIM_INFINITY || next.rlim_max > bytes) next.rlim_max = bytes;
  return ::setrlimit(RLIMIT_AS, &next) == 0;
}

std::uint64_t address_space_in_use() {
  // Read with plain stdio into a stack buffer: this runs while the counting cap is on.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long long pages = 0;
  const int got = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  if (got != 1) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

bool enter_pdf_text_limits() {
  process_alloc().switch_on_cap(PDF_HELPER_ALLOC_LIMIT);
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  const std::uint64_t base = address_space_in_use();
  if (base == 0) return false;
  return limit_address_space(base + static_cast<std::uint64_t>(PDF_HELPER_ALLOC_LIMIT) +
                             ADDRESS_SPACE_ROOM);
#endif
}

}  // namespace zovodevado::base
