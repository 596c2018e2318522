/*
 * Exercises CountingAlloc, an allocator that counts the bytes it hands out against a cap once
 * switch_on_cap turns accounting on, together with the process-wide instance and a child-process
 * address-space limit. Each test builds its own CountingAlloc and checks allocated() after every
 * alloc, alloc_zeroed, realloc and dealloc. Every block is freed with the size and alignment it
 * was requested with, so each test ends with the count back at zero. A refused request must leave
 * the count untouched. A free always subtracts, even for a block taken before accounting started.
 */
#include "core/base/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace zovodevado::base {
namespace {

// Checks the address's remainder by the alignment, so the alignment must be nonzero; an address of
// 0x1040 passes for 64 because 0x1040 % 64 == 0.
bool aligned_to(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

TEST(CountingAlloc, ChoosesThePlainOrTheAlignedPath) {
  struct Case {
    std::size_t size;
    std::size_t alignment;
    bool plain;
  };
  // The expected values fit one rule: the plain path serves a request only when the alignment is
  // at most 16 and no larger than the size, so {0, 1} goes to the aligned path because 1 > 0.
  const Case cases[] = {
      {1, 1, true},     // the smallest plain request
      {64, 64, false},  // alignment above 16
      {8, 16, false},   // alignment larger than the size
      {16, 16, true},   // both at the limit
      {0, 1, false},    // alignment larger than an empty size
  };
  CountingAlloc a;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes at alignment " << c.alignment);
    EXPECT_EQ(plain_alloc_serves(c.size, c.alignment), c.plain);
    void* p = a.alloc(c.size, c.alignment);
    // A zero-byte request may come back null, so only nonzero sizes are checked and written;
    // dealloc still receives whatever pointer was returned.
    if (c.size > 0) {
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(aligned_to(p, c.alignment));
      std::memset(p, 0xAB, c.size);
    }
    a.dealloc(p, c.size, c.alignment);
  }
  // switch_on_cap is never called in this test, so every request above took the uncounted path.
  EXPECT_EQ(a.allocated(), 0) << "nothing is counted while accounting is off";
}

// The cap is inclusive: 60 + 40 reaches 100 exactly, and any further byte is refused by alloc and
// alloc_zeroed alike.
TEST(CountingAlloc, CapAllowsExactlyTheLimit) {
  CountingAlloc a;
  a.switch_on_cap(100);
  void* p60 = a.alloc(60, 1);
  void* p40 = a.alloc(40, 1);
  ASSERT_NE(p60, nullptr);
  ASSERT_NE(p40, nullptr);
  EXPECT_EQ(a.allocated(), 100);
  EXPECT_EQ(a.alloc(1, 1), nullptr);
  EXPECT_EQ(a.alloc_zeroed(1, 1), nullptr);
  EXPECT_EQ(a.allocated(), 100) << "a refused request takes nothing";
  a.dealloc(p40, 40, 1);
  EXPECT_EQ(a.allocated(), 60);
  a.dealloc(p60, 60, 1);
  EXPECT_EQ(a.allocated(), 0);
}

TEST(CountingAlloc, ReallocGrowthIsCappedAndShrinkGivesBack) {
  CountingAlloc a;
  a.switch_on_cap(100);
  auto* p = static_cast<unsigned char*>(a.alloc(60, 1));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 60; ++i)
    p[i] = static_cast<unsigned char>(i);

  // Growing 60 to 120 would put the count at 120, over the cap of 100, so realloc returns null and
  // the old block and its count of 60 stay in place.
  EXPECT_EQ(a.realloc(p, 60, 1, 120), nullptr);
  EXPECT_EQ(a.allocated(), 60);
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(p[i], i) << "the old block stays usable";

  // Shrinking 60 to 10 gives back 50 bytes, which makes room for the later growth from 10 to
  // exactly 100.
  auto* q = static_cast<unsigned char*>(a.realloc(p, 60, 1, 10));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(a.allocated(), 10);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(q[i], i);

  auto* r = static_cast<unsigned char*>(a.realloc(q, 10, 1, 100));
  ASSERT_NE(r, nullptr) << "growing up to exactly the cap is allowed";
  EXPECT_EQ(a.allocated(), 100);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(r[i], i);
  a.dealloc(r, 100, 1);
  EXPECT_EQ(a.allocated(), 0);
}

TEST(CountingAlloc, AlignedReallocKeepsContentsAndAlignment) {
  CountingAlloc a;
  // PDF_HELPER_ALLOC_LIMIT is only a generous cap here; the point is that an aligned block moved
  // by realloc keeps both its bytes and its 64-byte alignment, and is counted at its new size.
  a.switch_on_cap(PDF_HELPER_ALLOC_LIMIT);
  auto* p = static_cast<unsigned char*>(a.alloc(64, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i)
    p[i] = static_cast<unsigned char>(255 - i);
  auto* q = static_cast<unsigned char*>(a.realloc(p, 64, 64, 256));
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(aligned_to(q, 64));
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(q[i], 255 - i);
  EXPECT_EQ(a.allocated(), 256);
  a.dealloc(q, 256, 64);
  EXPECT_EQ(a.allocated(), 0);
}

TEST(CountingAlloc, ZeroedBlocksAreZeroOnBothPaths) {
  CountingAlloc a;
  a.switch_on_cap(1 << 20);
  // Alignment 1 goes through the plain path and 128 through the aligned one, so both zeroing
  // routes are covered.
  for (std::size_t alignment : {std::size_t{1}, std::size_t{128}}) {
    auto* p = static_cast<unsigned char*>(a.alloc_zeroed(4096, alignment));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned_to(p, alignment));
    for (std::size_t i = 0; i < 4096; ++i)
      ASSERT_EQ(p[i], 0) << "byte " << i;
    EXPECT_EQ(a.allocated(), 4096);
    a.dealloc(p, 4096, alignment);
  }
  EXPECT_EQ(a.allocated(), 0);
}

