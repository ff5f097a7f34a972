#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_utils/log_capture.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "streaming_core/events/document_environment.hpp"
#include "streaming_core/events/host_identity.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/events/time_text.hpp"

namespace dodidod::streaming_core::events {
namespace {

namespace log = base_utils::log;
using nlohmann::json;

constexpr const char* kTarget = "dodidod::tazel_apis";

TEST(GetLocalIp, FirstProbeThatConnectsGivesItsSourceAddressWithoutPort) {
  // The kernel refuses a UDP connect to the loopback broadcast address (EACCES).
  const std::vector<ProbeDestination> failing_then_loopback = {{"127.255.255.255", 80}, {"127.0.0.1", 80}};
  EXPECT_EQ(get_local_ip(failing_then_loopback), "127.0.0.1");
  const std::vector<ProbeDestination> failing = {{"127.255.255.255", 80}};
  EXPECT_EQ(get_local_ip(failing), std::nullopt);
  EXPECT_EQ(get_local_ip(std::vector<ProbeDestination>{}), std::nullopt);
  const std::vector<ProbeDestination> unparsable = {{"not an address", 80}, {"127.0.0.1", 9}};
  EXPECT_EQ(get_local_ip(unparsable), "127.0.0.1");
}

TEST(GetLocalIp, DefaultProbesAreRefusedUnderTheConnectGuard) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload || std::string(preload).find("connect_guard") == std::string::npos)
    GTEST_SKIP() << "runs only with the connect guard preloaded";
  EXPECT_EQ(get_local_ip(), std::nullopt);
}

TEST(GetHostname, WalksItsFallbacksAndLogsTheAnsweringSource) {
  auto& sink = log::capture();
  struct Case {
    std::optional<std::string> hostname_env;
    std::optional<std::string> system_name;
    std::optional<std::string> address;
    std::string expected;
    std::string line;
  };
  const Case cases[] = {
      {"envhost", "syshost", "10.1.2.3", "envhost", "get_hostname: HOSTNAME env var returned: envhost"},
      {"", "syshost", "10.1.2.3", "syshost", "get_hostname: system hostname returned: syshost"},
      {std::nullopt, "", "10.1.2.3", "10.1.2.3", "get_hostname: Empty hostname returning IP address: 10.1.2.3"},
      {std::nullopt, std::string("bad\xff", 4), "10.1.2.3", "10.1.2.3",
       "get_hostname: Empty hostname returning IP address: 10.1.2.3"},
      {std::nullopt, std::nullopt, std::nullopt, "", "get_hostname: Could not get hostname or IP address"},
  };
  for (const auto& c : cases) {
    sink.clear();
    ScriptedDocumentEnvironment environment;
    if (c.hostname_env) environment.variables["HOSTNAME"] = *c.hostname_env;
    environment.host_name = c.system_name;
    environment.address = c.address;
    EXPECT_EQ(get_hostname(environment), c.expected);
    EXPECT_EQ(sink.messages(kTarget), std::vector<std::string>{c.line}) << c.expected;
    for (const auto& record : sink.records()) EXPECT_EQ(record.module_path, "streaming_core::event_post");
  }
}

TEST(GetHostname, NeverReadsLaterSourcesThanTheOneThatAnswers) {
  ScriptedDocumentEnvironment environment;
  environment.variables["HOSTNAME"] = "envhost";
  get_hostname(environment);
  EXPECT_EQ(environment.host_name_reads, 0);
  EXPECT_EQ(environment.local_ip_reads, 0);
}

