// One request-side OBO decision (no row from the stored function, a lookup
// that knows no nmer) beside a bare libpq call of the same statement, with 1
// and 64 nmers on 1 and 8 threads; and the resident memory over 100,000
// decisions. Starts its own PostgreSQL cluster through the test harness.
//
//   build-bench/bench/obo_bench

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pg_test_cluster.hpp"
#include "streaming_core/obo/edge_filter.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace {

using namespace dodidod::streaming_core;  // NOLINT

// Passed as the API user both to request_obo and as the second parameter of the bare libpq call,
// so both benchmarks send the same user.
constexpr const char* kUser = "bench-user";

// Reports the API as configured and returns an empty result for any nmers, so every decision finds
// no edge for any nmer.
class NothingKnown final : public obo::EdgeLookup {
 public:
  bool is_api_configured() const override { return true; }
  std::expected<obo::EdgeLookupResult, backend::ApiError> lookup(std::span<const std::uint64_t>) override {
    return obo::EdgeLookupResult{};
  }
};

// The cluster member is declared first, so it is constructed before the constructor reads its
// connection details into config.
struct Fixture {
  dodidod::test_support::PgCluster cluster;
  config::ProcessorConfig config;
  obo::OboProcessor processor;

  // Points OBO at the test cluster and starts the processor, aborting the process on failure; then
  // installs the lookup and replaces the stored function with one that returns no rows.
  Fixture() {
    config.obo.enable_obo = true;
    config.obo.postgres_host = cluster.info().host;
    config.obo.postgres_port = cluster.info().port;
    config.obo.postgres_user = cluster.info().login_user;
    config.obo.postgres_password = cluster.info().login_password;
    config.obo.postgres_database = cluster.info().database;
    if (auto started = obo::initialize(processor, config); !started) {
      std::fprintf(stderr, "obo_bench: start failed: %s\n", started.error().c_str());
      std::abort();
    }
    obo::set_edge_lookup(std::make_shared<NothingKnown>());
    // The call log would grow by every call; the bench times the call shape.
    dodidod::test_support::PgAdmin(cluster.info())
        .query("CREATE OR REPLACE FUNCTION public.request_obo(nmers bigint[], api_user text, api_id text) "
               "RETURNS TABLE (user_name text, obo_api_id text) LANGUAGE sql SECURITY DEFINER AS "
               "$$ SELECT NULL::text, NULL::text WHERE false $$");
  }
};

// Destroyed at exit, which stops the cluster.
Fixture& fixture() {
  // Built on the first call from any benchmark thread; C++ runs this initialization once even when
  // eight threads arrive together.
  static Fixture f;
  return f;
}

// Each of the `nmers` keys holds the same 24 bytes; the salt shifts the whole key set by salt *
// 1000003, and keys step by the constant modulo 2^64. A repeated key would be overwritten by
// insert_or_assign, leaving fewer entries.
obo::FingerprintMap chunk_dict(std::size_t nmers, std::uint64_t salt) {
  obo::FingerprintMap dict;
  const std::vector<std::uint8_t> bytes(24, 'x');
  for (std::size_t i = 0; i < nmers; ++i) dict.insert_or_assign(salt * 1000003 + i * 0x9E3779B97F4A7C15ULL, bytes);
  return dict;
}

// range(0) is the nmer count (1 or 64) and the thread index is the salt, so each thread decides on
// its own map, and on its own copy of the shared processor.
void BM_Decision(benchmark::State& state) {
  Fixture& f = fixture();
  const auto nmers = static_cast<std::size_t>(state.range(0));
  const obo::FingerprintMap dict = chunk_dict(nmers, static_cast<std::uint64_t>(state.thread_index()));
  const std::vector<std::uint8_t> chunk(512, 'c');
  obo::OboProcessor copy = f.processor;
  for (auto _ : state) {
    auto outcome = obo::request_obo(chunk, dict, "text/plain", kUser, "bench-api", copy, f.config, false);
    benchmark::DoNotOptimize(outcome);
  }
  copy.set_pool(nullptr);
  // Items are decisions, so the report shows decisions per second.
  state.SetItemsProcessed(state.iterations());
}

