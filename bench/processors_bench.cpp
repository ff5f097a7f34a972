// Throughput of the fingerprinting processors on generated inputs, each shown
// beside SHA-256 of the same input (the ratio column, printed at the end).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base_utils/env.hpp"
#include "base_utils/log.hpp"
#include "base_utils/text_normalizer.hpp"
#include "streaming_core/pipeline/ae_chunker.hpp"
#include "streaming_core/pipeline/json_extract.hpp"
#include "streaming_core/pipeline/json_processor.hpp"
#include "streaming_core/pipeline/sha256_processor.hpp"

namespace {

using namespace dodidod::streaming_core::pipeline;
namespace base_utils = dodidod::base_utils;

constexpr std::size_t kMiB = 1024 * 1024;
// Each stage gets the input in slices of this size, so a 64 MiB input is 64 calls; substr keeps
// the last slice short rather than failing when the size is not a multiple.
constexpr std::size_t kBlock = kMiB;  // the JSON scanner's default block limit

// Seed 1 makes every run produce the same text, and several of the words are multi-byte UTF-8, so
// the stages see non-ASCII as well.
std::string make_text(std::size_t size) {
  static constexpr std::string_view words[] = {
      "the", "service", "inspects", "traffic", "and", "protects", "data", "request", "response", "body",
      "customer", "account", "number", "address", "street", "city", "invoice", "payment", "token", "user",
      "value", "record", "order", "shipping", "über", "café", "naïve", "résumé", "straße", "année"};
  std::mt19937_64 rng(1);
  std::string s;
  s.reserve(size + 32);
  while (s.size() < size) {
    s += words[rng() % std::size(words)];
    const auto r = rng() % 16;
    // One word in 16 is followed by ".\n", one in 16 by ", ", and the rest by a space.
    s += r == 0 ? ".\n" : r == 1 ? ", " : " ";
  }
  // The cut can land inside a multi-byte character: the next line drops trailing continuation
  // bytes (10xxxxxx), then any lead byte left alone. For example, "café" cut after its 0xC3 loses
  // that 0xC3, so the result stays valid UTF-8 and can be a few bytes under size.
  s.resize(size);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

// Builds an array of records until size is passed, so it overshoots by at most one record. Each
// description is a slice of a 4 MiB text with quotes, backslashes and newlines turned into spaces,
// so it needs no escaping. The offset stays below text.size() - 400 and len is at most 319, so
// substr never runs past the end.
std::string make_json(std::size_t size) {
  std::mt19937_64 rng(2);
  const std::string text = make_text(4 * kMiB);
  std::string s = "[";
  s.reserve(size + 4096);
  for (std::uint64_t i = 0; s.size() < size; ++i) {
    const std::size_t off = rng() % (text.size() - 400);
    const std::size_t len = 20 + rng() % 300;
    std::string desc = text.substr(off, len);
    for (auto& c : desc)
      if (c == '\n' || c == '"' || c == '\\') c = ' ';
    s += fmt::format(R"({{"id":{},"name":"user{}","email":"user{}@example.com","description":"{}",)"
                     R"("tags":["a{}","b{}"],"score":{}.{},"active":{},"address":{{"street":"{} Main Street","city":"Springfield"}}}},)",
                     i, rng() % 100000, rng() % 100000, desc, rng() % 50, rng() % 50, rng() % 100, rng() % 100,
                     rng() % 2 ? "true" : "false", rng() % 1000);
  }
  // Turns the trailing comma of the last record into the closing bracket.
  s.back() = ']';
  return s;
}

// Fills 8 bytes per draw; if size is not a multiple of 8, the tail stays zero. 64 MiB is a
// multiple, so every byte is drawn.
std::string make_random(std::size_t size) {
  std::mt19937_64 rng(3);
  std::string s(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// kind 0, 1 and 2 are text, json and random, matching kKindNames and DenseRange(0, 2). The first
// call builds all three 64 MiB inputs. Each benchmark calls this before timed, so generation is
// never counted.
const std::string& input(int kind) {
  static const std::string inputs[] = {make_text(64 * kMiB), make_json(64 * kMiB), make_random(64 * kMiB)};
  return inputs[kind];
}

const char* kKindNames[] = {"text", "json", "random"};

// Mean seconds per iteration, by (input, stage).
std::map<std::pair<std::string, std::string>, double>& results() {
  // Keyed by (input name, stage); main pairs each entry with the sha256 entry of the same input
  // for its ratio.
  static std::map<std::pair<std::string, std::string>, double> r;
  return r;
}

// Logging is switched off so that writing records is not timed. The mean comes from this clock,
// not the library's; n is never zero because every registration fixes Iterations. A later run of
// the same key overwrites the earlier one.
template <typename Fn>
void timed(benchmark::State& state, const std::string& kind, const std::string& stage, std::size_t bytes, Fn&& fn) {
  base_utils::log::set_max_level(base_utils::log::Level::Off);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++n;
  }
  results()[{kind, stage}] = total / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_Sha256(benchmark::State& state) {
  const std::string& in = input(static_cast<int>(state.range(0)));
  timed(state, kKindNames[state.range(0)], "sha256", in.size(), [&] {
    // A fresh processor each iteration, so no state carries between timings.
    Sha256Processor sha;
    for (std::size_t off = 0; off < in.size(); off += kBlock) (void)sha.process_chunk(std::string_view(in).substr(off, kBlock));
    benchmark::DoNotOptimize(sha.finalize());
  });
}

void BM_AeChunkerWithMap(benchmark::State& state) {
  const std::string& in = input(static_cast<int>(state.range(0)));
  timed(state, kKindNames[state.range(0)], "ae_chunker+map", in.size(), [&] {
    // As the pipeline drives it: chunks straight into the run's map, held
    // in the input, which outlives the map here as the run's blocks do there.
    AeChunker chunker(std::nullopt, std::nullopt);
    FingerprintMap all;
    // Aliasing constructor with an empty owner: it points at the input but owns and frees nothing.
    const std::shared_ptr<const void> owner(std::shared_ptr<const void>(), in.data());
    for (std::size_t off = 0; off < in.size(); off += kBlock) {
      const std::string_view block = std::string_view(in).substr(off, kBlock);
      chunker.process_into(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), all, owner);
    }
    // Flushes the pending tail after the last chunk boundary into the map; without it, the end of
    // the input would be missing.
    std::move(chunker).finalize_into(all);
    benchmark::DoNotOptimize(all.size());
  });
}

std::size_t scan_and_extract(std::string_view in) {
  // One processor and one SeenHashes serve every block, so state carries across blocks. Blocks
  // whose result is an error or not completed add nothing, so text and random input still time the
  // scan.
  JsonProcessor processor(std::nullopt, std::nullopt);
  SeenHashes seen;
  std::size_t pairs = 0;
  for (std::size_t off = 0; off < in.size(); off += kBlock) {
    // As the pipeline drives it: the block's entries by reference.
    auto result = processor.process_chunk_entries(in.substr(off, kBlock));
    if (result && result->completed) pairs += extract_json_value_strings(*result, 64, seen).size();
  }
  return pairs;
}

void BM_JsonScanExtract(benchmark::State& state) {
  const std::string& in = input(static_cast<int>(state.range(0)));
  timed(state, kKindNames[state.range(0)], "json_scan+extract", in.size(),
        [&] { benchmark::DoNotOptimize(scan_and_extract(in)); });
}

void BM_Normaliser(benchmark::State& state) {
  const std::string& in = input(static_cast<int>(state.range(0)));
  timed(state, kKindNames[state.range(0)], "normaliser", in.size(), [&] {
    std::size_t out = 0;
    for (std::size_t off = 0; off < in.size(); off += kBlock)
      out += base_utils::normalize_text(base_utils::decode_all_escapes(std::string_view(in).substr(off, kBlock))).size();
    benchmark::DoNotOptimize(out);
  });
}

// Whether each block is UTF-8, as a text run asks of the 8 KiB blocks of a
// file: bytes that are not text should be given up on within their first few.
void BM_Utf8Check(benchmark::State& state) {
  const std::string& in = input(static_cast<int>(state.range(0)));
  // 64 MiB in 8 KiB blocks is 8192 calls per iteration.
  constexpr std::size_t kFileBlock = 8192;
  timed(state, kKindNames[state.range(0)], "utf8 check, 8 KiB blocks", in.size(), [&] {
    std::size_t valid = 0;
    for (std::size_t off = 0; off < in.size(); off += kFileBlock)
      valid += base_utils::is_valid_utf8(std::string_view(in).substr(off, kFileBlock)) ? 1 : 0;
    benchmark::DoNotOptimize(valid);
  });
}

// Linearity of the JSON scanner: 10 MiB against 100 MiB.
void BM_JsonScanBySize(benchmark::State& state) {
  // Both sizes are prefixes of one 100 MiB document, so their content per MiB matches; the names
  // "json 10 MiB" and "json 100 MiB" are the keys main looks up.
  static const std::string big = make_json(100 * kMiB);
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const std::string_view in = std::string_view(big).substr(0, size);
  timed(state, fmt::format("json {} MiB", state.range(0)), "json_scan+extract", size,
        [&] { benchmark::DoNotOptimize(scan_and_extract(in)); });
}

// Fixed iterations make each stored figure a mean over exactly that many runs; UseRealTime reports
// wall time.
BENCHMARK(BM_Sha256)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AeChunkerWithMap)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_JsonScanExtract)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Normaliser)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Utf8Check)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_JsonScanBySize)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// After the library's own report, prints one row per (input, stage) in map order. The ratio shows
// "-" where the input has no sha256 entry, as for the "json N MiB" keys.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-8s %-20s %10s %12s\n", "input", "stage", "ms", "x sha256");
  for (const auto& [key, seconds] : results()) {
    const auto sha = results().find({key.first, "sha256"});
    const std::string ratio = sha == results().end() ? "-" : fmt::format("{:.2f}", seconds / sha->second);
    std::printf("%-8s %-20s %10.1f %12s\n", key.first.c_str(), key.second.c_str(), seconds * 1e3, ratio.c_str());
  }
  const auto small = results().find({"json 10 MiB", "json_scan+extract"});
  const auto large = results().find({"json 100 MiB", "json_scan+extract"});
  if (small != results().end() && large != results().end())
    std::printf("JSON scanner 100 MiB / 10 MiB time: %.2f\n", large->second / small->second);
  return 0;
}