TEST(JsonValueToString, ExactKeyFirstThenCaseInsensitiveInKeyOrder) {
  const json status = {{"Status", 200}};
  const json both = {{"Content-Type", "upper"}, {"content-type", "lower"}};
  const json numbers = {{"a", 1.5}, {"b", -3}, {"c", 18446744073709551615ULL}};
  struct Case {
    json value;
    std::string key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {status, "status", "200"},
      {status, "STATUS", "200"},
      {status, "Status", "200"},
      {both, "CONTENT-TYPE", "upper"},
      {both, "content-type", "lower"},
      {both, "Content-Type", "upper"},
      {numbers, "a", "1.5"},
      {numbers, "b", "-3"},
      {numbers, "c", "18446744073709551615"},
      {json{{"a", true}}, "a", std::nullopt},
      {json{{"a", nullptr}}, "a", std::nullopt},
      {json{{"a", json::array({1})}}, "a", std::nullopt},
      {json{{"a", json::object()}}, "a", std::nullopt},
      {json::array({"a"}), "a", std::nullopt},
      {json("a"), "a", std::nullopt},
      {status, "missing", std::nullopt},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
      {json{{"kelvin", "x"}}, "\xE2\x84\xAA" "ELVIN", "x"},
      {json{{"\xC3\x84rger", "y"}}, "\xC3\xA4RGER", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_to_string(c.value, c.key), c.expected) << c.value << " " << c.key;
}

TEST(TimeText, FewestDigitsOrExactlySixAlwaysWithZeroOffset) {
  constexpr std::int64_t kSecond = 1'738'310'709;  // 2025-01-31T08:05:09
  struct Case {
    UtcInstant instant;
    std::string fewest;
    std::string micros;
  };
  const Case cases[] = {
      {{kSecond, 0}, "2025-01-31T08:05:09+00:00", "2025-01-31T08:05:09.000000+00:00"},
      {{kSecond, 123'000'000}, "2025-01-31T08:05:09.123+00:00", "2025-01-31T08:05:09.123000+00:00"},
      {{kSecond, 4'200'000}, "2025-01-31T08:05:09.004200+00:00", "2025-01-31T08:05:09.004200+00:00"},
      {{kSecond, 1}, "2025-01-31T08:05:09.000000001+00:00", "2025-01-31T08:05:09.000000+00:00"},
      {{kSecond, 999'999'999}, "2025-01-31T08:05:09.999999999+00:00", "2025-01-31T08:05:09.999999+00:00"},
      {{253'402'300'799, 5'000'000}, "9999-12-31T23:59:59.005+00:00", "9999-12-31T23:59:59.005000+00:00"},
      {{-62'135'596'800, 0}, "0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00.000000+00:00"},
      {{1'709'208'000, 0}, "2024-02-29T12:00:00+00:00", "2024-02-29T12:00:00.000000+00:00"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59.500000+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_text(c.instant, TimeFraction::Fewest), c.fewest);
    EXPECT_EQ(time_text(c.instant, TimeFraction::Microseconds), c.micros);
  }
  EXPECT_EQ(time_text(UtcInstant{253'402'300'800, 0}, TimeFraction::Fewest), std::nullopt);
  EXPECT_EQ(time_text(UtcInstant{-62'135'596'801, 0}, TimeFraction::Fewest), std::nullopt);
  EXPECT_EQ(time_text(kSecond * 1'000'000'000 + 4'200'000, TimeFraction::Fewest),
            "2025-01-31T08:05:09.004200+00:00");
  EXPECT_EQ(UtcInstant::from_ns(-1), (UtcInstant{-1, 999'999'999}));
  EXPECT_EQ(UtcInstant::from_ns(std::numeric_limits<std::int64_t>::min()),
            (UtcInstant{-9'223'372'037, 145'224'192}));
  EXPECT_EQ(time_text(std::numeric_limits<std::int64_t>::min(), TimeFraction::Fewest),
            "1677-09-21T00:12:43.145224192+00:00");
}

TEST(TimeText, AddingMicrosecondsStaysExactAndRefusesTheUnwritable) {
  const std::int64_t start = 1'738'310'709'004'200'000;
  EXPECT_EQ(add_microseconds(start, 250'000), (UtcInstant{1'738'310'709, 254'200'000}));
  EXPECT_EQ(add_microseconds(start, 995'800), (UtcInstant{1'738'310'710, 0}));
  EXPECT_EQ(add_microseconds(start, -4'201), (UtcInstant{1'738'310'708, 999'999'000}));
  EXPECT_EQ(add_microseconds(start, std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(add_microseconds(start, std::numeric_limits<std::int64_t>::min()), std::nullopt);
  // 8e15 ms lies some 250,000 years ahead.
  EXPECT_EQ(add_microseconds(start, 8'000'000'000'000'000'000), std::nullopt);
}

TEST(DocumentText, CompactAndIndentedDumpsSortKeysAndReplaceInvalidUtf8) {
  const json document = {{"b", 1}, {"R.ID", "x"}, {"a", json{{"z", 12.0}, {"y", nullptr}}},
                         {"bad", std::string("\xff", 1)}};
  EXPECT_EQ(compact_text(document), "{\"R.ID\":\"x\",\"a\":{\"y\":null,\"z\":12.0},\"b\":1,\"bad\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(indented_text(json{{"a", json{{"b", 1}}}}), "{\n  \"a\": {\n    \"b\": 1\n  }\n}");
}

TEST(DocumentText, MaskingHidesSecretValuesAtAnyDepthAndKeepsTheRest) {
  const json value = {
      {"headers", json{{"Authorization", "Bearer abc"}, {"COOKIE", "s=1"}, {"Accept", "*/*"},
                       {"X-Api-Key", "k1"}, {"x-csrf-token", "t"}, {"Set-Cookie", json::array({"a", "b"})},
                       {"Proxy-Authorization", "p"}}},
      {"list", json::array({json{{"client_secret", "s2"}}, json{{"db.password", "7"}}})},
      {"access-token", "t2"},
      {"key", "k2"},
      // Names read as words: one that holds a credential word inside
      // another word names none.
      {"keyboard", "k4"},
      {"cookie2", "c2"},
      {"Accept-Language", "visible"},
      {"secretValue", "s3"},
      {"apikey", "k3"},
      {"key_count", 3},
  };
  const json masked = masked_copy(value);
  EXPECT_EQ(compact_text(masked),
            R"({"Accept-Language":"visible","access-token":"****","apikey":"****","cookie2":"****","headers":{"Accept":"*/*",)"
            R"("Authorization":"****","COOKIE":"****","Proxy-Authorization":"****","Set-Cookie":["****","****"],)"
            R"("X-Api-Key":"****","x-csrf-token":"****"},"key":"****","key_count":3,"keyboard":"k4",)"
            R"("list":[{"client_secret":"****"},{"db.password":"****"}],"secretValue":"****"})");
  EXPECT_EQ(masked_debug_json(json{{"token", "t"}}), R"(Object {"token": String("****")})");
  EXPECT_EQ(masked_indented_text(json{{"cookie", "c"}}), "{\n  \"cookie\": \"****\"\n}");
}

TEST(DocumentText, EveryCredentialNameHidesItsValueInDumpsAndQuotedTexts) {
  // Header and member names as callers and back ends spell them.
  const char* credential_names[] = {
      "X-Authorization", "X-Forwarded-Authorization", "Authentication", "X-Auth", "DPoP", "api_keys",
      "X-API-KEYS", "apiKeyValue", "private_key_pem", "passphrase", "pwd", "pass", "jwt", "sig",
      "X-Amz-Signature", "user_session", "X-Session-Id", "sessionid", "Bearer", "client_credential",
  };
  for (const std::string name : credential_names) {
    SCOPED_TRACE(name);
    const json masked = masked_copy(json{{name, "SECRET-1"}, {"n", json{{name, json::array({"SECRET-2"})}}}});
    EXPECT_EQ(masked[name], "****");
    EXPECT_EQ(masked["n"][name], json::array({"****"}));
    const std::string quoted = mask_secret_text(json{{"detail", json{{name, "SECRET-3"}}}}.dump() + "\n" + name +
                                                ": SECRET-4\n[\"" + name + "\", \"SECRET-5\"]");
    EXPECT_EQ(quoted.find("SECRET"), std::string::npos) << quoted;
  }
  // Lower-cased in full: U+212A KELVIN SIGN reads as "k".
  EXPECT_EQ(masked_copy(json{{"api_\u212Aey", "SECRET-6"}})["api_\u212Aey"], "****");
  for (const char* plain : {"Accept", "Content-Type", "user.name", "description", "api.path", "X-Request-Id"})
    EXPECT_EQ(masked_copy(json{{plain, "shown"}})[plain], "shown") << plain;
}

TEST(DocumentText, MaskingHidesTextsOnlyAndCookieAndQueryValues) {
  const json value = {
      // Only texts are secrets: numbers, booleans and null under a secret name show.
      {"tokens_used", 5},
      {"token_valid", true},
      {"api_key", nullptr},
      {"credentials", json{{"user", "u"}, {"pin", 1234}, {"list", json::array({"a", 2})}}},
      {"C.REQ", json{{"cookies", json{{"sid", "COOKIE-1"}, {"n", 3}}},
                     {"query", "token=T1&page=2"},
                     {"path", "/v1/items?token=T2#frag=F"},
                     {"headers", json{{"Referer", "x"}}}}},
      {"request_cookies", "sid=COOKIE-2; theme=dark"},
      {"R.QUERY", "?token=T3"},
      {"R.API", "svc/v1/items?token=T4"},
      {"event.query", json{{"token", "T5"}, {"page", 2}}},
      {"api.path", "/plain"},
      {"query_count", 3},
      {"description", "what=is&this=text"},
  };
  EXPECT_EQ(compact_text(masked_copy(value)),
            R"({"C.REQ":{"cookies":{"n":3,"sid":"****"},"headers":{"Referer":"x"},)"
            R"("path":"/v1/items?token=****#frag=****","query":"token=****&page=****"},)"
            R"("R.API":"svc/v1/items?token=****","R.QUERY":"?token=****","api.path":"/plain","api_key":null,)"
            R"("credentials":{"list":["****",2],"pin":1234,"user":"****"},"description":"what=is&this=text",)"
            R"("event.query":{"page":2,"token":"****"},"query_count":3,"request_cookies":"****",)"
            R"("token_valid":true,"tokens_used":5})");
  // The refusal texts of queue replies render the masked copy.
  EXPECT_EQ(masked_debug_json(json{{"status", "error"}, {"tokens_used", 5}}),
            R"(Object {"status": String("error"), "tokens_used": Number(5)})");
}

TEST(DocumentText, MaskingHidesUserInformationAndQueryValuesOfObservedHostsAndPaths) {
  const json value = {
      {"C.REQ", json{{"host", "user:PW@h.example"}, {"headers", json{{"Host", "h.example:8443"}}}}},
      {"R.API", "u@h.example:8443/v1/items?sig=S"},
      {"api.host.name", "user:PW@h.example"},
      {"api.host.port", "PW@h.example"},
      {"api.host.ip", nullptr},
      {"user.acceptor", "u@h"},
      {"sourceIPAddress", "u:p@192.0.2.1"},
      {"requestParameters", json{{"Host", "u:p@b.example"}, {"bucketName", "b"}}},
      {"object.id", "/alice/reports/x.csv?sig=S"},
      {"object.name", "alice@corp/x.csv?sig=S"},
      {"api.name", "u:p@h.example/v1"},
      {"bucket.name", "//u:p@b.example"},
      {"api.path", "/users/@me"},
      {"Location", "//u:p@h/x"},
      // Neither a host nor a path: shown as it is.
      {"user.name", "alice@example.com"},
      {"message", "user:PW@h.example"},
  };
  EXPECT_EQ(compact_text(masked_copy(value)),
            R"({"C.REQ":{"headers":{"Host":"h.example:8443"},"host":"****@h.example"},"Location":"//****@h/x",)"
            R"("R.API":"****@h.example:8443/v1/items?sig=****","api.host.ip":null,"api.host.name":"****@h.example",)"
            R"("api.host.port":"****@h.example","api.name":"****@h.example/v1","api.path":"/users/@me",)"
            R"("bucket.name":"//****@b.example",)"
            R"("message":"user:PW@h.example",)"
            R"("object.id":"/alice/reports/x.csv?sig=****","object.name":"alice@corp/x.csv?sig=****",)"
            R"("requestParameters":{"Host":"****@b.example","bucketName":"b"},"sourceIPAddress":"****@192.0.2.1",)"
            R"("user.acceptor":"****@h","user.name":"alice@example.com"})");
}

TEST(DocumentText, HeaderListsOfNameValuePairsAreMaskedLikeMappings) {
  const json value = {
      {"request_headers", json::array({json::array({"Authorization", "Bearer B-1"}),
                                       json::array({"cookie", "sid=C-1"}),
                                       json::array({"Proxy-Authorization", json::array({"P-1", "P-2"})}),
                                       json::array({"Host", "u:p@h.example"}),
                                       json::array({"Referer", "/a?token=Q-1"}),
                                       json::array({"Accept", "*/*"}),
                                       json::array({"x-api-key", 5})})},
      // Lists of other shapes and lists inside pairs keep their texts.
      {"other", json::array({json::array({"a", "b", "c"}), json::array({1, "Bearer"}),
                             json::array({"names", json::array({json::array({"token", "T-1"})})})})},
  };
  EXPECT_EQ(compact_text(masked_copy(value)),
            R"({"other":[["a","b","c"],[1,"Bearer"],["names",[["token","****"]]]],)"
            R"("request_headers":[["Authorization","****"],["cookie","****"],)"
            R"(["Proxy-Authorization",["****","****"]],["Host","****@h.example"],["Referer","/a?token=****"],)"
            R"(["Accept","*/*"],["x-api-key",5]]})");
}

TEST(DocumentText, TextsThatQuoteARequestAreMaskedByTheSameRules) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      // JSON members and pairs, at any depth, keeping the text as it was.
      {R"({"detail": {"headers": {"Authorization": "Bearer K-1", "Accept": "*/*"}}})",
       R"({"detail": {"headers": {"Authorization": "****", "Accept": "*/*"}}})"},
      {R"({"headers":[["cookie","sid=C-1"],["x", "y"]],"n":1})", R"({"headers":[["cookie","****"],["x", "y"]],"n":1})"},
      {R"({"Cookie": ["a=C-1", "b=C-2"], "query": "t=Q-1&p=2", "host": "u:P-1@h"})",
       R"({"Cookie": ["****", "****"], "query": "t=****&p=****", "host": "****@h"})"},
      {R"({"credentials": {"user": "U-1", "pin": 7}, "url": "/v1/queue?token=Q-2"})",
       R"({"credentials": {"user": "****", "pin": 7}, "url": "/v1/queue?token=****"})"},
      // Header lines of a quoted request, in plain text and inside a JSON string.
      {"400 bad request\nPOST /v1/queue/APIshdwQueue?sig=Q-3 HTTP/1.1\r\nHost: u:P-2@h.example\r\n"
       "Authorization: Bearer K-2\r\nProxy-Authorization: Basic P-3\r\nCookie: sid=C-3; a=b\r\n\r\nbody",
       "400 bad request\nPOST /v1/queue/APIshdwQueue?sig=**** HTTP/1.1\r\nHost: ****@h.example\r\n"
       "Authorization: ****\r\nProxy-Authorization: ****\r\nCookie: ****\r\n\r\nbody"},
      {R"({"error": "invalid request: Authorization: Bearer K-3\nCookie: sid=C-4\nX: y"})",
       R"({"error": "invalid request: Authorization: ****\nCookie: ****\nX: y"})"},
      {R"({"detail": "Cookie: sid=C-5"})", R"({"detail": "Cookie: ****"})"},
      // Quoted within a sentence: the credential, not the rest of the line.
      {"rejected: Authorization: Basic C-6 (bad)\nnext", "rejected: Authorization: **** (bad)\nnext"},
      // A bearer token anywhere; URLs with user information or a query.
      {R"({"loc": ["header", "authorization"], "input": "Bearer K-4"})",
       R"({"loc": ["header", "authorization"], "input": "Bearer ****"})"},
      {"rejected https://u:P-4@h.example/v1/queue?token=Q-4 and //v:P-5@h/x",
       "rejected https://****@h.example/v1/queue?token=**** and //****@h/x"},
      {"PUT /v1/storage/alice/u:P-6@files.example/a.csv HTTP/1.1", "PUT /v1/storage/alice/****@files.example/a.csv HTTP/1.1"},
      // A "?" of a name travels encoded in a request target.
      {"PUT /v1/storage/alice/x.csv%3Fsig=S-1&b=S-2 HTTP/1.1", "PUT /v1/storage/alice/x.csv%3Fsig=****&b=**** HTTP/1.1"},
      {R"({"url": "http://127.0.0.1:9/v1/storage/a%3fsig=S-3", "u": "/a/b%23frag"})",
       R"({"url": "http://127.0.0.1:9/v1/storage/a%3fsig=****", "u": "/a/b%23****"})"},
      // Nothing to hide.
      {"Error: value too long (status: 422)", "Error: value too long (status: 422)"},
      {R"({"id": 1, "message": "ok", "path": "/v1/items"})", R"({"id": 1, "message": "ok", "path": "/v1/items"})"},
      {"saved as /data/a%20b.csv at http://h/x%2Fy", "saved as /data/a%20b.csv at http://h/x%2Fy"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret_text(c.text), c.shown) << c.text;
}

TEST(DocumentText, WhatADumpHidesIsKnownForTheRepliesToItsRequest) {
  const json document = {{"C.REQ", json{{"headers", json::array({json::array({"Cookie", "sid=C-1"})})},
                                        {"host", "u:P-1@h.example"}}},
                         {"R.QUERY", "t=Q-1&page=2"},
                         {"n", 5}};
  EXPECT_EQ(dump_hides(document), (std::vector<std::string>{"Q-1", "2", "u:P-1", "C-1", "sid=C-1"}));
  // An object event's dump shows texts built from the pieces as given.
  const json raw = {{"object.id", "/alice/u@files.example/a.csv"}};
  const json shown = {{"object.id", "/alice/****@files.example/a.csv"}};
  EXPECT_EQ(dump_hides(raw, shown), std::vector<std::string>{"u"});

  const base_utils::KnownSecrets known(dump_hides(document));
  EXPECT_EQ(reply_preview(json{{"echo", "sent sid=C-1 to u:P-1@h.example?t=Q-1"}}),
            R"(Object {"echo": String("sent **** to ****@h.example?t=****")})");
  // Every reply text, also one no rule reads: the body of an accepted reply
  // is logged too.
  EXPECT_EQ(mask_secret_text("quoted sid=C-1 and u:P-1 back"), "quoted **** and **** back");
}

TEST(DocumentText, ACallsCredentialsAreKnownInEveryPartAPeerMayQuoteAlone) {
  const json metadata = {{"request_headers", {{"Authorization", "Bearer Tk9Qz"},
                                              {"Proxy-Authorization", "Basic UHUxOlBwMg=="},  // Pu1:Pp2
                                              {"Cookie", "sid=Ck4Wx; theme=\"Th5Yv\""},
                                              {"Accept", "*/*"}}},
                         {"response_headers", {{"Set-Cookie", "s=Sc5Vb; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT"}}}};
  const std::string_view hosts[] = {"Cu7:Cp8@h.example", ""};
  const std::string_view paths[] = {"/v1/items?sig=Sg9Xy"};
  std::vector<std::string> known = call_secrets(metadata, hosts, paths);
  std::sort(known.begin(), known.end());
  for (const char* piece : {"Tk9Qz", "Pu1", "Pp2", "Pu1:Pp2", "Ck4Wx", "Th5Yv", "Sc5Vb", "Cu7", "Cp8", "Sg9Xy"})
    EXPECT_TRUE(std::binary_search(known.begin(), known.end(), piece)) << piece;
  // A cookie's attributes are none of its secrets.
  for (const char* piece : {"Wed, 21 Oct 2015 07:28:00 GMT", "*/*"})
    EXPECT_FALSE(std::binary_search(known.begin(), known.end(), piece)) << piece;
}

TEST(DocumentText, QuotedFieldsKeepTheRestOfTheirSentenceAndNamesAreReadAsWords) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"said: key: value (end)", "said: key: **** (end)"},
      {"rejected: Authorization: Bearer Tk9 and more", "rejected: Authorization: **** and more"},
      {"rejected: Authorization: Digest a=1, b=2 (end)", "rejected: Authorization: **** (end)"},
      {"upstream said: Cookie: theme=a; _gh_sess=Sx1; z=Sx2 (end)", "upstream said: Cookie: **** (end)"},
      // A bracket or quote the sentence opens around the field starts it too.
      {"rejected (Cookie: sid=Sx1; theme=Sx2) at the edge", "rejected (Cookie: ****) at the edge"},
      {"got 'Authorization: Basic Ux1' from it", "got 'Authorization: ****' from it"},
      {"proxy|Authorization: Basic Ux1|next", "proxy|Authorization: ****"},
      // A header line of its own runs to the line's end.
      {"Authorization: Bearer x y\nAccept: */*", "Authorization: ****\nAccept: */*"},
      {R"({"token_type": "bearer", "expires_in": 3600, "password_min_length": 8})",
       R"({"token_type": "bearer", "expires_in": 3600, "password_min_length": 8})"},
      {"monkey=banana tokens=12 keyboard_layout: dvorak", "monkey=banana tokens=12 keyboard_layout: dvorak"},
      {R"({"access_token": "At1", "token_type": "bearer"})", R"({"access_token": "****", "token_type": "bearer"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_credential_text(c.text), c.shown) << c.text;
  // A dump masks the same members and keeps the same ones.
  EXPECT_EQ(masked_copy(json{{"apiKeyValue", "Ak1"}, {"tokenizer", "bpe"}, {"secretary", "Ann"}}),
            (json{{"apiKeyValue", "****"}, {"tokenizer", "bpe"}, {"secretary", "Ann"}}));
}

TEST(DocumentText, DumpLinesAreMaskedAndCarryTheirModule) {
  auto& sink = log::capture();
  const json document = {{"C.REQ", json{{"headers", json{{"authorization", "Bearer secret-value"}}}}}};
  log_document_dump(DocumentDump::ApiEvent, document);
  log_document_dump(DocumentDump::ObjectEvent, json{{"a", 1}});
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].target, "dodidod::tazel_apis::sqs_post");
  EXPECT_EQ(records[0].module_path, "streaming_core::event_post");
  EXPECT_EQ(records[0].message, ">>>> SQS EVENT POST full JSON: {\n  \"C.REQ\": {\n    \"headers\": {\n"
                                "      \"authorization\": \"****\"\n    }\n  }\n}");
  EXPECT_EQ(records[1].module_path, "streaming_core::object_post");
  EXPECT_EQ(records[1].message, ">>>> SQS OBJECT POST full JSON: {\n  \"a\": 1\n}");
}

TEST(SystemDocumentEnvironment, GivesFreshRandomBytesAndAClockNearNow) {
  SystemDocumentEnvironment environment(std::vector<ProbeDestination>{{"127.0.0.1", 80}});
  const auto first = environment.secure_random();
  const auto second = environment.secure_random();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_GT(environment.now_utc_ns(), 1'700'000'000'000'000'000);
  EXPECT_EQ(environment.local_ip(), "127.0.0.1");
}

}  // namespace
}  // namespace dodidod::streaming_core::events
