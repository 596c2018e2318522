// A small program with the executable's counting operator new/delete and its PDF-text limits,
// built without sanitizers. The e2e tests run it to see the process-wide counting and the cap
// end a process the way they end the PDF-text mode.
//
//   alloc_probe count          counting on: C++ allocations move the total and balance out
//   alloc_probe exceed-new     PDF-text limits, then C++ allocations past the cap
//   alloc_probe exceed-malloc  PDF-text limits, then malloc (uncounted) past the address space
//
// Exit 0 when the expectation held; the exceed modes are expected to end abnormally instead.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/alloc.h"

namespace {

using zovodevado::base::process_alloc;

int count() {
  auto& a = process_alloc();
  a.switch_on_cap(zovodevado::base::PDF_HELPER_ALLOC_LIMIT);
  const auto start = a.allocated();
  {
    auto block = std::make_unique<char[]>(100'000);
    std::memset(block.get(), 1, 100'000);
    const auto during = a.allocated() - start;
    if (during < 100'000 || during > 110'000) {
      std::printf("while held: %lld\n", static_cast<long long>(during));
      return 1;
    }
    auto* aligned = new (std::align_val_t{256}) char[5000];
    if (reinterpret_cast<std::uintptr_t>(aligned) % 256 != 0) return 2;
    ::operator delete[](aligned, std::align_val_t{256});
  }
  std::vector<std::string_view> words;
  for (int i = 0; i < 1000; ++i)
    words.push_back("word");
  words.clear();
  words.shrink_to_fit();
  const auto after = a.allocated() - start;
  if (after != 0) {
    std::printf("after release: %lld\n", static_cast<long long>(after));
    return 3;
  }
  return 0;
}

int exceed_new() {
  if (!zovodevado::base::enter_pdf_text_limits()) return 10;
  // 1 MiB blocks, kept, until the cap refuses one: the process must end inside the loop.
  std::vector<std::unique_ptr<char[]>> kept;
  kept.reserve(2048);
  for (int i = 0; i < 2048; ++i) {
    kept.emplace_back(new char[1 << 20]);  // left untouched: address space, not memory
  }
  return 11;  // 2 GiB were granted: the cap did not hold
}

int exceed_malloc() {
  if (!zovodevado::base::enter_pdf_text_limits()) return 20;
  // malloc is not counted; the address-space limit must stop it before 2 GiB.
  std::vector<void*> kept;
  kept.reserve(2048);
  for (int i = 0; i < 2048; ++i) {
    void* p = std::malloc(1 << 20);
    if (p == nullptr) {
      std::printf("malloc refused after %d MiB\n", i);
      return 0;
    }
    kept.push_back(p);
  }
  return 21;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const std::string_view mode = argv[1];
  if (mode == "count") return count();
  if (mode == "exceed-new") return exceed_new();
  if (mode == "exceed-malloc") return exceed_malloc();
  return 64;
}
