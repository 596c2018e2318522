/*
 * Tests the file helpers: whole-file atomic writes through a temporary file and rename, streamed
 * atomic writes whose pieces may be handed to a background writer, whole-file reads, keeping a
 * damaged file aside as .bad, sweeping temporary files of writers that are no longer running, and
 * refusing a foreign temporary data folder. Every test works inside its own TempDir. The umask is
 * changed only around a single call and restored straight after. TMPDIR, file size limits and
 * signal handling are changed only inside run_in_child, so the test runner keeps its own settings.
 */
#include "core/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace zovodevado::base {
namespace {

namespace fs = std::filesystem;
using testing::file_exists;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(JsonTempPath, ReplacesTheExtension) {
  // The result always ends in .json.tmp: a .json extension is replaced, and a missing extension is
  // added.
  EXPECT_EQ(json_temp_path("/d/app-settings.json"), fs::path("/d/app-settings.json.tmp"));
  EXPECT_EQ(json_temp_path("/d/agent.json"), fs::path("/d/agent.json.tmp"));
  EXPECT_EQ(json_temp_path("/d/noext"), fs::path("/d/noext.json.tmp"));
}

TEST(WriteFileAtomic, CreatesPrivateFoldersAndWritesBytes) {
  TempDir tmp;
  const fs::path target = tmp / "a/b/file.json";
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  // Missing parent folders are created with mode 0700, and the temporary file is gone after a
  // successful write.
  EXPECT_EQ(file_mode(tmp / "a"), 0700u);
  EXPECT_EQ(file_mode(tmp / "a/b"), 0700u);
  EXPECT_FALSE(file_exists(tmp / "a/b/file.json.tmp"));
  // A second write replaces the whole content, also when shorter.
  ASSERT_TRUE(write_file_atomic(target, "1"));
  EXPECT_EQ(read_file(target), "1");
}

TEST(WriteFileAtomic, ExplicitModeCoversOldTempAndUmask) {
  TempDir tmp;
  const fs::path target = tmp / "secrets.json";
  // The leftover temporary file is 0666 and the umask is 0, so only the explicit mode can give the
  // target 0600.
  write_file(tmp / "secrets.json.tmp", "old");
  ::chmod((tmp / "secrets.json.tmp").c_str(), 0666);
  // The umask belongs to the whole process, so it is restored right after the call, before any
  // assertion can end the test early.
  mode_t old_mask = ::umask(0);
  AtomicWriteOptions opts;
  opts.mode = 0600;
  auto st = write_file_atomic(target, "x", opts);
  ::umask(old_mask);
  ASSERT_TRUE(st);
  EXPECT_EQ(file_mode(target), 0600u);
}

TEST(WriteFileAtomic, DefaultModeFollowsUmask) {
  TempDir tmp;
  mode_t old_mask = ::umask(022);
  auto st = write_file_atomic(tmp / "f.json", "x");
  ::umask(old_mask);
  ASSERT_TRUE(st);
  // With no mode given the file gets 0666 masked by 022, which is 0644.
  EXPECT_EQ(file_mode(tmp / "f.json"), 0644u);
}

// The temporary name is predictable; a link planted there must not redirect the write.
TEST(WriteFileAtomic, RefusesLinkAtTemporaryPath) {
  TempDir tmp;
  const fs::path victim = tmp / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, tmp / "f.json.tmp");
  auto st = write_file_atomic(tmp / "f.json", "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(file_exists(tmp / "f.json"));
}

TEST(WriteFileAtomic, FailureLeavesTargetUnchanged) {
  TempDir tmp;
  const fs::path target = tmp / "f.json";
  write_file(target, "old");
  // A folder where the temporary file must go makes the write fail before the rename.
  fs::create_directory(tmp / "f.json.tmp");
  EXPECT_FALSE(write_file_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "old");
  // A file where a parent folder must go.
  write_file(tmp / "plain", "x");
  // Here the parent "plain" is a regular file, so the expected error is not_a_directory.
  auto st = write_file_atomic(tmp / "plain/f.json", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::errc::not_a_directory);
}

TEST(WriteFileAtomic, OwnTemporaryPathAndUniqueNames) {
  TempDir tmp;
  AtomicWriteOptions custom;
  custom.temp_path = tmp / "custom.tmp";
  // A caller-chosen temporary path is used and then removed.
  ASSERT_TRUE(write_file_atomic(tmp / "f.json", "a", custom));
  EXPECT_EQ(read_file(tmp / "f.json"), "a");
  EXPECT_FALSE(file_exists(tmp / "custom.tmp"));

  AtomicWriteOptions unique;
  unique.unique_temp = true;
  ASSERT_TRUE(write_file_atomic(tmp / "config.json", "b", unique));
  EXPECT_EQ(read_file(tmp / "config.json"), "b");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    files += e.is_regular_file() ? 1 : 0;
  // Only f.json and config.json may remain, so the unique temporary name was renamed or removed
  // too.
  EXPECT_EQ(files, 2u);  // no temporary file left behind
}

// Concurrent writers of one target: every read sees one whole content, never a mix, and no
// temporary file survives.
TEST(WriteFileAtomic, ConcurrentWritersOfOneTarget) {
  TempDir tmp;
  const fs::path target = tmp / "f.json";
  // The two contents differ in length and byte, so a mix of two writes would show as a wrong size
  // or as both letters.
  const std::string a(100000, 'a');
  const std::string b(50000, 'b');
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // (t + i) % 2 alternates the content within each thread and between threads; every single
        // write must succeed even though all four share the same target.
        if (!write_file_atomic(target, (t + i) % 2 == 0 ? a : b)) ++failures;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = read_file(target);
  EXPECT_TRUE(got == a || got == b);
  EXPECT_FALSE(file_exists(tmp / "f.json.tmp"));
}

// Text whose bytes tell their offsets apart, so a piece written twice, dropped or out of order
// shows as a difference.
std::string numbered_text(std::size_t size, std::size_t seed) {
  std::string out;
  out.reserve(size + 16);
  // Each number is seed × 1,000,003 + i followed by a comma, so pieces of equal size still differ
  // by seed; seed 1 starts "1000003,1000004,". The resize cuts to the exact size, possibly inside
  // a number.
  for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(seed * 1'000'003 + i) + ",";
  out.resize(size);
  return out;
}

TEST(WriteFileAtomicStreamed, PiecesLandInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // each piece's size
    std::vector<bool> behind;        // handed over (true) or written at once (false)
  };
  // 4'194'304 is 4 MiB and 65'536 is 64 KiB; the sizes span zero, small and multi-megabyte pieces.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one small piece", {10}, {true}},
      {"small pieces only", {100, 0, 5000}, {true, true, false}},
      {"big pieces behind", {300'000, 300'000, 1}, {true, true, true}},
      {"small before big", {10, 70'000, 20}, {true, true, true}},
      // A plain write after handed-over pieces waits for them.
      {"mixed", {200'000, 7, 200'000, 9'000'000, 65'536}, {true, false, true, false, true}},
      // Crosses several write-back steps in one piece and over many.
      {"large", {5'000'000, 3'000'000, 4'194'304}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = tmp / "store.json";
    write_file(target, "old");
    std::string expected;
    auto st = write_file_atomic_streamed(target, [&](FileSink& sink) -> IoStatus {
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        std::string piece = numbered_text(c.sizes[i], i);
        // The piece is added to expected before it is handed over, because write_behind must empty
        // the string it takes.
        expected += piece;
        if (c.behind[i]) {
          if (auto r = sink.write_behind(piece); !r) return r;
          // A nonempty piece after a successful write_behind means the sink did not take it, which
          // the test reports as invalid_argument.
          if (!piece.empty()) return unexpected(std::make_error_code(std::errc::invalid_argument));
        } else if (auto r = sink.write(piece); !r) {
          return r;
        }
      }
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    // The target must equal every piece in order, and the temporary file must be gone.
    EXPECT_EQ(read_file(target), expected);
    EXPECT_FALSE(file_exists(tmp / "store.json.tmp"));
  }
}

TEST(WriteFileAtomicStreamed, ProducerErrorLeavesTargetUnchanged) {
  TempDir tmp;
  const fs::path target = tmp / "store.json";
  write_file(target, "old");
  const auto refused = std::make_error_code(std::errc::no_space_on_device);
  // One megabyte is handed to the background writer before the producer fails; the result must
  // carry the producer's own error and the target must stay "old".
  auto st = write_file_atomic_streamed(target, [&](FileSink& sink) -> IoStatus {
    std::string piece(1'000'000, 'x');
    if (auto r = sink.write_behind(piece); !r) return r;
    return unexpected(refused);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), refused);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(file_exists(tmp / "store.json.tmp"));
}

// A write that fails in the helper thread (here: the file size limit) fails the whole write, even
// when the producer never sees the error itself.
TEST(WriteFileAtomicStreamed, FailedBackgroundWriteFailsTheWrite) {
  TempDir tmp;
  const fs::path target = tmp / "store.json";
  write_file(target, "old");
  // Run in a child because the file size limit and the SIGXFSZ handling belong to the whole
  // process.
  int rc = testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    // 1.5 MB lets the first 1 MB piece through and stops the second, so the limit is reached in
    // the background writer.
    lim.rlim_cur = lim.rlim_max = 1'500'000;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    // The second pass ignores every write_behind error and reports success; the whole write must
    // still fail with file_too_large.
    for (int ignore_errors = 0; ignore_errors < 2; ++ignore_errors) {
      auto st = write_file_atomic_streamed(target, [&](FileSink& sink) -> IoStatus {
        for (int i = 0; i < 4; ++i) {
          std::string piece(1'000'000, 'x');
          auto r = sink.write_behind(piece);
          if (!r && ignore_errors == 0) return r;
        }
        return {};
      });
      // Return codes: 1 or 2 if a pass succeeded, 3 for a wrong error, 4 if the target changed, 5
      // if a temporary file was left.
      if (st) return 1 + ignore_errors;
      if (st.error() != std::errc::file_too_large) return 3;
      if (read_file(target) != "old") return 4;
      if (file_exists(tmp / "store.json.tmp")) return 5;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ReadWholeFile, ContentAndErrors) {
  TempDir tmp;
  // 300,000 bytes checks that a large file is read in full, not just its first part.
  std::string big(300000, 'z');
  write_file(tmp / "big", big);
  auto got = read_whole_file(tmp / "big");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  auto missing = read_whole_file(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // Opening a folder must fail with is_a_directory.
  auto folder = read_whole_file(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST(KeepAside, MovesRegularFilesOnly) {
  TempDir tmp;
  write_file(tmp / "a.json", "broken");
  ::chmod((tmp / "a.json").c_str(), 0640);
  // An older .bad copy is replaced by the newly kept file, and the kept file keeps its 0640 mode.
  write_file(tmp / "a.json.bad", "older copy");
  EXPECT_TRUE(keep_aside(tmp / "a.json"));
  EXPECT_FALSE(file_exists(tmp / "a.json"));
  EXPECT_EQ(read_file(tmp / "a.json.bad"), "broken");
  EXPECT_EQ(file_mode(tmp / "a.json.bad"), 0640u);
  // Missing files and folders are refused, and the folder is left where it was.
  EXPECT_FALSE(keep_aside(tmp / "missing.json"));
  fs::create_directory(tmp / "dir.json");
  EXPECT_FALSE(keep_aside(tmp / "dir.json"));
  EXPECT_TRUE(fs::is_directory(tmp / "dir.json"));
}

TEST(KeepAside, DamagedFileIsKeptBeforeFirstOverwriteOnly) {
  TempDir tmp;
  const fs::path target = tmp / "s.json";
  write_file(target, "{broken");
  // The mark makes the next atomic write keep the old content as .bad before replacing it.
  mark_damaged(target);
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_file(tmp / "s.json.bad"), "{broken");
  EXPECT_EQ(read_file(target), "{}");
  // The mark is used up: the next write does not replace the kept copy.
  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}"));
  EXPECT_EQ(read_file(tmp / "s.json.bad"), "{broken");
  EXPECT_FALSE(set_aside_if_damaged(target));
}

TEST(SweepStaleTemps, RemovesOnlyDeadWritersFiles) {
  TempDir tmp;
  const fs::path target = tmp / "config.json";
  // A pid that cannot be running: above the kernel's pid limit.
  write_file(tmp / "config.json.99999999.ab12.tmp", "dead");
  // The running test's own temporary file must survive the sweep.
  write_file(tmp / ("config.json." + std::to_string(::getpid()) + ".cd34.tmp"), "alive");
  // Only names of the form target.pid.tag.tmp with a numeric pid of a process that is not running
  // are removed; the plain .tmp name, another target's file and a non-numeric pid stay.
  write_file(tmp / "config.json.tmp", "not ours to sweep");
  write_file(tmp / "other.json.99999999.ab12.tmp", "other target");
  write_file(tmp / "config.json.x.ab12.tmp", "not the form");
  sweep_stale_temps(target);
  EXPECT_FALSE(file_exists(tmp / "config.json.99999999.ab12.tmp"));
  EXPECT_TRUE(file_exists(tmp / ("config.json." + std::to_string(::getpid()) + ".cd34.tmp")));
  EXPECT_TRUE(file_exists(tmp / "config.json.tmp"));
  EXPECT_TRUE(file_exists(tmp / "other.json.99999999.ab12.tmp"));
  EXPECT_TRUE(file_exists(tmp / "config.json.x.ab12.tmp"));
}

TEST(Files, NoDescriptorLeaks) {
  TempDir tmp;
  auto count_open = [] {
    int n = 0;
    // The directory iterator holds its own descriptor during both counts, so equal counts still
    // mean the calls leaked none.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  int before = count_open();
  ASSERT_TRUE(write_file_atomic(tmp / "f.json", "x"));
  ASSERT_TRUE(read_whole_file(tmp / "f.json"));
  EXPECT_EQ(count_open(), before);
}

// The temporary data folder is in a place every user can write; when someone else's folder or
// link stands there, nothing is written into it or read from it.
TEST(Files, ForeignTemporaryDataFolderIsRefused) {
  TempDir tmp;
  int rc = testing::run_in_child([&] {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const fs::path fallback = tmp.path() / ("zovodevado-" + std::to_string(::geteuid()));
    fs::create_directory(tmp.path() / "planted");
    write_file(tmp.path() / "planted/app-settings.json", "{}");
    // A link to another folder stands where the per-user fallback folder zovodevado-<euid>
    // belongs.
    fs::create_directory_symlink(tmp.path() / "planted", fallback);
    auto w = write_file_atomic(fallback / "secrets.json", "{}");
    // Writing, reading and creating folders through that link must all be refused, and nothing may
    // land in the linked folder.
    if (w || w.error() != std::errc::permission_denied) return 1;
    if (file_exists(tmp.path() / "planted/secrets.json")) return 2;
    auto r = read_whole_file(fallback / "app-settings.json");
    if (r || r.error() != std::errc::permission_denied) return 3;
    if (create_private_dirs(fallback / "Models")) return 4;
    // A folder of our own in its place is used normally.
    fs::remove(fallback);
    if (!write_file_atomic(fallback / "secrets.json", "{}")) return 5;
    return file_mode(fallback) == 0700u ? 0 : 6;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zovodevado::base
