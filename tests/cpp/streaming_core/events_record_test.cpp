/*
 * Tests the event-record builder and its helpers with gtest. build_event_record turns an
 * EventRecordInput into a JSON object, remove_empty_fields strips empty top-level members, and
 * compact_text renders the exact text for golden comparisons. Each test starts from blank_input,
 * changes a few fields, and then checks either the full serialized text or whether single members
 * exist and hold the right value, before and after empty removal. Helper tests check host_port,
 * trim_leading_slashes, is_sensitive_header and filter_headers case by case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/events/event_record.hpp"
#include "streaming_core/events/json_text.hpp"

namespace dodidod::streaming_core::events {
namespace {

using nlohmann::json;

// Collects member names in the object's iteration order. nlohmann::json's default object keeps
// keys sorted, so the expected vectors below are written in lexicographic order.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Sets both header members to JSON null, so every test starts from the same headerless input. The
// blank test shows that null headers still produce empty req and rsp objects.
EventRecordInput blank_input() {
  EventRecordInput input;
  input.request_headers = nullptr;
  input.response_headers = nullptr;
  return input;
}

// The golden text holds only the members written for every input. Conditional ones such as
// api.host.ip, api.host.port and obo.* are absent, while the source name and version are filled in
// even here.
TEST(EventRecord, BlankInputWritesTheTwentySevenMembersAndEmptiesLeaveSeven) {
  json record = build_event_record(blank_input());
  EXPECT_EQ(compact_text(record),
            R"({"R.ID":"","api.host.name":"","api.id":"","api.name":"","api.path":"","data.base64":false,)"
            R"("data.body":"","data.bytes":0,"data.mime_type":"","data.sha256":"","event.code":0,)"
            R"("event.direction":"","event.headers":{"req":{},"rsp":{}},"event.id":"","event.latency":0.0,)"
            R"("event.method.name":"","event.source.name":"tazel:process_api:etl","event.source.version":"1.0",)"
            R"("event.time":"","event.time_max":"","event.time_min":"","user.acceptor":"",)"
            R"("user.from.host.ip":"","user.from.host.name":"","user.name":"","user.session":"","user.ua":""})");
  // Counting the golden text gives 27 members: 20 empty strings plus data.base64, data.bytes,
  // event.code, event.headers, event.latency and the two source members.
  EXPECT_EQ(record.size(), 27U);
  // Only the 20 empty strings go, so 27 - 20 = 7 remain. False, 0, 0.0 and the headers object are
  // not treated as empty.
  remove_empty_fields(record);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"data.base64", "data.bytes", "event.code", "event.headers",
                                                       "event.latency", "event.source.name",
                                                       "event.source.version"}));
}

TEST(EventRecord, FullInputGoldenText) {
  EventRecordInput input;
  input.id = "API-1-P";
  input.api_id = "API-1";
  input.event_time = "2025-01-31T08:05:09.004200+00:00";
  input.time_min = "2025-01-31T08:05:09.004200+00:00";
  input.time_max = "2025-01-31T08:05:09.254200+00:00";
  input.direction = ">";
  input.method = "GET";
  input.status_code = 201;
  input.latency_ms = 12;
  input.sha256 = "ab";
  input.bytes = 42;
  input.mime_type = "application/json";
  input.body = "gss/ATAP/ab.pbdy";
  // A braced list of string pairs builds a JSON object. Cookie and X-API-Key here, and Set-Cookie
  // below, must be filtered out of event.headers.
  input.request_headers = {{"Cookie", "s=1"}, {"Accept", "*/*"}, {"X-API-Key", "k"}};
  input.response_headers = {{"Set-Cookie", "t=2"}, {"Server", "nginx"}};
  input.host = "svc:8443";
  input.host_ip = "10.0.0.7";
  input.path = "//api/items";
  input.query = "a=1";
  input.obo_user_name = "alice";
  input.obo_api_id = "API-2";
  input.user_name = "bob";
  input.user_from_host_ip = "10.0.0.8";
  input.user_from_host_name = "client";
  input.user_agent = "curl/8";
  input.user_session = "s-1";
  input.host_type = "nginx";
  input.scheme = "https";
  // Only recognised metadata keys reach the record, so "other" is dropped while audit.was_redacted
  // and app.task_id are copied at top level.
  input.metadata = json{{"audit.was_redacted", false}, {"app.task_id", 0}, {"other", 1}};
  EXPECT_EQ(compact_text(build_event_record(input)),
            R"({"R.ID":"API-1-P","api.host.ip":"10.0.0.7","api.host.name":"svc:8443","api.host.port":"8443",)"
            R"("api.host.type":"nginx","api.id":"API-1","api.name":"GET","api.path":"api/items",)"
            R"("api.scheme":"https","app.task_id":0,"audit.was_redacted":false,"data.base64":false,)"
            R"("data.body":"gss/ATAP/ab.pbdy","data.bytes":42,"data.mime_type":"application/json",)"
            R"("data.sha256":"ab","event.code":201,"event.direction":">",)"
            R"("event.headers":{"req":{"Accept":"*/*"},"rsp":{"Server":"nginx"}},"event.id":"API-1-P",)"
            R"("event.latency":12.0,"event.method.name":"GET","event.query":"a=1",)"
            R"("event.source.name":"tazel:process_api:etl","event.source.version":"1.0",)"
            R"("event.time":"2025-01-31T08:05:09.004200+00:00","event.time_max":"2025-01-31T08:05:09.254200+00:00",)"
            R"("event.time_min":"2025-01-31T08:05:09.004200+00:00","obo.api.id":"API-2","obo.user.name":"alice",)"
            R"("user.acceptor":"svc:8443","user.from.host.ip":"10.0.0.8","user.from.host.name":"client",)"
            R"("user.name":"bob","user.session":"s-1","user.ua":"curl/8"})");
}

// The port is the text after a single colon, or after "]:" for a bracketed host. More than one
// bare colon, a missing ']', or text between ']' and ':' gives nullopt. A trailing colon gives ""
// rather than nullopt.
TEST(EventRecord, HostPorts) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"svc:8443", "8443"},  {"svc", std::nullopt},          {"a:b:c", std::nullopt},
      {"svc:", ""},          {"[fe80::1]:9000", "9000"},     {"[fe80::1]", std::nullopt},
      {"[fe80::1]:", ""},    {"[fe80::1", std::nullopt},     {"[", std::nullopt},
      {":80", "80"},         {"", std::nullopt},             {"[::1]x:5", std::nullopt},
  };
  for (const auto& [host, port] : cases) {
    EXPECT_EQ(host_port(host), port) << host;
    EventRecordInput input = blank_input();
    input.host = host;
    const json record = build_event_record(input);
    // The record writes api.host.port exactly when host_port returns a value, including the empty
    // one.
    EXPECT_EQ(record.contains("api.host.port"), port.has_value()) << host;
  }
}

// Every leading slash is removed, while trailing slashes and encoded "%2F" are kept as they are.
TEST(EventRecord, LeadingSlashTrimming) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/items", "api/items"}, {"//a", "a"}, {"/", ""}, {"", ""}, {"///name/", "name/"}, {"a/%2F", "a/%2F"}};
  for (const auto& [path, trimmed] : cases) EXPECT_EQ(trim_leading_slashes(path), trimmed) << path;
}

// Names match the sensitive list without regard to case but must match whole. A prefix, a suffix
// or surrounding spaces make a header pass.
TEST(EventRecord, SensitiveHeadersAreDroppedWhateverTheirCaseAndOnlyOnExactNames) {
  // "COO\u212AIE": the Kelvin sign lower-cases to "k" under full lower-casing.
  for (std::string name : {"cookie", "Cookie", "X-API-KEY", "set-cookie", "X-Csrf-Token", "AUTHORIZATION",
                           "Proxy-Authorization", "COO\xE2\x84\xAA" "IE"})
    EXPECT_TRUE(is_sensitive_header(name)) << name;
  for (std::string name : {"cookie2", "x-authorization-hint", "accept", "", " cookie", "cookie "})
    EXPECT_FALSE(is_sensitive_header(name)) << name;

  // Non-string values are kept; only the name decides whether a header is dropped.
  const json headers = {{"Cookie", "c"}, {"Accept", "a"}, {"X-API-Key", "k"}, {"N", 5}, {"L", json::array({1})}};
  EXPECT_EQ(filter_headers(headers), (json{{"Accept", "a"}, {"N", 5}, {"L", json::array({1})}}));
  // Anything that is not an object, null included, filters to an empty object.
  for (const json& other : {json(nullptr), json("x"), json::array({1}), json(5)})
    EXPECT_EQ(filter_headers(other), json::object());
}

// Each case mutates a blank input. An unset expected means the member must be absent, and
// survives_removal tells whether it must still be there after remove_empty_fields.
TEST(EventRecord, ConditionalMembersAndLatency) {
  struct Case {
    const char* name;
    void (*adjust)(EventRecordInput&);
    const char* member;
    std::optional<json> expected;  // nothing: the member is not written
    bool survives_removal;
  };
  // Non-finite latency is written as null and then removed. An empty host_ip or an empty port is
  // written as "" and then removed, but an empty obo user name is never written.
  const Case cases[] = {
      {"nan latency", [](EventRecordInput& i) { i.latency_ms = std::nan(""); }, "event.latency", json(nullptr), false},
      {"infinite latency", [](EventRecordInput& i) { i.latency_ms = std::numeric_limits<double>::infinity(); },
       "event.latency", json(nullptr), false},
      {"integral latency", [](EventRecordInput& i) { i.latency_ms = 12; }, "event.latency", json(12.0), true},
      {"empty host ip", [](EventRecordInput& i) { i.host_ip = ""; }, "api.host.ip", json(""), false},
      {"absent host ip", [](EventRecordInput&) {}, "api.host.ip", std::nullopt, false},
      {"empty obo user", [](EventRecordInput& i) { i.obo_user_name = ""; }, "obo.user.name", std::nullopt, false},
      {"svc: port", [](EventRecordInput& i) { i.host = "svc:"; }, "api.host.port", json(""), false},
      {"single slash path", [](EventRecordInput& i) { i.path = "/"; }, "api.path", json(""), false},
  };
  for (const auto& c : cases) {
    EventRecordInput input = blank_input();
    c.adjust(input);
    json record = build_event_record(input);
    if (c.expected) {
      ASSERT_TRUE(record.contains(c.member)) << c.name;
      EXPECT_EQ(record[c.member], *c.expected) << c.name;
    } else {
      EXPECT_FALSE(record.contains(c.member)) << c.name;
    }
    remove_empty_fields(record);
    EXPECT_EQ(record.contains(c.member), c.survives_removal) << c.name;
  }
  // The method feeds both event.method.name and api.name.
  EventRecordInput get = blank_input();
  get.method = "GET";
  const json record = build_event_record(get);
  EXPECT_EQ(record["event.method.name"], "GET");
  EXPECT_EQ(record["api.name"], "GET");
}

// Each known metadata key has its own test. Sequence numbers must be non-negative integers, up to
// the largest uint64. audit.was_redacted refuses null, trace IDs refuse non-strings, and key
// matching is case-sensitive, so "App.task_id" is dropped. A non-object metadata value copies
// nothing.
TEST(EventRecord, MetadataMembersAreCopiedOnlyWhenTheirTestPasses) {
  struct Case {
    json metadata;
    json copied;  // the third-group members written, after removal of empties
  };
  const Case cases[] = {
      {json::array({1}), json::object()},
      {json("x"), json::object()},
      {json{{"api.ws.msg.seq", -1}}, json::object()},
      {json{{"api.ws.msg.seq", 2.5}}, json::object()},
      {json{{"api.ws.msg.seq", 0}}, json{{"api.ws.msg.seq", 0}}},
      {json{{"api.ws.msg.seq", 18446744073709551615ULL}}, json{{"api.ws.msg.seq", 18446744073709551615ULL}}},
      {json{{"api.ws.connection.id", ""}}, json::object()},  // written, then removed as empty
      {json{{"api.ws.connection.id", 5}}, json::object()},
      {json{{"audit.was_redacted", nullptr}}, json::object()},
      {json{{"audit.was_redacted", false}}, json{{"audit.was_redacted", false}}},
      {json{{"audit.api_map_matched", json{{"a", nullptr}}}}, json{{"audit.api_map_matched", json{{"a", nullptr}}}}},
      {json{{"audit.edge_ids", "x"}}, json::object()},
      {json{{"audit.edge_ids", json::array()}}, json{{"audit.edge_ids", json::array()}}},
      {json{{"audit.redacted_edge_ids", json::array({1, 2})}}, json{{"audit.redacted_edge_ids", json::array({1, 2})}}},
      {json{{"app.task_id", ""}}, json::object()},
      {json{{"app.task_id", nullptr}}, json::object()},
      {json{{"app.task_id", 0}}, json{{"app.task_id", 0}}},
      {json{{"app.thread_id", false}}, json{{"app.thread_id", false}}},
      {json{{"app.exchange.msg_type", json::array()}}, json{{"app.exchange.msg_type", json::array()}}},
      {json{{"audit.otel_trace_id", ""}}, json::object()},
      {json{{"audit.otel_trace_id", 7}}, json::object()},
      {json{{"audit.api_map_host", "h"}}, json{{"audit.api_map_host", "h"}}},
      {json{{"unknown.member", "x"}, {"App.task_id", "y"}}, json::object()},
  };
  // The baseline is the blank record after removal, built once. Each case must equal it plus
  // exactly the copied members, so any other change shows up as a failure.
  const json base = [] {
    json r = build_event_record(blank_input());
    remove_empty_fields(r);
    return r;
  }();
  for (const auto& c : cases) {
    EventRecordInput input = blank_input();
    input.metadata = c.metadata;
    json record = build_event_record(input);
    remove_empty_fields(record);
    json expected = base;
    // update adds the copied members to the baseline, replacing any with the same name.
    expected.update(c.copied);
    EXPECT_EQ(record, expected) << c.metadata;
  }
}

// Only top-level null and "" are removed. A null nested in "c", an empty array or object, false, 0
// and a single space all stay.
TEST(EventRecord, RemoveEmptyFieldsLooksAtTopLevelMembersOnly) {
  json record = {{"a", nullptr}, {"b", ""}, {"c", json{{"inner", nullptr}}}, {"d", json::array()},
                 {"e", false},   {"f", 0},  {"g", json::object()},            {"h", " "}};
  remove_empty_fields(record);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"c", "d", "e", "f", "g", "h"}));
  // A non-object is left untouched even when its elements look empty.
  json not_object = json::array({nullptr, ""});
  remove_empty_fields(not_object);
  EXPECT_EQ(not_object.size(), 2U);
}

}  // namespace
}  // namespace dodidod::streaming_core::events
