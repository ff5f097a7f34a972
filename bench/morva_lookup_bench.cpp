// MORVA lookups of 1,000,000 nmers against the scripted back end on
// 127.0.0.1: one that the graph answers with no edges (query, gzip, send,
// reply), and ones served wholly from the caches, one edge per nmer: edges
// shared by 1,000 nmers each (as graph edges are), and a distinct edge per
// nmer. Prints one JSON line; morva_lookup_bench.py sets the times beside
// zlib level 6 of the same request body in Python and reports the caches'
// bytes per nmer.
//
//   build-bench/bench/morva_lookup_bench <file for the request body>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/fake_backend_process.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/morva.hpp"

namespace {

using namespace dodidod::streaming_core::backend;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNmers = 1'000'000;
constexpr int kRounds = 3;

std::vector<std::uint64_t> nmers(std::uint64_t seed) {
  std::vector<std::uint64_t> out(kNmers);
  for (auto& n : out) {  // splitmix64: distinct, spread over the whole range
    std::uint64_t z = (seed += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    n = z ^ (z >> 31);
  }
  return out;
}

template <typename F>
double best_seconds(F&& run) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <request body file>\n", argv[0]);
    return 2;
  }
  dodidod::fake_backend::FakeBackend server;
  if (!configure_api("bench-key-0123456789abcdef", {server.url()}) || !update_api_config(120, 1, 0.0, 1.0)) {
    std::fprintf(stderr, "cannot configure the client\n");
    return 1;
  }

  // Uncached: every nmer goes to the graph, which knows none of them.
  const auto unknown = nmers(1);
  {
    nlohmann::json body = {{"qlist", unknown}};
    std::ofstream(argv[1], std::ios::binary) << body.dump();
  }
  bool ok = true;
  const double uncached = best_seconds([&] {
    server.reset();
    ok = ok && morva_lookup(unknown).has_value();
  });

  // Cached: one reply fills both caches; later lookups send nothing.
  auto cached_run = [&](std::uint64_t seed, std::size_t edge_count, double& seconds, double& bytes_per_nmer) {
    const auto known = nmers(seed);
    std::string reply = R"({"edges":{)";
    for (std::size_t i = 0; i < edge_count; ++i) reply += fmt::format("{}\"e{}-{}\":{{}}", i ? "," : "", seed, i);
    reply += R"(},"nmer_map":{)";
    for (std::size_t i = 0; i < kNmers; ++i)
      reply += fmt::format("{}\"{}\":{{\"edge\":[\"e{}-{}\"]}}", i ? "," : "", known[i], seed, i % edge_count);
    reply += "}}";
    server.reset();
    server.script("/v1/graph/query", nlohmann::json::array({{{"status", 200}, {"body", reply}}}));
    reply = std::string();
    const std::size_t heap_before = heap_in_use();
    ok = ok && morva_lookup(known).has_value();  // the result is dropped at once
    bytes_per_nmer = static_cast<double>(heap_in_use() - heap_before) / kNmers;
    seconds = best_seconds([&] { ok = ok && morva_lookup(known).has_value(); });
  };
  double shared_seconds = 0, shared_bytes = 0, distinct_seconds = 0, distinct_bytes = 0;
  cached_run(2, 1000, shared_seconds, shared_bytes);
  cached_run(3, kNmers, distinct_seconds, distinct_bytes);

  std::printf("%s\n", nlohmann::json{{"ok", ok},
                                     {"nmers", kNmers},
                                     {"uncached_seconds", uncached},
                                     {"cached_shared_seconds", shared_seconds},
                                     {"cached_shared_bytes_per_nmer", shared_bytes},
                                     {"cached_distinct_seconds", distinct_seconds},
                                     {"cached_distinct_bytes_per_nmer", distinct_bytes}}
                          .dump()
                          .c_str());
  return ok ? 0 : 1;
}
