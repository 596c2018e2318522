// Attachments: the PDF-text mode against poppler's own pdftotext on the same 100-page PDF (time
// per run and the child's peak memory, counter "peak_MiB"), and a 12-megapixel JPEG turned into
// a stored photo (decode, resize to 768 pixels, encode, atomic save).
//
// Targets: the mode within 1.2 times pdftotext's time and under 64 MiB peak; the photo under
// 150 ms. Run from a release build: build/release/bench/attach_bench.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/attach/photos.h"
#include "tests/core/attach/pdf_maker.h"
#include "tests/core/attach/picture_fixtures.h"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zv-attach-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const fs::path& hundred_page_pdf() {
  static const fs::path path = [] {
    const fs::path p = work_dir() / "hundred.pdf";
    const std::string pdf = zovodevado::testing::numbered_pdf(100, 55);
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(pdf.data(), 1, pdf.size(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

// Runs the program with the file on standard input and output discarded; answers the child's
// peak resident memory in KiB, or -1 when it failed.
long run_child(const std::vector<std::string>& args, const fs::path& input) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

void run_pdf(benchmark::State& state, const std::vector<std::string>& args) {
  const fs::path& pdf = hundred_page_pdf();
  long peak = 0;
  for (auto _ : state) {
    const long kib = run_child(args, pdf);
    if (kib < 0) {
      state.SkipWithError("the program failed");
      return;
    }
    peak = std::max(peak, kib);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_PdfTextMode(benchmark::State& state) {
  run_pdf(state, {ZV_BINARY, "--pdf-text"});
}
BENCHMARK(BM_PdfTextMode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Pdftotext(benchmark::State& state) {
  if (::access("/usr/bin/pdftotext", X_OK) != 0) {
    state.SkipWithError("pdftotext is not installed (poppler-utils)");
    return;
  }
  run_pdf(state, {"/usr/bin/pdftotext", "-enc", "UTF-8", "-", "-"});
}
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TwelveMegapixelJpegToStoredPhoto(benchmark::State& state) {
  const std::string jpeg =
      zovodevado::testing::solid_picture(zovodevado::testing::Save::Jpeg, 4000, 3000);
  const fs::path dir = work_dir() / "photos";
  for (auto _ : state) {
    auto photo = zovodevado::attach::decode_photo(jpeg);
    if (!photo) {
      state.SkipWithError("decode failed");
      return;
    }
    auto name = zovodevado::attach::save_photo(dir, *photo);
    if (!name) {
      state.SkipWithError("save failed");
      return;
    }
    state.PauseTiming();
    zovodevado::attach::remove_photo(dir, *name);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TwelveMegapixelJpegToStoredPhoto)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
