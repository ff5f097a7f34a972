/*
 * Checks how an exchange or WebSocket message becomes normalized records.
 * normalized_event_record_inputs gives one record input per exchange side that has a digest, and
 * normalized_ws_record_input gives one per WebSocket message. build_normalized_record then turns
 * each input into a JSON object, and the golden cases compare its compact_text exactly, with keys
 * in sorted order. Every test starts from a fresh scripted environment, so clock reads can be
 * counted: the exchange records read the clock once for both sides, and the WebSocket record reads
 * it not at all. The other cases pin down Content-Length and Origin parsing, end times derived
 * from latency, and the dropping of empty members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events_test_support.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/events/normalized_event.hpp"

namespace dodidod::streaming_core::events {
namespace {

using nlohmann::json;
using testing::scripted_environment;

// Base exchange for every case here. The 9 shows up as the response record's data.bytes. The
// request side's bytes come from the Content-Length header when it parses, and otherwise fall back
// to the 5 that the Content-Length cases expect.
ExchangeInput exchange() {
  ExchangeInput in = testing::plain_exchange();
  in.response_input_bytes = 9;
  return in;
}

// Runs the same two steps that posting runs and keeps the texts in input order. That order is the
// request record (id suffix -P) and then the response record (-G).
std::vector<std::string> posted_texts(const ExchangeInput& in, ScriptedDocumentEnvironment& environment) {
  std::vector<std::string> texts;
  for (const auto& input : normalized_event_record_inputs(in, environment))
    texts.push_back(compact_text(build_normalized_record(input)));
  return texts;
}

TEST(NormalizedEvent, RequestAndResponseRecordsWithLatency250GoldenTexts) {
  auto environment = scripted_environment();
  ExchangeInput in = exchange();
  // A single from_host value fills both user.from.host.ip and user.from.host.name in each record.
  in.from_host = "client";
  // Cookie does not appear in event.headers.req, and both header maps are emitted with sorted
  // keys. Content-Length "42" becomes the request's data.bytes. Origin gives api.scheme "https",
  // and User-Agent gives user.ua. The response Content-Type sets the response mime type, while the
  // request falls back to application/octet-stream. latency_ms 250 moves the end time from
  // 09.004200 to 09.254200.
  in.metadata = json{
      {"latency_ms", 250},
      {"method", "GET"},
      {"request_headers",
       json{{"Content-Length", "42"}, {"Origin", "https://app.example"}, {"User-Agent", "ua/1"}, {"Cookie", "c"}}},
      {"response_headers", json{{"Server", "srv"}, {"Content-Type", "application/json"}}},
  };
  // Both records carry both header maps and the same time_min and time_max. Only event.time
  // differs: the start time for the request and the latency-shifted end time for the response.
  EXPECT_EQ(posted_texts(in, environment),
            (std::vector<std::string>{
                R"({"R.ID":"API-1-P","api.host.ip":"10.0.0.5","api.host.name":"node-1","api.host.type":"srv",)"
                R"("api.id":"API-1","api.name":"GET","api.path":"v1/items","api.scheme":"https","data.base64":false,)"
                R"("data.body":"s/req","data.bytes":42,"data.mime_type":"application/octet-stream","data.sha256":"aa",)"
                R"("event.code":0,"event.direction":">","event.headers":{"req":{"Content-Length":"42",)"
                R"("Origin":"https://app.example","User-Agent":"ua/1"},"rsp":{"Content-Type":"application/json",)"
                R"("Server":"srv"}},"event.id":"API-1-P","event.latency":250.0,"event.method.name":"GET",)"
                R"("event.source.name":"tazel:process_api:etl","event.source.version":"1.0",)"
                R"("event.time":"2025-01-31T08:05:09.004200+00:00","event.time_max":"2025-01-31T08:05:09.254200+00:00",)"
                R"("event.time_min":"2025-01-31T08:05:09.004200+00:00","user.acceptor":"node-1",)"
                R"("user.from.host.ip":"client","user.from.host.name":"client","user.ua":"ua/1"})",
                R"({"R.ID":"API-1-G","api.host.ip":"10.0.0.5","api.host.name":"node-1","api.host.type":"srv",)"
                R"("api.id":"API-1","api.name":"GET","api.path":"v1/items","api.scheme":"https","data.base64":false,)"
                R"("data.body":"s/rsp","data.bytes":9,"data.mime_type":"application/json","data.sha256":"bb",)"
                R"("event.code":0,"event.direction":"<","event.headers":{"req":{"Content-Length":"42",)"
                R"("Origin":"https://app.example","User-Agent":"ua/1"},"rsp":{"Content-Type":"application/json",)"
                R"("Server":"srv"}},"event.id":"API-1-G","event.latency":250.0,"event.method.name":"GET",)"
                R"("event.source.name":"tazel:process_api:etl","event.source.version":"1.0",)"
                R"("event.time":"2025-01-31T08:05:09.254200+00:00","event.time_max":"2025-01-31T08:05:09.254200+00:00",)"
                R"("event.time_min":"2025-01-31T08:05:09.004200+00:00","user.acceptor":"node-1",)"
                R"("user.from.host.ip":"client","user.from.host.name":"client","user.ua":"ua/1"})",
            }));
  // The start time is read once and shared by both records. A second read would let the two
  // records disagree on time_min.
  EXPECT_EQ(environment.clock_reads, 1);
}

// With no digest on either side, one neutral record with the -N suffix goes out instead. Its
// members with empty values (api.name, data.body, data.sha256, mime type, and api.host.type once
// api_host is cleared) are left out.
TEST(NormalizedEvent, NeutralRecordGoldenText) {
  auto environment = scripted_environment();
  ExchangeInput in = exchange();
  in.request_digest = "";
  in.response_digest = "";
  in.api_host = "";
  // The request side has an empty user and "A1", and the response side has user "u". The record
  // ends up with obo.api.id "A1" and obo.user.name "u".
  in.request_obo = obo::OboResult{"", "A1", {}};
  in.response_obo = obo::OboResult{"u", "A2", {}};
  EXPECT_EQ(posted_texts(in, environment),
            (std::vector<std::string>{
                R"({"R.ID":"API-1-N","api.host.ip":"10.0.0.5","api.host.name":"node-1","api.id":"API-1",)"
                R"("api.path":"v1/items","data.base64":false,"data.bytes":0,"event.code":0,"event.direction":">",)"
                R"("event.headers":{"req":{},"rsp":{}},"event.id":"API-1-N","event.latency":0.0,)"
                R"("event.source.name":"tazel:process_api:etl","event.source.version":"1.0",)"
                R"("event.time":"2025-01-31T08:05:09.004200+00:00","event.time_max":"2025-01-31T08:05:09.004200+00:00",)"
                R"("event.time_min":"2025-01-31T08:05:09.004200+00:00","obo.api.id":"A1","obo.user.name":"u",)"
                R"("user.acceptor":"node-1","user.from.host.ip":"node-1","user.from.host.name":"node-1"})",
            }));
}

// The id suffix names the surviving side: -P when only the request has a digest, -G when only the
// response does.
TEST(NormalizedEvent, OnlyTheSidesWithADigestGetARecord) {
  auto environment = scripted_environment();
  ExchangeInput in = exchange();
  in.response_digest = "";
  auto inputs = normalized_event_record_inputs(in, environment);
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_EQ(inputs[0].id, "API-1-P");
  in = exchange();
  in.request_digest = "";
  inputs = normalized_event_record_inputs(in, environment);
  ASSERT_EQ(inputs.size(), 1U);
  EXPECT_EQ(inputs[0].id, "API-1-G");
}

// Only a string of decimal digits with an optional leading '+', or a JSON integer, is read. Empty
// text, a bare sign, a minus, inner spaces, a float, a boolean, or a value past
// 18446744073709551615 (2^64 - 1) all keep the fallback 5.
TEST(NormalizedEvent, ContentLengthReadsOnlyPlainUnsignedDecimals) {
  const std::pair<json, std::uint64_t> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"", 5},
      {"abc", 5},
      {"-1", 5},
      {"4 2", 5},
      {"+", 5},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 5},
      {42, 42},
      {42.0, 5},
      {true, 5},
  };
  for (const auto& [length, bytes] : cases) {
    auto environment = scripted_environment();
    ExchangeInput in = exchange();
    // The lower-case key is matched just as "Content-Length" is in the first golden case.
    in.metadata = json{{"request_headers", json{{"content-length", length}}}};
    // Element 0 is the request-side input, the one the Content-Length header feeds.
    EXPECT_EQ(normalized_event_record_inputs(in, environment)[0].bytes, bytes) << length;
  }
}

TEST(NormalizedEvent, SchemeComesFromOrigin) {
  const std::pair<std::optional<json>, std::string> cases[] = {
      {json("https://app.example"), "https"},
      {json("HTTPS://app.example"), "HTTPS"},
      {json("app.example"), "app.example"},
      {json("a://b://c"), "a"},
      {json(""), ""},
      {std::nullopt, ""},
  };
  for (const auto& [origin, scheme] : cases) {
    auto environment = scripted_environment();
    ExchangeInput in = exchange();
    json headers = json::object();
    if (origin) headers["origin"] = *origin;
    in.metadata = json{{"request_headers", headers}};
    for (const auto& input : normalized_event_record_inputs(in, environment)) {
      const json record = build_normalized_record(input);
      EXPECT_EQ(record.value("api.scheme", ""), scheme);
      // api.scheme is present exactly when the expected scheme is non-empty, so an empty scheme is
      // never written as "".
      EXPECT_EQ(record.contains("api.scheme"), !scheme.empty());
    }
  }
}

// The end time is start plus latency_ms at microsecond precision, with anything below a
// microsecond dropped. For example, 1.9999 ms is 1999.9 µs, and 4200 + 1999.9 gives .006199.
// Values too large to write (8e15 ms, 1e300) and non-numbers ("12") leave the end at the start
// time.
TEST(NormalizedEvent, EndTimeFollowsLatencyAndFallsBackToStartWhenUnwritable) {
  const std::pair<json, std::string> cases[] = {
      {0, "2025-01-31T08:05:09.004200+00:00"},
      {0.0015, "2025-01-31T08:05:09.004201+00:00"},
      {-4.2, "2025-01-31T08:05:09.000000+00:00"},
      {1.9999, "2025-01-31T08:05:09.006199+00:00"},
      {8e15, "2025-01-31T08:05:09.004200+00:00"},
      {-8e15, "2025-01-31T08:05:09.004200+00:00"},
      {1e300, "2025-01-31T08:05:09.004200+00:00"},
      {"12", "2025-01-31T08:05:09.004200+00:00"},
  };
  for (const auto& [latency, end] : cases) {
    auto environment = scripted_environment();
    ExchangeInput in = exchange();
    in.metadata = json{{"latency_ms", latency}};
    const auto inputs = normalized_event_record_inputs(in, environment);
    EXPECT_EQ(inputs[0].time_max, end) << latency;
    // The response record's event.time is the same end time, and time_min stays at the start in
    // every case.
    EXPECT_EQ(inputs[1].event_time, end) << latency;
    EXPECT_EQ(inputs[0].time_min, "2025-01-31T08:05:09.004200+00:00");
  }
  // Values JSON cannot carry but a caller's record can.
  for (const double latency : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto environment = scripted_environment();
    ExchangeInput in = exchange();
    in.metadata = json{{"latency_ms", latency}};
    const auto inputs = normalized_event_record_inputs(in, environment);
    EXPECT_EQ(inputs[0].time_max, "2025-01-31T08:05:09.004200+00:00");
    EXPECT_FALSE(build_normalized_record(inputs[0]).contains("event.latency"));
  }
}

// The empty address survives into the record input, but build_normalized_record drops the empty
// member. The host name then falls back to the node name "node-1".
TEST(NormalizedEvent, EmptyClientAddressIsKeptThenRemoved) {
  auto environment = scripted_environment();
  ExchangeInput in = exchange();
  in.metadata = json{{"user_from_host_ip", ""}};
  const json record = build_normalized_record(normalized_event_record_inputs(in, environment)[0]);
  EXPECT_FALSE(record.contains("user.from.host.ip"));
  EXPECT_EQ(record["user.from.host.name"], "node-1");
}

// Base WebSocket message. Its event_time is already a timestamp, so building the record needs no
// clock read.
WsMessageInput ws_message() {
  WsMessageInput in;
  in.api_id = "API-W";
  in.api_path = "/ws";
  in.direction = "request";
  in.event_time = "2025-01-31T08:05:09Z";
  in.digest = "cc";
  in.input_bytes = 7;
  in.storage_path = "s/ws";
  in.content_type = "text/plain";
  return in;
}

// The WebSocket record uses api_id without a suffix for R.ID and event.id, and WEBSOCKET as
// api.name and method. It strips the leading slash from api_path and keeps the direction text as
// given. event.code is 200 even though status_code in the metadata is 500. It takes req headers
// from upgrade_headers (Cookie dropped) and ignores response_headers, so rsp stays empty.
// api.ws.msg.seq is copied from the metadata.
TEST(NormalizedWsRecord, GoldenText) {
  auto environment = scripted_environment();
  WsMessageInput in = ws_message();
  in.obo = obo::OboResult{"bob", "API-O", {}};
  in.metadata = json{{"upgrade_headers", json{{"user-agent", "ws/1"}, {"Sec-WebSocket-Key", "k"}, {"Cookie", "c"}}},
                     {"response_headers", json{{"Server", "ignored"}}},
                     {"status_code", 500},
                     {"api.ws.msg.seq", 4}};
  // All three time members repeat event_time unchanged, including its "Z" form, and latency is
  // 0.0.
  EXPECT_EQ(compact_text(build_normalized_record(normalized_ws_record_input(in, environment))),
            R"({"R.ID":"API-W","api.host.ip":"10.0.0.5","api.host.name":"node-1","api.id":"API-W",)"
            R"("api.name":"WEBSOCKET","api.path":"ws","api.ws.msg.seq":4,"data.base64":false,"data.body":"s/ws",)"
            R"("data.bytes":7,"data.mime_type":"text/plain","data.sha256":"cc","event.code":200,)"
            R"("event.direction":"request","event.headers":{"req":{"Sec-WebSocket-Key":"k","user-agent":"ws/1"},)"
            R"("rsp":{}},"event.id":"API-W","event.latency":0.0,"event.method.name":"WEBSOCKET",)"
            R"("event.source.name":"tazel:process_api:etl","event.source.version":"1.0",)"
            R"("event.time":"2025-01-31T08:05:09Z","event.time_max":"2025-01-31T08:05:09Z",)"
            R"("event.time_min":"2025-01-31T08:05:09Z","obo.api.id":"API-O","obo.user.name":"bob",)"
            R"("user.acceptor":"node-1","user.from.host.ip":"node-1","user.from.host.name":"node-1","user.ua":"ws/1"})");
  EXPECT_EQ(environment.clock_reads, 0);
}

// An empty event_time drops all three time members and still causes no clock read. An absent obo
// drops both obo members. The rsp map is read from the metadata key rsp_headers.
TEST(NormalizedWsRecord, EmptyTimeAndNoOboLeaveTheirMembersOut) {
  auto environment = scripted_environment();
  WsMessageInput in = ws_message();
  in.event_time = "";
  in.metadata = json{{"rsp_headers", json{{"Server", "s"}}}};
  const json record = build_normalized_record(normalized_ws_record_input(in, environment));
  for (const char* member : {"event.time", "event.time_min", "event.time_max", "obo.user.name", "obo.api.id",
                             "api.host.type", "user.ua"})
    EXPECT_FALSE(record.contains(member)) << member;
  EXPECT_EQ(record["event.headers"]["rsp"], (json{{"Server", "s"}}));
  EXPECT_EQ(environment.clock_reads, 0);
}

}  // namespace
}  // namespace dodidod::streaming_core::events
