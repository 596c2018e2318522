// The PDF-text mode of the real executable: the same words as poppler's own pdftotext (in its
// default reading-order layout) for manuals shipped by Debian packages and for generated PDFs,
// and the right ending with nothing but text on standard output for every kind of bad input.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/attach/pdf_maker.h"
#include "tests/support/test_support.h"

namespace {

// Outcome of one run; all fields keep their defaults when the pipes cannot be made.
struct Ran {
  bool exited = false;
  int status = -1;  // exit status, or the signal number
  std::string out;
};

// Runs `argv` with `input` on standard input, standard error discarded, killed past 60 s.
Ran run(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  // A copy, because execv needs non-const char pointers into strings that stay alive.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // In the child, close-on-exec drops the original pipe ends at exec, leaving descriptors 0, 1 and
  // 2; exit status 127 marks a failed exec.
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(null_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  // SIGPIPE is ignored so a child that exits without reading all input makes write fail instead of
  // killing the test; the non-blocking write end lets one poll loop keep draining output while
  // feeding input, so neither side blocks on a full pipe.
  int in_fd = in[1];
  std::size_t written = 0;
  // Empty input is closed at once so the child sees end of input immediately.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  Ran r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool open = true;
  // The loop ends when standard output reaches end of file, normally when the child exits.
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "outlived its deadline";
      break;
    }
    // A closed input leaves in_fd at -1, which poll ignores.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[65536];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
      else
        open = false;
    }
    if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A write error, such as EPIPE from a child that stopped reading, abandons the rest of the
      // input.
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  // Reaps the child even after the deadline kill, which then reports SIGKILL with exited false.
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.exited = WIFEXITED(st);
  r.status = r.exited ? WEXITSTATUS(st) : WTERMSIG(st);
  return r;
}

// Splitting on any white space compares words only, so spacing and line breaks from the two
// layouts do not matter.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w)
    out.push_back(w);
  return out;
}

bool pdftotext_present() {
  return ::access("/usr/bin/pdftotext", X_OK) == 0;
}

void expect_same_words_as_pdftotext(const std::string& pdf) {
  const Ran ours = run({ZV_BINARY, "--pdf-text"}, pdf);
  ASSERT_TRUE(ours.exited);
  ASSERT_EQ(ours.status, 0);
  // The "-" arguments make pdftotext read the PDF from standard input and write text to standard
  // output.
  const Ran theirs = run({"/usr/bin/pdftotext", "-enc", "UTF-8", "-", "-"}, pdf);
  ASSERT_EQ(theirs.status, 0);
  const auto a = words(ours.out);
  const auto b = words(theirs.out);
  EXPECT_GT(a.size(), 0u);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(ours.out.ends_with("\n")) << "no final line feed";
}

TEST(PdfTextMode, SameWordsAsPdftotextOnPackagedManuals) {
  if (!pdftotext_present()) GTEST_SKIP() << "poppler-utils is not installed";
  int compared = 0;
  for (const char* path : {"/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                           "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"}) {
    const std::string pdf = zovodevado::testing::read_file(path);
    // A manual that reads empty is skipped; the test is skipped only when none could be compared.
    if (pdf.empty()) continue;
    SCOPED_TRACE(path);
    expect_same_words_as_pdftotext(pdf);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no packaged manual found (scripts/setup installs them)";
}

TEST(PdfTextMode, SameWordsAsPdftotextOnGeneratedPdfs) {
  if (!pdftotext_present()) GTEST_SKIP() << "poppler-utils is not installed";
  expect_same_words_as_pdftotext(zovodevado::testing::numbered_pdf(12, 40));
  expect_same_words_as_pdftotext(
      zovodevado::testing::make_text_pdf({{"Parentheses (like these) and back\\slashes"}, {"x"}}));
}

TEST(PdfTextMode, PagesBecomeParagraphs) {
  // Three pages, the middle one empty: leading blanks go, lines join with a line feed, pages are
  // separated by one blank line and the empty page adds nothing.
  const Ran r = run({ZV_BINARY, "--pdf-text"},
                    zovodevado::testing::make_text_pdf({{"  indented", "next"}, {}, {"last"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "indented\nnext\n\nlast");
}

TEST(PdfTextMode, BadInputsEndWithStatus3AndNoOutput) {
  struct Case {
    const char* name;
    std::string input;
  };
  // The last case is a valid one-page PDF followed by 16 << 20 = 16777216 blanks, so it passes the
  // limit only by the PDF's own length.
  const Case cases[] = {
      {"empty input", ""},
      {"broken PDF", "%PDF-1.4\n1 0 obj << /Type /Catalog\n"},
      {"not a PDF", "hello world"},
      {"over 16 MiB", zovodevado::testing::numbered_pdf(1, 1) + std::string(16 << 20, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = run({ZV_BINARY, "--pdf-text"}, c.input);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
  }
}

TEST(PdfTextMode, SixteenMebibytesExactlyAreAccepted) {
  // A valid PDF padded with trailing blanks to exactly 16 MiB still reads.
  std::string pdf = zovodevado::testing::make_text_pdf({{"padded"}});
  // Blanks fill the PDF up to exactly 16777216 bytes, the largest size accepted.
  pdf.resize(16 << 20, ' ');
  const Ran r = run({ZV_BINARY, "--pdf-text"}, pdf);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "padded");
}

TEST(PdfTextMode, AllocationBombEndsAtTheCapWithoutOutput) {
  // 12 MB of run-length data expanding to a 768 MB string inside the extractor; the mode as the
  // release executable has it (counting operators, address-space limit) ends abnormally.
  const std::string bomb = zovodevado::testing::run_length_bomb_pdf(6'000'000);
  // Staying under the size limit makes the memory cap, not the input limit, what ends the run.
  ASSERT_LT(bomb.size(), 16u << 20);
  const Ran r = run({ZV_PDF_PROBE}, bomb);
  EXPECT_FALSE(r.exited) << "status " << r.status;
  EXPECT_EQ(r.status, SIGABRT) << "the counting allocator refuses the block past the cap";
  EXPECT_EQ(r.out, "");
}

}  // namespace
