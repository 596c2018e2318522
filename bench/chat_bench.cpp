// Chat store and reply filter speed.
//
// Store: saving and loading 1,000 conversations of 100 messages each, side by side with writing
// the same bytes by plain write + fsync + rename and with nlohmann::json::parse of the same file
// (targets: save within 1.5x of the plain write, load within 1.5x of nlohmann's parse).
// Filter: a 100 KB reply arriving in 10-byte pieces, the visible text after every piece (target:
// under 50 ms in total), with the whole-reply recomputation per piece for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/chat/conversations.h"
#include "core/chat/stream.h"

namespace {

using namespace zovodevado::chat;
namespace fs = std::filesystem;

// Builds a fixed store: 1,000 conversations of 100 messages, all with the same text, so every run
// serialises the same amount of data.
std::vector<Conversation> make_store() {
  std::vector<Conversation> out;
  out.reserve(1000);
  const std::string text =
      "Here is a fairly ordinary chat message with some detail, a few numbers (42, 3.14) and "
      "\"quotes\", spanning a couple of sentences so the file has realistic weight.\nSecond line.";
  for (int c = 0; c < 1000; ++c) {
    Conversation conv = Conversation::create();
    conv.title = "Conversation number " + std::to_string(c);
    // c % 4 cycles through the values 0 to 3, so consecutive conversations get different
    // categories.
    conv.category = static_cast<ConversationCategory>(c % 4);
    // Every tenth conversation (c = 0, 10, 20, ...) is pinned.
    conv.is_pinned = c % 10 == 0;
    conv.messages.reserve(100);
    for (int m = 0; m < 100; ++m) {
      // Even-numbered messages are from the user and odd ones from the assistant. Only assistant
      // messages get a model name and stats.
      Message msg = Message::create(m % 2 == 0 ? MessageRole::User : MessageRole::Assistant, text);
      if (m % 2 == 1) {
        msg.model_display_name = "Tovira Lite";
        msg.stats = GenStats{0.25, 31.5, 180, false};
      }
      // Messages 0, 25, 50 and 75 each carry one attachment, so every conversation has four.
      if (m % 25 == 0) msg.attachments.push_back({"notes.txt", "attached text", std::nullopt});
      conv.messages.push_back(std::move(msg));
    }
    out.push_back(std::move(conv));
  }
  return out;
}

// Holds a temporary directory, a store whose path points inside it, and the store's serialised
// text. The length of that text is the byte count for every store benchmark and the expected size
// in the piecewise check.
struct StoreFixture {
  fs::path dir;
  ConversationStore store;
  std::string bytes;
  StoreFixture() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. No store
    // benchmark can run without the directory, so failure aborts.
    char templ[] = "/tmp/zv-chat-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    dir = templ;
    store.path = dir / "conversations.json";
    store.conversations = make_store();
    bytes = conversations_file_text(store.conversations);
  }
  // remove_all uses the error_code form so that a failed cleanup at static destruction does not
  // throw.
  ~StoreFixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The fixture is a function-local static: it is built on first use, before the first timed loop,
// and shared by every store benchmark.
StoreFixture& fixture() {
  static StoreFixture f;
  return f;
}

void BM_StoreSave(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // A failed save marks the run as errored but keeps looping.
    if (!save_conversations(f.store)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// The serialising part of a save alone, in pieces through one kept buffer as the save makes it.
void BM_StoreSerializePieces(benchmark::State& state) {
  auto& f = fixture();
  std::string buffer;
  for (auto _ : state) {
    zovodevado::json::Writer w(zovodevado::json::Style::Pretty, std::move(buffer));
    std::size_t total = 0;
    w.begin_array();
    for (const auto& c : f.store.conversations) {
      write(w, c);
      // Once the text reaches 256 KiB after a conversation, its size is counted and the text is
      // cleared. For example, 270,000 bytes are added to total and writing resumes from empty.
      if (w.str().size() >= 256 * 1024) {
        total += w.str().size();
        w.clear_text();
      }
    }
    w.end_array();
    // The last piece, which includes the closing bracket, is counted only after end_array.
    total += w.str().size();
    buffer = w.take();
    if (total != f.bytes.size()) state.SkipWithError("serialised size differs");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// The whole file text made as one string.
void BM_StoreSerialize(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::string text = conversations_file_text(f.store.conversations);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// The baseline writes the same bytes to a temporary file, fsyncs it and renames it over the
// target: an atomic replace without any serialising.
void BM_PlainWriteFsyncRename(benchmark::State& state) {
  auto& f = fixture();
  const fs::path target = f.dir / "plain.json";
  const fs::path temp = f.dir / "plain.json.tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes from done until everything is
    // written.
    while (done < f.bytes.size()) {
      ssize_t n = ::write(fd, f.bytes.data() + done, f.bytes.size() - done);
      // A zero return would otherwise make this loop spin forever, so it aborts just as an error
      // does.
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (std::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

void BM_StoreLoad(benchmark::State& state) {
  auto& f = fixture();
  // Saves once before timing, so the file exists and holds exactly the fixture's bytes.
  if (!save_conversations(f.store)) std::abort();
  for (auto _ : state) {
    ConversationStore loaded = load_conversations(f.store.path);
    // Getting all 1,000 conversations back is the only success check.
    if (loaded.conversations.size() != 1000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

void BM_NlohmannParseSameFile(benchmark::State& state) {
  auto& f = fixture();
  if (!save_conversations(f.store)) std::abort();
  for (auto _ : state) {
    // Read the file too, as the store's load does.
    std::FILE* in = std::fopen(f.store.path.c_str(), "rb");
    // The buffer is sized to the known file length, and a short read aborts rather than parsing
    // part of the file.
    std::string text(f.bytes.size(), '\0');
    if (in == nullptr || std::fread(text.data(), 1, text.size(), in) != text.size()) std::abort();
    std::fclose(in);
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// A 100 KB reply: a reasoning block, then prose with code, lists and the odd "<" or "]".
std::string make_reply() {
  // The reply opens with a reasoning block of at least 4,000 bytes inside think tags, then cycles
  // the four paragraphs.
  std::string reply = "<think>\n";
  while (reply.size() < 4000)
    reply += "The user asks about sorting; consider stability and cost. ";
  reply += "\n</think>\n\n";
  const std::string paragraphs[] = {
      "Sorting a list is a common task. The standard library offers a stable sort and an "
      "unstable one; pick the stable one when equal keys must keep their order.\n\n",
      "- First, measure the data size.\n- Then, compare a few strategies.\n- Finally, keep "
      "whichever is simplest.\n\n",
      "For example, when a < b holds for every pair, the list is already sorted [see note 1].\n\n",
      "```\nfor (i = 0; i != n; ++i) total += values[i];\n```\n\n",
  };
  for (std::size_t i = 0; reply.size() < 100 * 1024; ++i)
    reply += paragraphs[i % 4];
  // The reply is cut to exactly 102,400 bytes. The cut can fall in the middle of a paragraph or a
  // code fence, so the filter also meets unfinished text at the end.
  reply.resize(100 * 1024);
  return reply;
}

// Feeds the reply in 10-byte pieces (102,400 / 10 = 10,240 pushes) and sums the sizes of what each
// push returns. The final visible text must match the result of the whole-reply function.
void BM_FilterPieces(benchmark::State& state) {
  const std::string reply = make_reply();
  const std::string expected = visible_reply_text(reply);
  for (auto _ : state) {
    VisibleTextFilter filter;
    std::size_t shown = 0;
    for (std::size_t pos = 0; pos < reply.size(); pos += 10) {
      // substr clamps a short last piece. Here every piece is a full 10 bytes because the length
      // divides evenly.
      shown += filter.push(std::string_view(reply).substr(pos, 10)).size();
    }
    benchmark::DoNotOptimize(shown);
    if (filter.visible() != expected) state.SkipWithError("filter output differs");
  }
}

// For comparison, the whole accumulated text is recomputed after every piece. That scans 10 + 20 +
// ... + 102,400 = 524,339,200 bytes, so this benchmark runs a single iteration.
void BM_FilterRecomputeEveryPiece(benchmark::State& state) {
  const std::string reply = make_reply();
  for (auto _ : state) {
    std::string raw;
    std::size_t shown = 0;
    for (std::size_t pos = 0; pos < reply.size(); pos += 10) {
      raw.append(std::string_view(reply).substr(pos, 10));
      shown += visible_reply_text(raw).size();
    }
    benchmark::DoNotOptimize(shown);
  }
}

// MinTime(2.0) gives each store benchmark at least two seconds of timed iterations.
BENCHMARK(BM_StoreSave)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StoreSerializePieces)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StoreSerialize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StoreLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NlohmannParseSameFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FilterPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterRecomputeEveryPiece)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
