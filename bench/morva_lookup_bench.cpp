// MORVA lookups of 1,000,000 nmers against the scripted back end on
// 127.0.0.1: one that the graph answers with no edges (query, gzip, send,
// reply), and ones served wholly from the caches, one edge per nmer: edges
// shared by 1,000 nmers each (as graph edges are), and a distinct edge per
// nmer. Each case runs in a process of its own, so the caches' bytes per nmer
// are theirs alone. Prints one JSON line; morva_lookup_bench.py sets the times
// beside zlib level 6 of the same request body in Python.
//
//   build-bench/bench/morva_lookup_bench uncached <file for the request body>
//   build-bench/bench/morva_lookup_bench shared|distinct
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <span>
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

// The best of a few lookups, timed to their return; the result is dropped
// afterwards, outside the time, as a caller drops it when done with it.
double best_seconds(std::span<const std::uint64_t> input, bool& ok) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    auto result = morva_lookup(input);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    ok = ok && result.has_value();
  }
  return best;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "uncached" && argc == 3) && !((mode == "shared" || mode == "distinct") && argc == 2)) {
    std::fprintf(stderr, "usage: %s uncached <request body file> | shared | distinct\n", argv[0]);
    return 2;
  }
  dodidod::fake_backend::FakeBackend server;
  if (!configure_api("bench-key-0123456789abcdef", {server.url()}) || !update_api_config(120, 1, 0.0, 1.0)) {
    std::fprintf(stderr, "cannot configure the client\n");
    return 1;
  }

  bool ok = true;
  nlohmann::json report = {{"mode", mode}, {"nmers", kNmers}};
  if (mode == "uncached") {
    // Every nmer goes to the graph, which knows none of them.
    const auto unknown = nmers(1);
    std::ofstream(argv[2], std::ios::binary) << nlohmann::json{{"qlist", unknown}}.dump();
    report["seconds"] = best_seconds(unknown, ok);
  } else {
    // One reply fills both caches; later lookups send nothing.
    const std::size_t edge_count = mode == "shared" ? 1000 : kNmers;
    const auto known = nmers(2);
    std::string reply = R"({"edges":{)";
    for (std::size_t i = 0; i < edge_count; ++i) reply += fmt::format("{}\"e{}\":{{}}", i ? "," : "", i);
    reply += R"(},"nmer_map":{)";
    for (std::size_t i = 0; i < kNmers; ++i)
      reply += fmt::format("{}\"{}\":{{\"edge\":[\"e{}\"]}}", i ? "," : "", known[i], i % edge_count);
    reply += "}}";
    server.script("/v1/graph/query", nlohmann::json::array({{{"status", 200}, {"body", reply}}}));
    reply = std::string();
    const std::size_t heap_before = heap_in_use();
    ok = ok && morva_lookup(known).has_value();  // the result is dropped at once
    report["cache_bytes_per_nmer"] = static_cast<double>(heap_in_use() - heap_before) / kNmers;
    report["seconds"] = best_seconds(known, ok);
  }
  report["ok"] = ok;
  std::printf("%s\n", report.dump().c_str());
  return ok ? 0 : 1;
}
