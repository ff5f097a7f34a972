// The enrichment transformer at its limits: 1 MiB of text in 256 blocks with
// 1000 fingerprints found in it, and the same size of one repeated letter
// (whose overlapping matches hit the cap). Goal: under 1 s and 128 MiB peak;
// run each benchmark in a process of its own (--benchmark_filter) for its peak.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base_utils/log.hpp"
#include "bench_memory.hpp"
#include "streaming_core/obo/transformer.hpp"

namespace {

using namespace dodidod::streaming_core;
using pipeline::SharedBytes;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBlocks = 256;

struct Input {
  std::vector<std::string> chunk_texts;
  pipeline::FingerprintMap fingerprints;
  pipeline::NmerToEdges nmer_to_edges;
  pipeline::EdgeToAuth edge_to_auth;
  std::vector<SharedBytes> blocks;
  config::TransformerConfig config;
};

std::string words(std::size_t size) {
  static constexpr std::string_view kWords[] = {"request", "response", "customer", "account", "number", "address",
                                                "street", "invoice", "payment", "token", "user", "value",
                                                "record", "order", "shipping", "café", "straße", "année"};
  std::mt19937_64 rng(3);
  std::string s;
  while (s.size() < size) {
    s += kWords[rng() % std::size(kWords)];
    s += rng() % 9 == 0 ? ".\n" : " ";
  }
  s.resize(size);
  return s;
}

Input make_input(const std::string& text) {
  Input in;
  const std::size_t block = text.size() / kBlocks;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const std::string_view part = std::string_view(text).substr(b * block, block);
    in.blocks.push_back(std::make_shared<const pipeline::Bytes>(part.begin(), part.end()));
  }
  std::mt19937_64 rng(4);
  for (std::uint64_t nmer = 1; nmer <= 1000; ++nmer) {
    const std::size_t len = 24 + rng() % 200;
    in.chunk_texts.push_back(text.substr(rng() % (text.size() - len), len));
    const std::string& t = in.chunk_texts.back();
    in.fingerprints.insert_or_assign(nmer, pipeline::ChunkBytes(t.begin(), t.end()));
    const std::string edge = "LNKD-" + std::to_string(nmer % 97);
    in.nmer_to_edges[nmer] = {"LNKDx" + std::to_string(nmer), edge, "LNKD-common"};
    in.edge_to_auth[edge] = {{"auth.allow", "{alice,bob}"}, {"decision", "allow"}};
  }
  in.config.redact_junk = true;
  return in;
}

void run(benchmark::State& state, const Input& in) {
  dodidod::base_utils::log::set_max_level(dodidod::base_utils::log::Level::Off);
  for (auto _ : state) {
    auto out = obo::run_transformer(in.config, in.fingerprints, in.nmer_to_edges, in.edge_to_auth, in.blocks);
    benchmark::DoNotOptimize(out);
  }
  state.counters["process_peak_MiB"] = bench_memory::process_peak_mib();
}

void BM_TransformerText(benchmark::State& state) {
  static const Input in = make_input(words(kMiB));
  run(state, in);
}

void BM_TransformerRepeatedLetter(benchmark::State& state) {
  static const Input in = make_input(std::string(kMiB, 'a'));
  run(state, in);
}

}  // namespace

BENCHMARK(BM_TransformerText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TransformerRepeatedLetter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
