/*
 * Tests the startup helpers. entry_mode picks a mode from the exact first argument, and
 * prepare_webkit_environment sets WEBKIT_DISABLE_DMABUF_RENDERER only when it is unset and a given
 * path exists. The runtime folder is searched beside the program, the big-stack runner moves work
 * onto its own thread, and the PDF input reader enforces PDF_INPUT_LIMIT. Environment changes run
 * in child processes so the test process keeps its own environment.
 */
#include "app/modes/entry.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/modes/pdf_text_mode.h"
#include "tests/support/test_support.h"

namespace zovodevado::app {
namespace {

namespace fs = std::filesystem;
using zovodevado::testing::run_in_child;
using zovodevado::testing::TempDir;

// Only argv[1] is looked at, and it must match whole and case-sensitively; later arguments are
// ignored, and an empty argv means Desktop.
TEST(EntryMode, OnlyTheWholeFirstArgumentCounts) {
  struct Case {
    std::vector<const char*> argv;
    EntryMode mode;
  };
  const Case cases[] = {
      {{"zovodevado"}, EntryMode::Desktop},
      {{"zovodevado", "--pdf-text"}, EntryMode::PdfText},
      {{"zovodevado", "--pdf-text", "more", "--ostra-host"}, EntryMode::PdfText},
      {{"zovodevado", "--ostra-host"}, EntryMode::OstraHost},
      {{"zovodevado", "--pdf-text=1"}, EntryMode::Desktop},
      {{"zovodevado", "--PDF-TEXT"}, EntryMode::Desktop},
      {{"zovodevado", "--pdf-tex"}, EntryMode::Desktop},
      {{"zovodevado", "--ostra-host "}, EntryMode::Desktop},
      {{"zovodevado", "x", "--pdf-text"}, EntryMode::Desktop},
      {{"zovodevado", "", "--ostra-host"}, EntryMode::Desktop},
      {{}, EntryMode::Desktop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_mode(c.argv), c.mode) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

TEST(WebkitEnvironment, SetOnlyWhenUnsetAndTheDriverExists) {
  TempDir dir;
  const fs::path driver = dir / "nvidia";
  const fs::path absent = dir / "none";
  // The file is empty because only its existence is checked.
  zovodevado::testing::write_file(driver, "");
  struct Case {
    const char* before;  // nullptr: unset
    bool driver_present;
    const char* after;
  };
  // Unset with the path present sets "1", and unset with the path absent stays unset. Any existing
  // value, even an empty one, is left as it was.
  const Case cases[] = {
      {nullptr, true, "1"},
      {nullptr, false, nullptr},
      {"0", true, "0"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    // Each row runs in its own child. The exit codes 3, 4 and 5 mean a wrong return value, a wrong
    // presence of the variable, or a wrong value.
    const int status = run_in_child([&] {
      if (c.before == nullptr) {
        ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
      } else {
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.before, 1);
      }
      const bool set = prepare_webkit_environment(c.driver_present ? driver : absent);
      const char* now = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
      // The function answers true exactly when it set the variable itself.
      if (set != (c.before == nullptr && c.driver_present)) return 3;
      if ((now == nullptr) != (c.after == nullptr)) return 4;
      if (now != nullptr && std::string(now) != c.after) return 5;
      return 0;
    });
    EXPECT_EQ(status, 0) << (c.before ? c.before : "(unset)") << " " << c.driver_present;
  }
  // A folder counts as present as well.
  EXPECT_EQ(run_in_child([&] {
              ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
              // A directory at the path counts as present as well.
              return prepare_webkit_environment(dir.path()) ? 0 : 1;
            }),
            0);
}

TEST(RuntimeFolder, CandidatesInOrder) {
  TempDir dir;
  const fs::path bin = dir / "opt" / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "zovodevado";
  // No candidate folder exists yet.
  EXPECT_EQ(find_runtime_dir(program), std::nullopt);

  // A file named like the engine folder does not count.
  zovodevado::testing::write_file(bin / ".." / "lib" / "ZovodeVado" / "runtime" / "varodo-vira",
                                  "");
  // A candidate counts only if it holds a directory named varodo-vira; a file of that name is not
  // enough.
  EXPECT_EQ(find_runtime_dir(program), std::nullopt);
  fs::remove(bin / ".." / "lib" / "ZovodeVado" / "runtime" / "varodo-vira");
  fs::create_directories(bin / ".." / "lib" / "ZovodeVado" / "runtime" / "varodo-vira");
  EXPECT_EQ(find_runtime_dir(program), bin / ".." / "lib" / "ZovodeVado" / "runtime")
      << "the \"..\" is kept as it is";

  // A symbolic link to a folder counts; an earlier candidate wins.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(bin / "resources" / "runtime");
  // A symbolic link to a directory counts.
  fs::create_directory_symlink(dir / "elsewhere", bin / "resources" / "runtime" / "varodo-vira");
  EXPECT_EQ(find_runtime_dir(program), bin / "resources" / "runtime");
  // The order is bin/runtime, then bin/resources/runtime, then ../lib/ZovodeVado/runtime, and the
  // first one that qualifies is returned.
  fs::create_directories(bin / "runtime" / "varodo-vira");
  EXPECT_EQ(find_runtime_dir(program), bin / "runtime");

  // A bare program name has no parent folder to search.
  EXPECT_EQ(find_runtime_dir("zovodevado"), std::nullopt) << "no folder to look in";
}

TEST(RuntimeFolder, AGivenValueIsKeptUnchanged) {
  // A given value comes back unchanged without any check of the disk, even when it is empty or
  // holds arbitrary bytes.
  EXPECT_EQ(default_runtime_dir(std::string("/does/not/exist")), fs::path("/does/not/exist"));
  EXPECT_EQ(default_runtime_dir(std::string("")), fs::path(""));
  EXPECT_EQ(default_runtime_dir(std::string("rel/\xff")), fs::path("rel/\xff"));
  // The test program has no runtime folder beside it.
  EXPECT_EQ(default_runtime_dir(std::nullopt), std::nullopt);
}

TEST(BigStack, RunsTheWorkOnAThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = ::pthread_self();
  // The work runs on a new thread; pthread_getattr_np reads that thread's stack size, which must
  // be at least CONTEXT_STACK_SIZE.
  auto done = run_on_big_stack([&] {
    other_thread = ::pthread_equal(::pthread_self(), caller) == 0;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &stack);
      ::pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, CONTEXT_STACK_SIZE);

  // A one-byte stack request makes thread creation fail. The error text is fixed and checked
  // exactly.
  auto refused = run_on_big_stack([] {}, 1);  // below the smallest stack a thread can have
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unable to create thread with 8MiB stack");
}

// Feeds `bytes` to read_pdf_input through a pipe.
std::optional<std::string> read_through_pipe(std::size_t bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The writer runs on its own thread because the pipe buffer is small, and a single-threaded
  // write of megabytes would block before the reader starts.
  std::thread writer([fd = fds[1], bytes] {
    // 1 << 16 gives 65536-byte chunks.
    const std::string chunk(1 << 16, 'x');
    std::size_t left = bytes;
    while (left > 0) {
      const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
      if (n <= 0) break;  // the reader gave up
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // The read end is closed as soon as the reader returns. A writer still sending then gets an
  // error, and with SIGPIPE ignored that ends its loop instead of killing the process.
  auto got = read_pdf_input(fds[0]);
  ::close(fds[0]);
  writer.join();
  return got;
}

TEST(PdfInput, AcceptsAtMostSixteenMebibytes) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader may close its end before the writer is done
  // Empty input gives an empty string, not nullopt. Exactly PDF_INPUT_LIMIT bytes are accepted and
  // one more is refused; a bad descriptor also gives nullopt.
  EXPECT_EQ(read_through_pipe(0), std::string());
  const auto exact = read_through_pipe(PDF_INPUT_LIMIT);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), PDF_INPUT_LIMIT);
  EXPECT_EQ(read_through_pipe(PDF_INPUT_LIMIT + 1), std::nullopt);
  EXPECT_EQ(read_pdf_input(-1), std::nullopt) << "a read error";
}

}  // namespace
}  // namespace zovodevado::app
