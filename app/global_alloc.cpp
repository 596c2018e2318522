// The global operator new and delete of the executable: every C++ allocation goes through the
// process's CountingAlloc, so the PDF-text mode's cap holds for everything the program allocates.
//
// Only the executable carries this file; the libraries and the test programs keep the standard
// operators. Builds with AddressSanitizer leave it out: the sanitizer supplies its own operators to
// find memory faults, and its shadow memory rules out the address-space limit anyway.
//
// Sizes: operator delete is not always given the size (unsized delete, arrays of trivially
// destructible types), so this layer counts the size malloc actually reserved for the block on
// both sides. The counts then always balance, and the cap check still sees each request first.

#if !defined(__SANITIZE_ADDRESS__)

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/base/alloc.h"

namespace {

using zovodevado::base::process_alloc;

void* counted_new(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;  // every new answers a distinct block
  auto& a = process_alloc();
  void* p = a.alloc(size, alignment);
  if (p != nullptr && a.accounting()) {
    // Switch the count from the requested size to what the block really holds, the amount that
    // the delete below takes back.
    const auto usable = static_cast<std::int64_t>(::malloc_usable_size(p));
    a.release(static_cast<std::int64_t>(size) - usable);
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  auto& a = process_alloc();
  if (a.accounting()) a.release(static_cast<std::int64_t>(::malloc_usable_size(p)));
  std::free(p);
}

// Exhausted memory, or the cap: one line on standard error and an immediate, unsuccessful end.
// Written with plain write(2), since nothing may be allocated here.
[[noreturn]] void allocation_failed(std::size_t size) noexcept {
  char line[80];
  char digits[24];
  int n = 0;
  std::size_t v = size;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const char prefix[] = "memory allocation of ";
  const char suffix[] = " bytes failed\n";
  std::size_t len = 0;
  for (std::size_t i = 0; i + 1 < sizeof prefix; ++i)
    line[len++] = prefix[i];
  while (n > 0)
    line[len++] = digits[--n];
  for (std::size_t i = 0; i + 1 < sizeof suffix; ++i)
    line[len++] = suffix[i];
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, len);
  std::abort();
}

void* checked_new(std::size_t size, std::size_t alignment) {
  void* p = counted_new(size, alignment);
  if (p == nullptr) allocation_failed(size);
  return p;
}

constexpr std::size_t DEFAULT_ALIGN = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(std::size_t size) {
  return checked_new(size, DEFAULT_ALIGN);
}
void* operator new[](std::size_t size) {
  return checked_new(size, DEFAULT_ALIGN);
}
void* operator new(std::size_t size, std::align_val_t al) {
  return checked_new(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return checked_new(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_new(size, DEFAULT_ALIGN);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_new(size, DEFAULT_ALIGN);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return counted_new(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return counted_new(size, static_cast<std::size_t>(al));
}

void operator delete(void* p) noexcept {
  counted_delete(p);
}
void operator delete[](void* p) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  counted_delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_delete(p);
}

#endif  // !__SANITIZE_ADDRESS__
