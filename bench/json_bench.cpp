// The JSON layer on a 20 MB document shaped like a conversation store, side by side with
// nlohmann::json's dump and parse of the same document in the same run.
//   writer: ours at least as fast as nlohmann's dump
//   reader: our strict record reader within 1.5x of nlohmann's parse
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"

namespace zj = zovodevado::json;

namespace {

// Stats, Msg and Conv form a small conversation store. The write and read overloads map each one
// to an object with camelCase keys, and the same keys are used when building nlohmann's copy.
struct Stats {
  double tokens_per_second = 0;
  std::uint64_t tokens = 0;
};
struct Msg {
  std::string id;
  std::string role;
  std::string text;
  std::string created_at;
  std::optional<Stats> stats;
};
struct Conv {
  std::string id;
  std::string title;
  std::string created_at;
  bool pinned = false;
  std::vector<Msg> messages;
};

void write(zj::Writer& w, const Stats& s) {
  w.begin_object().member("tokensPerSecond", s.tokens_per_second).member("tokens", s.tokens).end_object();
}
void write(zj::Writer& w, const Msg& m) {
  w.begin_object()
      .member("id", m.id)
      .member("role", m.role)
      .member("text", m.text)
      .member("createdAt", m.created_at)
      .member("stats", m.stats)
      .end_object();
}
void write(zj::Writer& w, const Conv& c) {
  w.begin_object()
      .member("id", c.id)
      .member("title", c.title)
      .member("createdAt", c.created_at)
      .member("pinned", c.pinned)
      .member("messages", c.messages)
      .end_object();
}
// read_record takes the field table in order and calls back with each field's index, so index 0
// reads tokensPerSecond and index 1 reads tokens.
zj::Status read(zj::Reader& r, Stats& s) {
  static constexpr zj::Field f[] = {{"tokensPerSecond"}, {"tokens"}};
  return zj::read_record(r, "GenStats", f, [&](std::size_t i) -> zj::Status {
    return i == 0 ? zj::read_into(r, s.tokens_per_second) : zj::read_into(r, s.tokens);
  });
}
zj::Status read(zj::Reader& r, Msg& m) {
  // Only stats is marked zj::Default; the other four fields carry no flag. The switch below uses
  // the same field order.
  static constexpr zj::Field f[] = {{"id"}, {"role"}, {"text"}, {"createdAt"}, {"stats", zj::Default}};
  return zj::read_record(r, "Message", f, [&](std::size_t i) -> zj::Status {
    switch (i) {
      case 0: return zj::read_into(r, m.id);
      case 1: return zj::read_into(r, m.role);
      case 2: return zj::read_into(r, m.text);
      case 3: return zj::read_into(r, m.created_at);
      // The default branch handles index 4, which is stats.
      default: return zj::read_into(r, m.stats);
    }
  });
}
zj::Status read(zj::Reader& r, Conv& c) {
  // Here pinned is the field marked zj::Default, and index 4 (messages) is handled by the default
  // branch.
  static constexpr zj::Field f[] = {{"id"}, {"title"}, {"createdAt"}, {"pinned", zj::Default}, {"messages"}};
  return zj::read_record(r, "Conversation", f, [&](std::size_t i) -> zj::Status {
    switch (i) {
      case 0: return zj::read_into(r, c.id);
      case 1: return zj::read_into(r, c.title);
      case 2: return zj::read_into(r, c.created_at);
      case 3: return zj::read_into(r, c.pinned);
      default: return zj::read_into(r, c.messages);
    }
  });
}

// Conversations of 100 messages are added until an estimated 20,000,000 bytes. The estimate counts
// each message's text plus 160 bytes for keys, ids and punctuation, not the real pretty-printed
// size.
const std::vector<Conv>& store() {
  static const std::vector<Conv> s = [] {
    std::vector<Conv> out;
    // The quote, tab, newline and non-ASCII bytes exercise the writer's escaping and the reader's
    // unescaping.
    const std::string para =
        "Here is a longer answer with \"quotes\", a tab\there, a new line\nand some accents: "
        "canci\xc3\xb3n, ni\xc3\xb1o. The quick brown fox jumps over the lazy dog. ";
    std::size_t bytes = 0;
    for (int c = 0; bytes < 20'000'000; ++c) {
      Conv conv;
      // Adding 100000000000 gives every suffix twelve digits, so all ids have the same length.
      conv.id = "3f2b8c1e-8d7a-4c1b-9e3f-" + std::to_string(100000000000 + c);
      conv.title = "Conversation number " + std::to_string(c);
      conv.created_at = "2026-12-16T04:05:06.123Z";
      conv.pinned = c % 7 == 0;
      for (int m = 0; m < 100; ++m) {
        Msg msg;
        msg.id = "9a1b2c3d-0000-4000-8000-" + std::to_string(200000000000 + m);
        msg.role = m % 2 == 0 ? "user" : "assistant";
        msg.text = para + std::to_string(m);
        msg.created_at = "2026-12-16T04:05:06.123456Z";
        // Only odd messages get stats. For example, m = 3 gives 44.25 tokens per second and 51
        // tokens.
        if (m % 2 == 1) msg.stats = Stats{41.25 + m, static_cast<std::uint64_t>(m * 17)};
        bytes += msg.text.size() + 160;
        conv.messages.push_back(std::move(msg));
      }
      out.push_back(std::move(conv));
    }
    return out;
  }();
  return s;
}

// Builds the same tree as nlohmann values, writing null where a message has no stats.
nlohmann::json as_nlohmann(const std::vector<Conv>& convs) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& c : convs) {
    nlohmann::json msgs = nlohmann::json::array();
    for (const auto& m : c.messages) {
      nlohmann::json jm = {{"id", m.id}, {"role", m.role}, {"text", m.text}, {"createdAt", m.created_at}};
      jm["stats"] = m.stats ? nlohmann::json{{"tokensPerSecond", m.stats->tokens_per_second},
                                             {"tokens", m.stats->tokens}}
                            : nlohmann::json(nullptr);
      msgs.push_back(std::move(jm));
    }
    arr.push_back({{"id", c.id}, {"title", c.title}, {"createdAt", c.created_at}, {"pinned", c.pinned},
                   {"messages", std::move(msgs)}});
  }
  return arr;
}

