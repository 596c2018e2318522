/*
 * Tests two things: `run_pdf_text_child`, which pipes input bytes into a helper program and
 * returns what the helper prints, or nothing; and `PdfHelperSlots`, a counter that lets at most
 * two helpers run at once. Most helper tests write a small shell script into a temporary folder
 * and run it under a deadline. Each then compares the optional result and checks through /proc
 * that no child process is left unreaped. Two tests run the real binary on a PDF built in memory.
 * The slot tests check the ceiling from one thread and from eight racing threads.
 */
#include "core/attach/pdf_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/attach/pdf_maker.h"
#include "tests/support/test_support.h"

namespace zovodevado::attach {
namespace {

using namespace std::chrono_literals;
using zovodevado::testing::TempDir;

// An executable shell script standing in for the helper.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  zovodevado::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The pids of our own child processes, from every thread's list.
std::vector<std::string> own_children() {
  std::vector<std::string> out;
  std::error_code ec;
  // /proc/self/task has one entry per thread, and each `children` file lists only that thread's
  // children, so every thread's file is read. If the directory cannot be opened, the error code
  // ends the loop and the list comes back empty.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "children");
    std::string pid;
    while (f >> pid)
      out.push_back(pid);
  }
  return out;
}

TEST(RunPdfTextChild, HelperBehaviours) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::string input;
    std::optional<std::string> expected;
  };
  // One MiB is far more than a pipe buffer holds, so the "exit 0" helper quits while input is
  // still being written; the expected "" means that failed write must not spoil a clean exit.
  const std::string big(1 << 20, 'x');
  const Case cases[] = {
      {"text and status 0", "printf 'hello\\nworld'", "", "hello\nworld"},
      {"the one argument is --pdf-text", "printf '%s|%s' \"$#\" \"$1\"", "", "1|--pdf-text"},
      {"input reaches the helper", "cat", "%PDF-1.4 body", "%PDF-1.4 body"},
      {"standard error is discarded", "echo noise >&2; printf ok", "", "ok"},
      {"empty output is text", "exit 0", "", ""},
      {"output but status 3", "printf 'some text'; exit 3", "", std::nullopt},
      {"invalid UTF-8", "printf 'ab\\377cd'", "", std::nullopt},
      {"killed by a signal", "printf 'partial'; kill -9 $$", "", std::nullopt},
      {"ignores a large input and exits", "exit 0", big, ""},
      {"a grandchild keeps the output pipe open", "sleep 60 & printf done", "", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto helper = script(dir, "helper.sh", c.body);
    // The 20-second deadline only bounds a failing case: in the grandchild case, `done` is
    // expected even though `sleep 60` keeps the pipe open well past it.
    const auto got = run_pdf_text_child(c.input, 20s, {helper});
    EXPECT_EQ(got, c.expected);
    // The backgrounded `sleep` is a grandchild, not our child, so it does not appear in this list.
    EXPECT_THAT(own_children(), ::testing::IsEmpty()) << "every helper is reaped";
  }
}

TEST(RunPdfTextChild, DeadlineKillsAHungHelper) {
  TempDir dir;
  const std::string big(4 << 20, 'x');
  // With `exec` the shell becomes the sleeper itself; in the second body the shell waits on a
  // sleeping child and would print only after the deadline.
  for (const std::string body : {"exec sleep 60", "sleep 60; printf late"}) {
    SCOPED_TRACE(body);
    const auto helper = script(dir, "hang.sh", body);
    // A helper that never reads blocks the feeding thread too; the kill unblocks both threads.
    EXPECT_EQ(run_pdf_text_child(big, 200ms, {helper}), std::nullopt);
    EXPECT_THAT(own_children(), ::testing::IsEmpty());
  }
}

TEST(RunPdfTextChild, OutputPastTheCapIsNeverTaken) {
  TempDir dir;
  // 9 MB of letters: the reader stops at 8 MiB, the helper blocks on the full pipe and is killed
  // at the deadline.
  const auto helper = script(dir, "flood.sh", "head -c 9000000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(run_pdf_text_child("", 500ms, {helper}), std::nullopt);
}

TEST(RunPdfTextChild, MissingProgramGivesNothing) {
  TempDir dir;
  // A program that cannot be started yields nothing rather than an error.
  EXPECT_EQ(run_pdf_text_child("x", 1s, {dir / "absent"}), std::nullopt);
}

TEST(RunPdfTextChild, TheRealHelperReadsAGeneratedPdf) {
  const std::string pdf =
      zovodevado::testing::make_text_pdf({{"Hello attachments", "second line"}, {"Page two"}});
  const auto text = run_pdf_text_child(pdf, 20s, {ZV_BINARY});
  ASSERT_TRUE(text.has_value());
  // Lines of one page are joined by a line feed, pages by a blank line, and no line feed trails
  // the text.
  EXPECT_EQ(*text, "Hello attachments\nsecond line\n\nPage two");
}

TEST(RunPdfTextChild, TheRealHelperRefusesABrokenPdf) {
  EXPECT_EQ(run_pdf_text_child("%PDF-1.4\nnot really\n", 20s, {ZV_BINARY}), std::nullopt);
  // Empty input is refused just like a PDF with a header but no body.
  EXPECT_EQ(run_pdf_text_child("", 20s, {ZV_BINARY}), std::nullopt);
}

TEST(PdfHelperSlots, AtMostTwoAtOnce) {
  PdfHelperSlots slots;
  EXPECT_TRUE(slots.try_take());
  EXPECT_TRUE(slots.try_take());
  EXPECT_FALSE(slots.try_take());
  slots.give_back();
  EXPECT_TRUE(slots.try_take());
  // The slot given back was reused, so two are held again.
  EXPECT_EQ(slots.taken(), 2);
}

TEST(PdfHelperSlots, RacingTakersNeverPassTheCeiling) {
  PdfHelperSlots slots;
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!slots.try_take()) continue;
        const int now = inside.fetch_add(1) + 1;
        int w = worst.load();
        // Raises `worst` to `now` unless another thread already stored a higher value; a failed
        // `compare_exchange_weak` reloads `w`, so the loop re-checks against the current maximum.
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        inside.fetch_sub(1);
        slots.give_back();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // `worst` is the most threads ever seen between a successful take and its give-back.
  EXPECT_LE(worst.load(), 2);
  EXPECT_EQ(slots.taken(), 0);
}

}  // namespace
}  // namespace zovodevado::attach