TEST(CountingAlloc, FreeingAnUncountedBlockGoesBelowZero) {
  CountingAlloc a;
  void* before = a.alloc(50, 1);  // allocated while accounting is off
  ASSERT_NE(before, nullptr);
  a.switch_on_cap(1000);
  void* counted = a.alloc(20, 1);
  ASSERT_NE(counted, nullptr);
  a.dealloc(before, 50, 1);
  // The 50 bytes were never added but are subtracted on free: 20 − 50 gives −30, and freeing the
  // counted 20 gives −50.
  EXPECT_EQ(a.allocated(), -30);
  a.dealloc(counted, 20, 1);
  EXPECT_EQ(a.allocated(), -50);
}

TEST(CountingAlloc, SizesPastTheSignedRangeAreRefusedUncounted) {
  CountingAlloc a;
  a.switch_on_cap(std::numeric_limits<std::int64_t>::max());
  // SIZE_MAX does not fit in the signed 64-bit count, so it must be refused before any
  // reservation; realloc to it must also keep the old 8 bytes counted.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(a.alloc(huge, 1), nullptr);
  EXPECT_EQ(a.alloc(huge, 64), nullptr);
  EXPECT_EQ(a.alloc_zeroed(huge, 1), nullptr);
  void* p = a.alloc(8, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(a.realloc(p, 8, 1, huge), nullptr);
  EXPECT_EQ(a.allocated(), 8);
  a.dealloc(p, 8, 1);
  EXPECT_EQ(a.allocated(), 0);
}

TEST(CountingAlloc, ALibraryRefusalGivesTheReservationBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on requests this large instead of refusing them";
#else
  CountingAlloc a;
  a.switch_on_cap(std::numeric_limits<std::int64_t>::max());
  // Within the cap, but no C library can serve it.
  const std::size_t size = std::size_t{1} << 62;
  EXPECT_EQ(a.alloc(size, 1), nullptr);
  EXPECT_EQ(a.alloc(size, 64), nullptr);
  EXPECT_EQ(a.alloc_zeroed(size, 1), nullptr);
  EXPECT_EQ(a.allocated(), 0);
  void* p = a.alloc(8, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(a.realloc(p, 8, 1, size), nullptr);
  EXPECT_EQ(a.allocated(), 8);
  a.dealloc(p, 8, 1);
#endif
}

TEST(CountingAlloc, ThreadsCannotPassTheCapTogether) {
  // 8 threads race for 10-byte blocks under a cap of 1000: exactly 100 reservations succeed, and
  // the total never passes the cap whatever the interleaving.
  CountingAlloc a;
  // 1000 / 10 allows exactly 100 grants; the check inside each thread reads the shared count after
  // every attempt.
  a.switch_on_cap(1000);
  constexpr int THREADS = 8;
  constexpr int TRIES = 50;
  std::vector<std::vector<void*>> got(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread appends only to its own vector, so got needs no lock; the totals are read after
    // join.
    threads.emplace_back([&a, &mine = got[t]] {
      for (int i = 0; i < TRIES; ++i) {
        if (void* p = a.alloc(10, 1)) mine.push_back(p);
        EXPECT_LE(a.allocated(), 1000);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  std::size_t granted = 0;
  for (const auto& mine : got)
    granted += mine.size();
  EXPECT_EQ(granted, 100u);
  EXPECT_EQ(a.allocated(), 1000);
  for (auto& mine : got) {
    for (void* p : mine)
      a.dealloc(p, 10, 1);
  }
  EXPECT_EQ(a.allocated(), 0);
}

TEST(CountingAlloc, TheProcessInstanceStartsOffAndUncapped) {
  const CountingAlloc& a = process_alloc();
  EXPECT_FALSE(a.accounting());
  EXPECT_EQ(a.limit(), std::numeric_limits<std::int64_t>::max());
  // 536,870,912 bytes is 2^29, that is 512 MiB.
  EXPECT_EQ(PDF_HELPER_ALLOC_LIMIT, 536'870'912);
}

TEST(AddressSpaceLimit, BoundsMallocInAChild) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs unbounded address space";
#else
  // The limit is applied in a child process so the test runner keeps its own address space; each
  // nonzero return code names the step that failed.
  const int status = zovodevado::testing::run_in_child([] {
    const std::uint64_t base = address_space_in_use();
    if (base == 0) return 2;
    // 64u << 20 is 64 MiB above the usage measured just before, so a 256 MiB request must fail
    // while a 1 MiB one still succeeds.
    if (!limit_address_space(base + (64u << 20))) return 3;
    // 256 MiB cannot fit under a limit 64 MiB above what the process already uses.
    void* p = std::malloc(256u << 20);
    if (p != nullptr) return 4;
    void* small = std::malloc(1 << 20);
    if (small == nullptr) return 5;
    std::free(small);
    return 0;
  });
  EXPECT_EQ(status, 0);
#endif
}

}  // namespace
}  // namespace zovodevado::base
