/*
 * Golden-text tests of three document builders: build_api_event, build_ws_event and
 * build_redaction_record. They are fed by plain_exchange and scripted_environment from the test
 * support and by the local plain_ws and plain_redaction inputs. Each test fixes an input, prints
 * the document with compact_text and compares the exact string or single members. Several tests
 * also count how often the scripted environment read its clock and local address. Metadata members
 * of the wrong type or range fall back to fixed defaults. The last test checks that headers reach
 * the documents unchanged while every log dump masks their secret values.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base_utils/log_capture.hpp"
#include "events_test_support.hpp"
#include "streaming_core/events/api_event.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/events/redaction_event.hpp"

namespace dodidod::streaming_core::events {
namespace {

namespace log = base_utils::log;
using nlohmann::json;
using testing::plain_exchange;
using testing::scripted_environment;

TEST(ApiEvent, WithoutMetadataGoldenText) {
  // The scripted clock value shows up as R.TIME and event.time "2025-01-31T08:05:09.123+00:00".
  // Without metadata the method is empty, the response code is 0, both obo fields are null and
  // only the two content headers are filled.
  auto environment = scripted_environment(1'738'310'709'123'000'000);
  const json event = build_api_event(plain_exchange(), environment);
  EXPECT_EQ(compact_text(event),
            R"({"C.REQ":{"base64":false,"body":"s/req","cookies":{},)"
            R"("headers":{"content-length":"5","content-type":"application/octet-stream"},"host":"node-1",)"
            R"("method":"","obo.api.id":null,"obo.user.name":null,"path":"//v1/items","query":"","sha256":"aa"},)"
            R"("C.RSP":{"base64":false,"body":"s/rsp","code":0,"cookies":{},)"
            R"("headers":{"content-length":"0","content-type":"application/octet-stream"},)"
            R"("obo.api.id":null,"obo.user.name":null,"sha256":"bb"},)"
            R"("R.API":"node-1/v1/items","R.ARGS":"{}","R.ID":"API-1","R.QUERY":"",)"
            R"("R.TIME":"2025-01-31T08:05:09.123+00:00","R.VERSION":"DoDidod.auto.1.0",)"
            R"("api.host.ip":"10.0.0.5","api.host.name":"node-1","api.path":"//v1/items","event.latency":0.0,)"
            R"("event.time":"2025-01-31T08:05:09.123+00:00","latency_ms":0.0,"user.from.host.ip":"node-1",)"
            R"("user.from.host.name":"node-1","user.name":"","user.session":""})");
  // Building the event reads the clock once and the local address once.
  EXPECT_EQ(environment.clock_reads, 1);
  EXPECT_EQ(environment.local_ip_reads, 1);
}

// Without an explicit clock value, the scripted environment yields a time printed with six
// fraction digits.
TEST(ApiEvent, WithMetadataGoldenText) {
  auto environment = scripted_environment();
  ExchangeInput in = plain_exchange();
  in.api_path = "/v1/items";
  in.api_host = "api.example:8080";
  in.from_host = "client-host";
  // The request content-type header comes from this effective type, while the response keeps the
  // octet-stream default.
  in.request_content_type = effective_content_type("application/json");
  // The request obo values fill C.REQ. The response obo has an empty user name, which appears as
  // null while its api id is kept.
  in.request_obo = obo::OboResult{"u1", "API-9", {1, 2}};
  in.response_obo = obo::OboResult{"", "API-8", {}};
  // Metadata members are mapped by name, and "ignored" is dropped. latency_ms becomes both
  // event.latency and latency_ms as 12.0. Header completion checks only lowercase keys, so
  // "Content-Type" stays and "content-type" is still added. The string "raw" and the cookie array
  // pass through unmerged. user_from_host_name 5 is not a string, so from_host "client-host" is
  // used instead, while an empty user_from_host_ip is kept as "".
  in.metadata = json{
      {"method", "POST"},
      {"status_code", 201},
      {"latency_ms", 12},
      {"query", "q=1"},
      {"user_name", "alice"},
      {"user_from_host_ip", ""},
      {"user_from_host_name", 5},
      {"user_session", "sess"},
      {"request_headers", json{{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}}},
      {"response_headers", "raw"},
      {"request_cookies", json{{"sid", "1"}}},
      {"response_cookies", json::array({1})},
      {"ignored", true},
  };
  const json event = build_api_event(in, environment);
  EXPECT_EQ(compact_text(event),
            R"({"C.REQ":{"base64":false,"body":"s/req","cookies":{"sid":"1"},)"
            R"("headers":{"Authorization":"Bearer t","Content-Type":"text/plain","content-length":"5",)"
            R"("content-type":"application/json"},"host":"api.example:8080","method":"POST",)"
            R"("obo.api.id":"API-9","obo.user.name":"u1","path":"/v1/items","query":"q=1","sha256":"aa"},)"
            R"("C.RSP":{"base64":false,"body":"s/rsp","code":201,"cookies":[1],"headers":"raw",)"
            R"("obo.api.id":"API-8","obo.user.name":null,"sha256":"bb"},)"
            R"("R.API":"api.example:8080/v1/items","R.ARGS":"{}","R.ID":"API-1","R.QUERY":"q=1",)"
            R"("R.TIME":"2025-01-31T08:05:09.004200+00:00","R.VERSION":"DoDidod.auto.1.0",)"
            R"("api.host.ip":"10.0.0.5","api.host.name":"api.example:8080","api.path":"/v1/items",)"
            R"("event.latency":12.0,"event.time":"2025-01-31T08:05:09.004200+00:00","latency_ms":12.0,)"
            R"("user.from.host.ip":"","user.from.host.name":"client-host","user.name":"alice","user.session":"sess"})");
}

TEST(ApiEvent, MetadataFallbacksAndHeaderCompletion) {
  struct Case {
    json metadata;
    const char* pointer;
    json expected;
  };
  // status_code is kept only as a non-negative integer: -1 and 200.0 both give 0. A numeric string
  // latency gives 0.0. A non-string user_from_host_ip falls back to the host name. Completion adds
  // only the missing lowercase header: a caller's content-type or content-length wins, and a
  // capitalised one does not count. Non-object headers pass through unchanged, and metadata that
  // is not an object is ignored.
  const Case cases[] = {
      {json{{"latency_ms", "12"}}, "/event.latency", 0.0},
      {json{{"status_code", -1}}, "/C.RSP/code", 0},
      {json{{"status_code", 200.0}}, "/C.RSP/code", 0},
      {json{{"status_code", 200}}, "/C.RSP/code", 200},
      {json{{"method", ""}}, "/C.REQ/method", ""},
      {json{{"user_from_host_ip", 7}}, "/user.from.host.ip", "node-1"},
      {json{{"request_headers", json{{"content-type", "mine"}}}}, "/C.REQ/headers",
       json{{"content-type", "mine"}, {"content-length", "5"}}},
      {json{{"request_headers", json{{"Content-Type", "x"}}}}, "/C.REQ/headers",
       json{{"Content-Type", "x"}, {"content-length", "5"}, {"content-type", "application/octet-stream"}}},
      {json{{"request_headers", json{{"content-length", "99"}}}}, "/C.REQ/headers",
       json{{"content-length", "99"}, {"content-type", "application/octet-stream"}}},
      {json{{"request_headers", "text"}}, "/C.REQ/headers", "text"},
      {json::array({1}), "/C.REQ/headers",
       json{{"content-length", "5"}, {"content-type", "application/octet-stream"}}},
  };
  for (const auto& c : cases) {
    auto environment = scripted_environment();
    ExchangeInput in = plain_exchange();
    // An empty api_host falls back to the node name, which the loop checks on every case.
    in.api_host = "";  // empty counts as absent
    in.metadata = c.metadata;
    const json event = build_api_event(in, environment);
    EXPECT_EQ(event.at(json::json_pointer(c.pointer)), c.expected) << c.metadata;
    EXPECT_EQ(event["api.host.name"], "node-1");
    // Both time members always carry the same value.
    EXPECT_EQ(event["R.TIME"], event["event.time"]);
  }
  auto environment = scripted_environment();
  // Without a local address, api.host.ip is null rather than missing or empty.
  environment.address = std::nullopt;
  EXPECT_TRUE(build_api_event(plain_exchange(), environment)["api.host.ip"].is_null());
}

// A WebSocket message with a fixed time and digest; only the direction varies.
WsMessageInput plain_ws(std::string direction) {
  WsMessageInput in;
  in.api_id = "API-W";
  in.api_path = "/ws";
  in.direction = std::move(direction);
  in.event_time = "2025-01-31T08:05:09Z";
  in.digest = "cc";
  in.input_bytes = 7;
  in.storage_path = "s/ws";
  in.content_type = effective_content_type(std::nullopt);
  // The empty user_name is copied as is, and the seq value 3 appears as api.ws.msg.seq.
  in.metadata = json{{"api.ws.connection.id", "c-1"}, {"api.ws.msg.seq", 3}, {"user_name", ""}};
  return in;
}

// The shared tail, from R.API on. The direction is echoed verbatim into event.direction, and
// data.bytes carries input_bytes.
std::string ws_tail(const std::string& direction) {
  return R"("R.API":"node-1/ws","R.ARGS":"{}","R.ID":"API-W","R.QUERY":"","R.TIME":"2025-01-31T08:05:09Z",)"
         R"("R.VERSION":"DoDidod.auto.ws.1.0","api.host.ip":"10.0.0.5","api.host.name":"node-1","api.path":"/ws",)"
         R"("api.ws.connection.id":"c-1","api.ws.msg.seq":3,"data.bytes":7,"event.direction":")" +
         direction +
         R"(","event.latency":0.0,"event.time":"2025-01-31T08:05:09Z","latency_ms":0.0,)"
         R"("user.from.host.ip":"node-1","user.from.host.name":"node-1","user.name":"","user.session":""})";
}

TEST(WsEvent, RequestPlacementGoldenText) {
  auto environment = scripted_environment();
  // Direction ">" places the body, the content headers and the obo fields in C.REQ. obo.api.id
  // falls back to the message's api_id, and C.RSP is a bare 200 with an empty body.
  EXPECT_EQ(compact_text(build_ws_event(plain_ws(">"), environment)),
            R"({"C.REQ":{"base64":false,"body":"s/ws","cookies":{},)"
            R"("headers":{"content-length":"7","content-type":"application/octet-stream"},"host":"node-1",)"
            R"("method":"WEBSOCKET","obo.api.id":"API-W","obo.user.name":null,"path":"/ws","query":"","sha256":"cc"},)"
            R"("C.RSP":{"base64":false,"body":"","code":200,"cookies":{},"headers":{}},)" +
                ws_tail(">"));
  // The input already carries event_time, so the clock is never read.
  EXPECT_EQ(environment.clock_reads, 0);
}

// Any direction other than ">", even "" or ">>", places the body in C.RSP. C.REQ keeps only host,
// method and path, and no headers are completed on either side.
TEST(WsEvent, ResponsePlacementGoldenTexts) {
  for (const std::string direction : {"<", "", ">>"}) {
    auto environment = scripted_environment();
    EXPECT_EQ(compact_text(build_ws_event(plain_ws(direction), environment)),
              R"({"C.REQ":{"base64":false,"body":"","cookies":{},"headers":{},"host":"node-1",)"
              R"("method":"WEBSOCKET","path":"/ws"},)"
              R"("C.RSP":{"base64":false,"body":"s/ws","code":200,"cookies":{},"headers":{},)"
              R"("obo.api.id":"API-W","obo.user.name":null,"sha256":"cc"},)" +
                  ws_tail(direction))
        << direction;
  }
}

TEST(WsEvent, MetadataAndObo) {
  struct Case {
    std::string direction;
    json metadata;
    std::optional<obo::OboResult> obo;
    const char* pointer;
    json expected;
  };
  // Upgrade headers that are not an object pass through unchanged. On ">" an object gains only
  // content-length, and on "<" it goes into C.REQ untouched. api.ws.msg.seq must be a non-negative
  // integer, otherwise it becomes 0, including for a string or a bool. An empty user_from_host_ip
  // is kept. An obo result with empty strings gives a null user and falls back to api_id, and on
  // "<" the obo values go to C.RSP.
  const Case cases[] = {
      {">", json{{"upgrade_headers", json::array({1})}}, std::nullopt, "/C.REQ/headers", json::array({1})},
      {">", json{{"upgrade_headers", json{{"content-type", "t"}}}}, std::nullopt, "/C.REQ/headers",
       json{{"content-type", "t"}, {"content-length", "7"}}},
      {"<", json{{"upgrade_headers", json{{"content-type", "t"}}}}, std::nullopt, "/C.REQ/headers",
       json{{"content-type", "t"}}},
      {">", json{{"api.ws.msg.seq", -1}}, std::nullopt, "/api.ws.msg.seq", 0},
      {">", json{{"api.ws.msg.seq", 1.5}}, std::nullopt, "/api.ws.msg.seq", 0},
      {">", json{{"api.ws.msg.seq", "4"}}, std::nullopt, "/api.ws.msg.seq", 0},
      {">", json{{"api.ws.msg.seq", true}}, std::nullopt, "/api.ws.msg.seq", 0},
      {">", json{{"user_from_host_ip", ""}}, std::nullopt, "/user.from.host.ip", ""},
      {">", json::object(), obo::OboResult{"", "", {}}, "/C.REQ/obo.user.name", nullptr},
      {">", json::object(), obo::OboResult{"", "", {}}, "/C.REQ/obo.api.id", "API-W"},
      {"<", json::object(), obo::OboResult{"bob", "API-O", {}}, "/C.RSP/obo.api.id", "API-O"},
      {"<", json::object(), obo::OboResult{"bob", "API-O", {}}, "/C.RSP/obo.user.name", "bob"},
  };
  for (const auto& c : cases) {
    auto environment = scripted_environment();
    WsMessageInput in = plain_ws(c.direction);
    in.metadata = c.metadata;
    in.obo = c.obo;
    EXPECT_EQ(build_ws_event(in, environment).at(json::json_pointer(c.pointer)), c.expected) << c.metadata;
  }
  auto environment = scripted_environment();
  WsMessageInput in = plain_ws(">");
  // The path "/" is appended as is, giving "node-1/". An empty from_host falls back to the node
  // name.
  in.api_path = "/";
  in.from_host = "";
  const json event = build_ws_event(in, environment);
  EXPECT_EQ(event["R.API"], "node-1/");
  EXPECT_EQ(event["user.from.host.name"], "node-1");
}

// A request-side redaction with no metadata, obo or hosts.
RedactionEventInput plain_redaction() {
  RedactionEventInput in;
  in.api_id = "API-R";
  in.api_path = "/v1/x";
  in.direction = "request";
  in.digest = "dd";
  in.redacted_input_bytes = 11;
  in.storage_path = "s/red";
  in.content_type = effective_content_type(std::nullopt);
  return in;
}

TEST(RedactionEvent, WithoutMetadataGoldenText) {
  auto environment = scripted_environment();
  // The defaults: the request direction adds "-P" to the id, the policy is "nmer_based", the code
  // is 200 and the headers are empty req/rsp objects. All three time members hold the clock value.
  EXPECT_EQ(compact_text(build_redaction_record(plain_redaction(), environment)),
            R"({"R.ID":"API-R-P","api.host.name":"node-1","api.host.type":"","api.id":"API-R","api.name":"REDACT",)"
            R"("api.path":"/v1/x","api.query":"","api.scheme":"","audit.edge_ids":[],"audit.otel_span_id":"",)"
            R"("audit.otel_trace_id":"","audit.redacted_edge_ids":[],"audit.redaction_direction":"request",)"
            R"("audit.redaction_policy":"nmer_based","audit.was_redacted":false,"data.base64":false,)"
            R"("data.body":"s/red","data.bytes":11,"data.mime_type":"application/octet-stream","data.sha256":"dd",)"
            R"("event.code":200,"event.direction":">","event.headers":{"req":{},"rsp":{}},"event.id":"API-R-P",)"
            R"("event.latency":0.0,"event.method.name":"REDACT","event.source.name":"tazel:process_api:etl",)"
            R"("event.source.version":"1.0","event.time":"2025-01-31T08:05:09.004200+00:00",)"
            R"("event.time_max":"2025-01-31T08:05:09.004200+00:00","event.time_min":"2025-01-31T08:05:09.004200+00:00",)"
            R"("obo.api.id":"","obo.user.name":"","user.from.host.ip":"node-1","user.from.host.name":"node-1",)"
            R"("user.name":"","user.session":"","user.ua":""})");
  EXPECT_EQ(environment.clock_reads, 1);
  // The clock is read once. The local address is never read, because user.from.host.ip falls back
  // to the node name here.
  EXPECT_EQ(environment.local_ip_reads, 0);
}

TEST(RedactionEvent, WithMetadataGoldenText) {
  auto environment = scripted_environment();
  RedactionEventInput in = plain_redaction();
  in.direction = "response";
  in.obo = obo::OboResult{"bob", "API-O", {}};
  in.api_host = "h:1";
  in.from_host = "f";
  // The redaction direction comes from the "redaction_direction" member, while the "-G" and "<"
  // marks still follow in.direction. The request user-agent becomes user.ua, and the response
  // Server header becomes api.host.type. A metadata event.time fills all three time members, so
  // the clock is not read. Audit members are copied as given, including the string "x" and an
  // empty policy.
  in.metadata = json{
      {"status_code", 404},
      {"latency_ms", 12},
      {"query", "a=b"},
      {"user_name", "u"},
      {"user_from_host_ip", ""},
      {"user_session", "s"},
      {"request_headers", json{{"user-agent", "ua"}, {"cookie", "c=1"}, {"authorization", "Bearer x"}}},
      {"response_headers", json{{"Server", "srv"}}},
      {"event.time", "T1"},
      {"audit.edge_ids", json::array({1, 2})},
      {"audit.redacted_edge_ids", "x"},
      {"audit.was_redacted", true},
      {"audit.redaction_policy", ""},
      {"audit.otel_trace_id", "t"},
      {"audit.otel_span_id", "sp"},
      {"redaction_direction", "outbound"},
  };
  EXPECT_EQ(compact_text(build_redaction_record(in, environment)),
            R"({"R.ID":"API-R-G","api.host.name":"h:1","api.host.type":"srv","api.id":"API-R","api.name":"REDACT",)"
            R"("api.path":"/v1/x","api.query":"a=b","api.scheme":"","audit.edge_ids":[1,2],"audit.otel_span_id":"sp",)"
            R"("audit.otel_trace_id":"t","audit.redacted_edge_ids":"x","audit.redaction_direction":"outbound",)"
            R"("audit.redaction_policy":"","audit.was_redacted":true,"data.base64":false,)"
            R"("data.body":"s/red","data.bytes":11,"data.mime_type":"application/octet-stream","data.sha256":"dd",)"
            R"("event.code":404,"event.direction":"<",)"
            R"("event.headers":{"req":{"authorization":"Bearer x","cookie":"c=1","user-agent":"ua"},)"
            R"("rsp":{"Server":"srv"}},"event.id":"API-R-G",)"
            R"("event.latency":12.0,"event.method.name":"REDACT","event.source.name":"tazel:process_api:etl",)"
            R"("event.source.version":"1.0","event.time":"T1","event.time_max":"T1","event.time_min":"T1",)"
            R"("obo.api.id":"API-O","obo.user.name":"bob","user.from.host.ip":"","user.from.host.name":"f",)"
            R"("user.name":"u","user.session":"s","user.ua":"ua"})");
  EXPECT_EQ(environment.clock_reads, 0);
}

TEST(RedactionEvent, DirectionsAndFallbacks) {
  // Only the exact lowercase "request" counts as the request side. "REQUEST" and "" are both
  // treated as responses, while audit.redaction_direction still echoes the raw text.
  const std::tuple<std::string, std::string, std::string> directions[] = {
      {"request", "API-R-P", ">"}, {"response", "API-R-G", "<"}, {"REQUEST", "API-R-G", "<"}, {"", "API-R-G", "<"}};
  for (const auto& [direction, id, mark] : directions) {
    auto environment = scripted_environment();
    RedactionEventInput in = plain_redaction();
    in.direction = direction;
    const json record = build_redaction_record(in, environment);
    EXPECT_EQ(record["R.ID"], id);
    EXPECT_EQ(record["event.id"], id);
    EXPECT_EQ(record["event.direction"], mark);
    EXPECT_EQ(record["audit.redaction_direction"], direction);
  }
  struct Case {
    json metadata;
    const char* member;
    json expected;
  };
  // The redaction record falls back to 200, unlike the 0 of the API event. A numeric string
  // latency gives 0.0 and an empty event.time uses the clock. A non-boolean was_redacted gives
  // false. A non-string policy gives "nmer_based", though an empty string one is kept.
  const Case cases[] = {
      {json{{"status_code", -1}}, "event.code", 200},
      {json{{"status_code", 200.5}}, "event.code", 200},
      {json{{"status_code", "404"}}, "event.code", 200},
      {json{{"latency_ms", "5"}}, "event.latency", 0.0},
      {json{{"event.time", ""}}, "event.time", "2025-01-31T08:05:09.004200+00:00"},
      {json{{"audit.was_redacted", "yes"}}, "audit.was_redacted", false},
      {json{{"audit.redaction_policy", 5}}, "audit.redaction_policy", "nmer_based"},
  };
  for (const auto& c : cases) {
    auto environment = scripted_environment();
    RedactionEventInput in = plain_redaction();
    in.metadata = c.metadata;
    EXPECT_EQ(build_redaction_record(in, environment)[c.member], c.expected) << c.metadata;
  }
}

// The documents of the API event queue and the redaction record carry the
// caller's headers as given; no dump shows their values.
TEST(DocumentSecrets, DocumentsKeepHeadersAsTheirFormatSaysAndDumpsMaskThem) {
  // The harmless Accept value must survive in every dump, so the masking is selective by header,
  // with "****" marking a masked value.
  const json secret_headers = {{"Authorization", "Bearer SECRET-A"}, {"cookie", "SECRET-C"},
                               {"X-Api-Key", "SECRET-K"}, {"Accept", "*/*"}};
  // Capture starts before any document is built, so log lines written while building are checked
  // too.
  auto& sink = log::capture();

  auto environment = scripted_environment();
  ExchangeInput exchange = plain_exchange();
  exchange.metadata = json{{"request_headers", secret_headers}, {"response_headers", secret_headers},
                           {"request_cookies", json{{"session_token", "SECRET-T"}}}};
  const json api_event = build_api_event(exchange, environment);

  WsMessageInput ws = plain_ws(">");
  ws.metadata = json{{"upgrade_headers", secret_headers}};
  const json ws_event = build_ws_event(ws, environment);

  RedactionEventInput redaction = plain_redaction();
  redaction.metadata = json{{"request_headers", secret_headers}};
  const json redaction_record = build_redaction_record(redaction, environment);

  // The documents themselves hold the secret values verbatim.
  for (const json* document : {&api_event, &ws_event, &redaction_record}) {
    const std::string text = compact_text(*document);
    EXPECT_NE(text.find("SECRET-A"), std::string::npos);
    EXPECT_NE(text.find("SECRET-C"), std::string::npos);
  }
  // Three dumps go to kDumpTarget. A fourth line imitates a queue response logged through
  // masked_debug_json.
  log_document_dump(DocumentDump::ApiEvent, api_event);
  log_document_dump(DocumentDump::WsEvent, ws_event);
  log_document_dump(DocumentDump::RedactionEvent, redaction_record);
  log::emit(log::Level::Debug, "dodidod::tazel_apis", "streaming_core::event_post", __FILE__, __LINE__,
            "post_event: API Event Queue Response: " + masked_debug_json(json{{"echo", secret_headers}}));
  // No captured line may contain any of the secrets, including X-Api-Key and the session cookie.
  for (const auto& record : sink.records())
    EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
  auto shown = sink.messages(kDumpTarget);
  // Exactly one message per dump, plus the last tazel_apis line, so all four masked texts are
  // checked.
  ASSERT_EQ(shown.size(), 3U);
  shown.push_back(sink.messages("dodidod::tazel_apis").back());
  for (const auto& message : shown) {
    EXPECT_NE(message.find("****"), std::string::npos) << message;
    EXPECT_NE(message.find("*/*"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace dodidod::streaming_core::events