// Our pretty output is built once. Its size is the byte count for both writer benchmarks, and the
// text itself is the input to both readers.
const std::string& pretty_text() {
  static const std::string t = [] {
    zj::Writer w(zj::Style::Pretty);
    w.value(store());
    return w.take();
  }();
  return t;
}

void BM_OurPrettyWriter(benchmark::State& state) {
  const auto& s = store();
  for (auto _ : state) {
    zj::Writer w(zj::Style::Pretty);
    w.value(s);
    benchmark::DoNotOptimize(w.str().data());
  }
  // nlohmann's dump is credited with the same byte count, so the two bytes_per_second figures
  // compare time spent on one fixed amount of data.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pretty_text().size()));
}

void BM_NlohmannDump(benchmark::State& state) {
  // Conversion to nlohmann's tree happens outside the timed loop, so only dump(2) is measured.
  const nlohmann::json j = as_nlohmann(store());
  for (auto _ : state) {
    std::string out = j.dump(2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pretty_text().size()));
}

void BM_OurRecordReader(benchmark::State& state) {
  const auto& text = pretty_text();
  for (auto _ : state) {
    // Each iteration reads into a fresh vector. A failed read marks the run with the reader's
    // error text, but the loop continues.
    zj::Reader r(text);
    std::vector<Conv> out;
    auto st = zj::read_into(r, out);
    if (!st) state.SkipWithError(st.error().text.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = pretty_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Milliseconds, since one pass over about 20 MB takes far longer than a microsecond.
BENCHMARK(BM_OurPrettyWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurRecordReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
