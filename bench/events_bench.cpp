// Building and writing event documents: a normalized record of 30 members
// (build, removal of empty members, compact text) and the API event (build,
// compact text), each per document on one core. The goal is at most 20 µs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "streaming_core/events/api_event.hpp"
#include "streaming_core/events/event_record.hpp"
#include "streaming_core/events/json_text.hpp"

namespace {

using namespace dodidod::streaming_core::events;
using nlohmann::json;

// Fills one exchange with a fixed value in every field set here; time_max lies 250 ms after
// time_min (09.004200 to 09.254200), which agrees with latency_ms.
EventRecordInput record_input() {
  EventRecordInput in;
  in.id = "API-8313201985318813405-P";
  in.api_id = "API-8313201985318813405";
  in.event_time = "2025-01-31T08:05:09.004200+00:00";
  in.time_min = in.event_time;
  in.time_max = "2025-01-31T08:05:09.254200+00:00";
  in.direction = ">";
  in.method = "POST";
  in.status_code = 201;
  in.latency_ms = 250.0;
  // A 64-character digest, the length of a SHA-256 hex string, made of one repeated letter.
  in.sha256 = std::string(64, 'a');
  in.bytes = 1834;
  in.mime_type = "application/json";
  in.body = "gss\u22CA\u22C9vyr_shared_bucket/ATAP/" + std::string(64, 'a') + ".pbdy";
  // Five request headers and three response headers, so both header maps in the record are
  // non-empty.
  in.request_headers = {{"Accept", "application/json"}, {"Authorization", "Bearer x"},
                        {"Content-Type", "application/json"}, {"User-Agent", "python-requests/2.31"},
                        {"Origin", "https://app.example.com"}};
  in.response_headers = {{"Server", "nginx"}, {"Content-Type", "application/json"}, {"Set-Cookie", "s=1"}};
  in.host = "orders.internal:8443";
  in.host_ip = "10.0.3.17";
  in.path = "/v2/orders/items";
  in.user_name = "svc-orders";
  in.user_from_host_ip = "10.0.7.4";
  in.user_from_host_name = "checkout-7f9c";
  in.user_agent = "python-requests/2.31";
  in.user_session = "sess-20250131-0001";
  in.scheme = "https";
  return in;
}

// The input is built once before the loop, so each iteration times only the build, the removal of
// empty members and the compact writing of one record.
void BM_NormalizedRecord(benchmark::State& state) {
  const EventRecordInput input = record_input();
  std::size_t members = 0;
  for (auto _ : state) {
    json record = build_event_record(input);
    // Works on the record in place, so the size read next counts only the members left after
    // removal.
    remove_empty_fields(record);
    members = record.size();
    std::string text = compact_text(record);
    // Keeps the text alive so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(text);
  }
  state.counters["members"] = static_cast<double>(members);
}
BENCHMARK(BM_NormalizedRecord);

// The environment and the exchange are set up once; each iteration builds one API event from them
// and writes it compactly, with no removal step in between.
void BM_ApiEvent(benchmark::State& state) {
  ScriptedDocumentEnvironment environment;
  environment.clock_ns = {1'738'310'709'004'200'000};
  environment.host_name = "node-1";
  environment.address = "10.0.3.17";
  ExchangeInput in;
  in.api_id = "API-8313201985318813405";
  in.api_path = "/v2/orders/items";
  in.api_host = "orders.internal:8443";
  in.request_digest = std::string(64, 'a');
  in.response_digest = std::string(64, 'b');
  in.request_input_bytes = 1834;
  in.response_input_bytes = 92;
  // Storage paths come from the digests, so each is 9 + 64 + 5 = 78 characters long.
  in.request_storage_path = "gss/ATAP/" + in.request_digest + ".pbdy";
  in.response_storage_path = "gss/ATAP/" + in.response_digest + ".pbdy";
  in.request_obo = dodidod::streaming_core::obo::OboResult{"alice", "API-1", {}};
  in.from_host = "checkout-7f9c";
  in.request_content_type = "application/json";
  in.response_content_type = "application/json";
  // Here latency_ms is the integer 250, where the record case uses the double 250.0.
  in.metadata = json{{"method", "POST"},
                     {"status_code", 201},
                     {"latency_ms", 250},
                     {"user_name", "svc-orders"},
                     {"request_headers", json{{"Accept", "application/json"}, {"User-Agent", "python-requests/2.31"}}},
                     {"response_headers", json{{"Server", "nginx"}}}};
  for (auto _ : state) {
    const json event = build_api_event(in, environment);
    std::string text = compact_text(event);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ApiEvent);

}  // namespace

BENCHMARK_MAIN();