// Writes the keys in PostgreSQL's binary array format, every word big-endian: dimension count (1,
// or 0 when empty), a null flag of 0, element type int8, then length and lower bound 1, then per
// key a length of 8 and the value as high and low halves. An empty map gives 12 bytes; 64 keys
// give 20 + 64 * 12 = 788 bytes.
std::string int8_array(const obo::FingerprintMap& dict) {
  std::string out;
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  be32(dict.empty() ? 0 : 1);
  be32(0);
  be32(20);
  if (dict.empty()) return out;
  be32(static_cast<std::uint32_t>(dict.size()));
  be32(1);
  for (const auto& [nmer, bytes] : dict) {
    be32(8);
    be32(static_cast<std::uint32_t>(nmer >> 32));
    be32(static_cast<std::uint32_t>(nmer));
  }
  return out;
}

// Calls the stored function directly over a connection of this thread's own, with a key array
// built as BM_Decision builds its map, as a baseline for the decision.
void BM_BareLibpqCall(benchmark::State& state) {
  Fixture& f = fixture();
  const auto& info = f.cluster.info();
  const std::array<const char*, 6> keys{"host", "port", "user", "password", "dbname", nullptr};
  const std::array<const char*, 6> values{info.host.c_str(), info.port.c_str(), info.login_user.c_str(),
                                          info.login_password.c_str(), info.database.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  const std::string array = int8_array(chunk_dict(static_cast<std::size_t>(state.range(0)),
                                                  static_cast<std::uint64_t>(state.thread_index())));
  // The types are PostgreSQL's int8 array and text, matching request_obo(bigint[], text, text);
  // only the array is sent in binary, so only its length counts, libpq ignoring lengths of
  // text-format parameters.
  const std::array<Oid, 3> types{1016, 25, 25};
  const std::array<const char*, 3> params{array.data(), kUser, "bench-api"};
  const std::array<int, 3> lengths{static_cast<int>(array.size()), 0, 0};
  const std::array<int, 3> formats{1, 0, 0};
  for (auto _ : state) {
    // Results come back in text format and are freed each iteration, so the loop holds at most one
    // result at a time.
    PGresult* result = PQexecParams(conn, "SELECT * FROM request_obo($1, $2, $3)", 3, types.data(), params.data(),
                                    lengths.data(), formats.data(), 0);
    benchmark::DoNotOptimize(PQntuples(result));
    PQclear(result);
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations());
}

// Reads the VmRSS line; stol skips the spaces after the colon and stops at the unit, so "VmRSS:
// 51200 kB" gives 51200. Returns -1 when no such line is found.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// One thread reuses the shared processor and a fixed 64-key map; 1,000 untimed decisions run
// first, so memory taken on first use is already in the baseline and the counters show what
// 100,000 further decisions add.
void BM_ResidentMemoryOverDecisions(benchmark::State& state) {
  Fixture& f = fixture();
  const obo::FingerprintMap dict = chunk_dict(64, 7);
  const std::vector<std::uint8_t> chunk(512, 'c');
  // The content type is empty here, where BM_Decision passes text/plain.
  for (int i = 0; i < 1000; ++i) (void)obo::request_obo(chunk, dict, "", kUser, "bench-api", f.processor, f.config, false);
  const long before = resident_kib();
  for (auto _ : state) {
    auto outcome = obo::request_obo(chunk, dict, "", kUser, "bench-api", f.processor, f.config, false);
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["rss_kib_before"] = static_cast<double>(before);
  state.counters["rss_kib_after"] = static_cast<double>(resident_kib());
}

// Each of the first two runs four ways, 1 or 64 nmers on 1 or 8 threads, timed by wall clock
// rather than by summed thread time.
BENCHMARK(BM_Decision)->Arg(1)->Arg(64)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareLibpqCall)->Arg(1)->Arg(64)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ResidentMemoryOverDecisions)->Iterations(100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
