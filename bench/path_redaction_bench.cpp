// Path redaction against parsing and writing the same JSON once: a 64 MiB
// document with 10,000 items, and 10,000 items inside one 4 MB JSON text held
// in a string. Goal: each within 2x of the baseline, peak within 12x the text.
// Run each benchmark in a process of its own for its peak:
//   path_redaction_bench --benchmark_filter=RedactDocument64MiB
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base_utils/log.hpp"
#include "bench_memory.hpp"
#include "streaming_core/obo/path_redaction.hpp"

namespace {

using namespace dodidod::streaming_core;
using nlohmann::json;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kItems = 10'000;

struct Case {
  std::string text;
  std::vector<obo::RedactionItem> items;
};

// An array of records, `size` bytes at most; with the number of records.
std::pair<std::string, std::size_t> records(std::size_t size) {
  std::mt19937_64 rng(5);
  std::string s = "[";
  std::size_t n = 0;
  while (s.size() + 400 < size) {
    if (n) s += ',';
    s += fmt::format(R"({{"id":{},"name":"user {}","email":"u{}@example.com","note":"{}","tags":["a","b"],)"
                     R"("address":{{"street":"{} Main Street","city":"Springfield"}}}})",
                     n, rng() % 100000, n, std::string(80 + rng() % 120, 'n'), rng() % 1000);
    ++n;
  }
  return {s + "]", n};
}

std::vector<obo::RedactionItem> items_for(std::size_t records, const std::vector<std::string>& prefix) {
  std::mt19937_64 rng(6);
  std::vector<obo::RedactionItem> items;
  for (std::size_t i = 0; i < kItems; ++i) {
    std::vector<std::string> path = prefix;
    path.push_back(std::to_string(rng() % records));
    if (i % 2) {
      path.push_back("email");
    } else {
      path.insert(path.end(), {"address", "street"});
    }
    const std::uint64_t depth = path.size();
    items.push_back({std::move(path), obo::redaction_marker_text(20), depth, std::nullopt});
  }
  return items;
}

const Case& big_document() {
  static const Case c = [] {
    auto [text, n] = records(64 * kMiB);
    return Case{std::move(text), items_for(n, {})};
  }();
  return c;
}

const Case& nested_string() {
  static const Case c = [] {
    auto [inner, n] = records(4'000'000);
    return Case{json{{"payload", inner}, {"id", 1}}.dump(), items_for(n, {"payload"})};
  }();
  return c;
}

void redact(benchmark::State& state, const Case& c) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  for (auto _ : state) {
    auto out = obo::apply_path_redactions(c.text, c.items, config::RedactionStrategy::by_values());
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["text_MiB"] = static_cast<double>(c.text.size()) / kMiB;
  state.counters["process_peak_MiB"] = bench_memory::process_peak_mib();
}

// The baseline: the whole text parsed and written once; for the nested case
// also the text in its string.
void parse_and_write(benchmark::State& state, const Case& c, bool nested) {
  for (auto _ : state) {
    json doc = json::parse(c.text);
    if (nested) {
      json inner = json::parse(doc["payload"].get<std::string>());
      doc["payload"] = inner.dump();
    }
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
  state.counters["process_peak_MiB"] = bench_memory::process_peak_mib();
}

void BM_RedactDocument64MiB(benchmark::State& state) { redact(state, big_document()); }
void BM_ParseWriteDocument64MiB(benchmark::State& state) { parse_and_write(state, big_document(), false); }
void BM_RedactNestedString4MB(benchmark::State& state) { redact(state, nested_string()); }
void BM_ParseWriteNestedString4MB(benchmark::State& state) { parse_and_write(state, nested_string(), true); }

}  // namespace

BENCHMARK(BM_ParseWriteDocument64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RedactDocument64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ParseWriteNestedString4MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedactNestedString4MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
