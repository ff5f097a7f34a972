// The request routine against the scripted back end on 127.0.0.1: headers,
// gzip, statuses, reply repair and parsing, retries, timeouts, TLS,
// connection reuse, reply limits and sending a request once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/morva.hpp"
#include "streaming_core/backend/request.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/backend/storage.hpp"

namespace dodidod::streaming_core::backend {
namespace {

namespace log = base_utils::log;
using nlohmann::json;
using testing::fake_backend;
using testing::header;
using testing::use_fake_backend;

// Decodes standard base64 four characters to three bytes and stops at the first character outside
// the alphabet, such as "=" padding; "aGk=" gives "hi". bits counts the buffered bits beyond one
// byte, so a byte is emitted each time at least eight are held.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -8;
  for (char c : text) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) break;
    value = (value << 6) + static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((value >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

TEST(JsonRequest, SendsAuthContentTypeAndUserAgentWithoutExpect) {
  use_fake_backend(fake_backend().url());
  // Without a script the fake back end answers a queue post with "fake-message-id".
  auto reply = send_json_request(fake_backend().url() + "/v1/queue/S3eventQueue", json{{"a", 1}});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ((*reply)["response"]["MessageId"], "fake-message-id");
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["target"], "/v1/queue/S3eventQueue");
  EXPECT_EQ(header(request, "Authorization"), std::string("Bearer ") + testing::kTestKey);
  EXPECT_EQ(header(request, "Content-Type"), "application/json");
  EXPECT_EQ(header(request, "Content-Encoding"), "<none>");
  EXPECT_EQ(header(request, "Expect"), "<none>");
  EXPECT_TRUE(header(request, "User-Agent").starts_with("VYR.dodidod/0.1.0 (")) << header(request, "User-Agent");
  // The body is sent as compact JSON text, with no spaces.
  EXPECT_EQ(request["body_text"], R"({"a":1})");

  // A path is joined to the base URL; anything else that lacks a scheme is
  // refused before it is sent.
  fake_backend().reset();
  ASSERT_TRUE(get_json_request("/v1/config"));
  // Without a scheme and without a leading slash the endpoint is neither a URL nor a path, so it
  // fails as a RequestError and only the earlier GET reaches the back end.
  auto relative = get_json_request("127.0.0.1/v1/config");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), ApiError::Kind::RequestError);
  requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  // A GET sends no body, so it has no Content-Type.
  EXPECT_EQ(header(requests[0], "Content-Type"), "<none>");
}

TEST(JsonRequest, CompressesOnlyBodiesAboveTheThreshold) {
  use_fake_backend(fake_backend().url());
  auto& sink = log::capture();
  // 1024 bytes is the largest body sent as it is; 1025 is the smallest that is gzipped.
  for (std::size_t length : {1024u, 1025u}) {
    SCOPED_TRACE(length);
    fake_backend().reset();
    // {"p":""} is 8 bytes, so length - 8 characters of x make the dumped text exactly length
    // bytes.
    json body = {{"p", std::string(length - 8, 'x')}};  // {"p":"..."} is length bytes
    const std::string text = body.dump();
    ASSERT_EQ(text.size(), length);
    ASSERT_TRUE(send_json_request("/v1/queue/APIshdwQueue", body));
    auto request = fake_backend().requests().at(0);
    // body_text holds the same JSON in both cases, while body_base64 holds the bytes actually
    // sent, compressed or not.
    EXPECT_EQ(request["body_text"], text);
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    std::string raw = base64_decode(request["body_base64"]);
    if (length == 1024) {
      EXPECT_EQ(header(request, "Content-Encoding"), "<none>");
      EXPECT_EQ(raw, text);
      EXPECT_TRUE(sink.contains(kApiLogTarget,
                                "Sending uncompressed JSON (1024 bytes, below 1024 byte threshold) for "
                                "/v1/queue/APIshdwQueue"));
    } else {
      EXPECT_EQ(header(request, "Content-Encoding"), "gzip");
      EXPECT_EQ(raw.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
      // The log gives the compressed size, which must equal the length of the bytes sent.
      EXPECT_TRUE(sink.contains(kApiLogTarget, fmt::format("Compressed JSON from 1025 to {} bytes for "
                                                           "/v1/queue/APIshdwQueue",
                                                           raw.size())));
    }
  }
}

TEST(GzipBody, IsOneMemberWithTheFixedHeaderThatInflatesBack) {
  // An empty string, a short one and 300,000 repeated bytes all have to round-trip.
  for (std::string data : {std::string(), std::string("hello"), std::string(300000, 'z')}) {
    auto packed = gzip_body(data);
    ASSERT_TRUE(packed);
    // Even for empty input the result holds at least the 10-byte gzip header and the 8-byte
    // trailer.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(packed->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    z_stream stream{};
    // A window value of 16 + 15 tells zlib to expect the gzip wrapper and check its trailer.
    ASSERT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
    // The 16 spare bytes make room for any extra output, so it would show up as a mismatch instead
    // of being cut off.
    std::string out(data.size() + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(packed->data());
    stream.avail_in = static_cast<uInt>(packed->size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u);  // exactly one member
    out.resize(stream.total_out);
    inflateEnd(&stream);
    EXPECT_EQ(out, data);
  }
}

struct StatusCase {
  int status;
  std::string body;
  ApiError::Kind kind;
  // Error lines are compared exactly, in the order they were logged.
  std::vector<std::string> errors;  // error lines after the status
  // hint: exactly one warning is expected.
  bool hint;
};

TEST(JsonRequest, ClassifiesRepliesByStatus) {
  use_fake_backend(fake_backend().url());
  const std::string ep = "/v1/config";
  // Only a 200 counts as success: 201 and an unknown 299 are server errors too; a 401 is an
  // invalid key with no error line; a 500 whose body mentions encoding also logs one warning.
  const StatusCase cases[] = {
      {201, R"({"id": 1})", ApiError::Kind::ServerError,
       {R"(Server error for /v1/config (status 201 Created): {"id": 1})"}, false},
      {401, "nope", ApiError::Kind::InvalidApiKey, {}, false},
      {500, "cannot handle encoding", ApiError::Kind::ServerError,
       {"Server error for /v1/config (status 500 Internal Server Error): cannot handle encoding"}, true},
      {500, "boom", ApiError::Kind::ServerError,
       {"Server error for /v1/config (status 500 Internal Server Error): boom"}, false},
      {299, "odd", ApiError::Kind::ServerError,
       {"Server error for /v1/config (status 299 <unknown status code>): odd"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto& sink = log::capture();
    fake_backend().script(ep, json::array({{{"status", c.status}, {"body", c.body}}}));
    auto before = api_statistics();
    auto reply = get_json_request(ep);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), c.kind);
    if (c.kind == ApiError::Kind::ServerError) {
      EXPECT_EQ(reply.error().status(), c.status);
      EXPECT_EQ(reply.error().message(), c.body);
    } else {
      EXPECT_EQ(reply.error().display(),
                "Invalid API key. Please check your credentials or generate a new API key.");
    }
    EXPECT_EQ(sink.messages(kApiLogTarget, log::Level::Error), c.errors);
    auto warnings = sink.messages(kApiLogTarget, log::Level::Warn);
    EXPECT_EQ(warnings.size(), c.hint ? 1u : 0u);
    // Every one of these failures adds one to failed_requests.
    EXPECT_EQ(api_statistics().failed_requests, before.failed_requests + 1);
  }
}

TEST(JsonRequest, ATruncatedReplyIsARequestError) {
  use_fake_backend(fake_backend().url());
  auto& sink = log::capture();
  fake_backend().script("/v1/config", json::array({{{"status", 200}, {"body", R"({"k": "0123456789"})"},
                                                    {"truncate", true}}}));
  auto reply = get_json_request("/v1/config");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ApiError::Kind::RequestError);
  auto errors = sink.messages(kApiLogTarget, log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to read response text from /v1/config: ")) << errors[0];
  // A reply cut short is reported once and not sent again.
  EXPECT_EQ(fake_backend().requests().size(), 1u);  // never retried
}

TEST(JsonRequest, RepairsNaNOutsideStringsOnly) {
  use_fake_backend(fake_backend().url());
  struct Case {
    std::string body;
    const char* parsed;  // null: a serialization error
  };
  // Only ": NaN" outside strings becomes null; the same text inside strings, escaped quotes
  // included, stays as it is, and NaN without a colon and a space before it is not touched, so
  // that reply fails to parse.
  const Case cases[] = {
      {R"({"a": NaN, "b": NaN})", R"({"a":null,"b":null})"},
      {R"({"s": ": NaN,", "t": "x: NaN}", "n": NaN})", R"({"n":null,"s":": NaN,","t":"x: NaN}"})"},
      {R"({"e": "\": NaN,", "n": NaN})", R"({"e":"\": NaN,","n":null})"},
      {"[NaN]", nullptr},
      {R"({"a":NaN})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_backend().script("/v1/config", json::array({{{"status", 200}, {"body", c.body}}}));
    auto reply = get_json_request("/v1/config");
    if (c.parsed) {
      ASSERT_TRUE(reply) << reply.error().display();
      // dump() sorts keys, so "n" comes before "s" and "t" in the expected text.
      EXPECT_EQ(reply->dump(), c.parsed);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind(), ApiError::Kind::SerializationError);
      EXPECT_TRUE(reply.error().display().starts_with("JSON serialization error: Failed to parse response from "
                                                      "/v1/config: "));
      // A short unparsable body is quoted whole at the end of the error.
      EXPECT_TRUE(reply.error().display().ends_with(". Response: " + c.body)) << reply.error().display();
    }
  }
}

TEST(JsonRequest, PreviewsLongBadRepliesAtACharacterBoundaryAndMasksSecrets) {
  use_fake_backend(fake_backend().url());
  auto& sink = log::capture();
  // Byte 1000 falls inside the two-byte "é" that starts at byte 999.
  std::string body = std::string(999, 'x') + "é" + std::string(499, 'y');
  ASSERT_EQ(body.size(), 1500u);
  fake_backend().script("/v1/config", json::array({{{"status", 200}, {"body", body}}}));
  auto reply = get_json_request("/v1/config");
  ASSERT_FALSE(reply);
  // The cut at 1000 bytes would split the "é", so the preview stops at 999 bytes and notes the
  // full size.
  const std::string preview = std::string(999, 'x') + "... (truncated from 1500 bytes)";
  EXPECT_TRUE(reply.error().display().ends_with(". Response: " + preview));
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Response body: " + preview));

  // Secrets in a reply body never reach a log line or an error text.
  sink.clear();
  // Names match in any letter case and by their ending: secretKey, api_token and PassWord are
  // masked, every string in the "keys" array is masked, and "note" is not.
  const std::string secret_reply = R"({"secretKey": "s3cr3t-value", "api_token":"tok-value", "PassWord": "pw-value",
    "keys": ["k"], "note": "fine"})";
  fake_backend().script("/v1/config", json::array({{{"status", 200}, {"body", secret_reply}},
                                                    {{"status", 500}, {"body", secret_reply}}}));
  auto ok = get_json_request("/v1/config");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["secretKey"], "s3cr3t-value");  // the caller gets the value itself
  auto failed = get_json_request("/v1/config");
  ASSERT_FALSE(failed);
  // The server-error message keeps the body's layout and spacing, with only the secret strings
  // replaced.
  EXPECT_EQ(failed.error().message(), R"({"secretKey": "****", "api_token":"****", "PassWord": "****",
    "keys": ["****"], "note": "fine"})");
  for (const auto& record : sink.records()) {
    for (const char* secret : {"s3cr3t", "tok-value", "pw-value"})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  }
}

TEST(JsonRequest, RefusesRepliesNestedTooDeep) {
  use_fake_backend(fake_backend().url());
  // 512 nested arrays still parse; 513 are refused as a serialization error.
  fake_backend().script("/v1/config", json::array({{{"status", 200}, {"body", std::string(512, '[') + std::string(512, ']')}},
                                                    {{"status", 200}, {"body", std::string(513, '[') + std::string(513, ']')}}}));
  EXPECT_TRUE(get_json_request("/v1/config"));
  auto deep = get_json_request("/v1/config");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ApiError::Kind::SerializationError);
}

TEST(JsonRequest, RetriesRefusedConnectionsUpToTheLimit) {
  struct Case {
    std::uint64_t max_retries;
    std::uint64_t attempts;
    std::size_t warnings;
  };
  // A limit of 0 or 1 still makes one attempt; from 6 attempts on, one warning is logged after the
  // fifth failure.
  const Case cases[] = {{0, 1, 0}, {1, 1, 0}, {3, 3, 0}, {6, 6, 1}, {10, 10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_retries);
    // The refused URL has nothing listening, so every attempt fails at connect.
    use_fake_backend(fake_backend().refused_url(), c.max_retries);
    auto& sink = log::capture();
    auto before = api_statistics();
    auto reply = send_json_request("/v1/graph/query", json{{"qlist", json::array()}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ApiError::Kind::ServiceUnavailable);
    EXPECT_EQ(reply.error().attempts(), c.attempts);
    EXPECT_EQ(reply.error().host(), fake_backend().refused_url());
    auto errors = sink.messages(kApiLogTarget, log::Level::Error);
    // Each attempt logs one error line, and the last names its attempt number.
    ASSERT_EQ(errors.size(), c.attempts);
    EXPECT_TRUE(errors.back().starts_with(fmt::format("Request attempt {} failed for /v1/graph/query: ", c.attempts)));
    auto warnings = sink.messages(kApiLogTarget, log::Level::Warn);
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(warnings[0], "Tazel host " + fake_backend().refused_url() +
                                 " is not responding after 5 attempts. Continuing to retry...");
    }
    auto after = api_statistics();
    EXPECT_EQ(after.failed_requests, before.failed_requests + 1);
    // Retries are counted as attempts minus one, and the whole call as one failed request.
    EXPECT_EQ(after.total_retries, before.total_retries + c.attempts - 1);
  }
}

TEST(BackoffDelay, ConvertsSecondsToNanosecondsSafely) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(backoff_delay(1.0), nanoseconds(1'000'000'000));
  // 1.5 to the 8th power is 25.62890625 s, which comes out exactly as 25,628,906,250 ns.
  EXPECT_EQ(backoff_delay(std::pow(1.5, 8)), nanoseconds(25'628'906'250));
  // 2.5 ns gives 3 ns, so a fraction of a nanosecond is not dropped.
  EXPECT_EQ(backoff_delay(2.5e-9), nanoseconds(3));
  EXPECT_EQ(backoff_delay(0.0), nanoseconds(0));
  EXPECT_EQ(backoff_delay(-1.0), nanoseconds(0));
  EXPECT_EQ(backoff_delay(std::nan("")), nanoseconds(0));
  // An infinite delay would never end: it is none at all.
  EXPECT_EQ(backoff_delay(std::numeric_limits<double>::infinity()), nanoseconds(0));
  EXPECT_EQ(backoff_delay(-std::numeric_limits<double>::infinity()), nanoseconds(0));
  // A huge finite delay is held just below the largest signed 64-bit nanosecond count, about
  // 9.22e18, rather than overflowing.
  EXPECT_GT(backoff_delay(1e300).count(), 9'000'000'000'000'000'000LL);
}

TEST(JsonRequest, InfiniteOrNegativeBackoffSettingsRetryWithoutWaiting) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair gives an initial delay and a growth factor that are infinite or negative.
  const std::pair<double, double> settings[] = {{inf, 1.5}, {0.001, inf}, {-1.0, 2.0}, {0.0, inf}};
  for (const auto& [initial, factor] : settings) {
    SCOPED_TRACE(fmt::format("{} x {}", initial, factor));
    use_fake_backend(fake_backend().refused_url(), 4);
    ASSERT_TRUE(update_api_config(std::nullopt, std::nullopt, initial, factor));
    auto reply = get_json_request("/v1/config");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ApiError::Kind::ServiceUnavailable);
    // Every setting still runs all 4 attempts and ends as ServiceUnavailable.
    EXPECT_EQ(reply.error().attempts(), 4u);
  }
}

TEST(JsonRequest, TimesOutOnASlowServerAndRetries) {
  use_fake_backend(fake_backend().url(), 2);
  // The first argument is the timeout in seconds: 1 s against a reply delayed 2.5 s.
  ASSERT_TRUE(update_api_config(1, std::nullopt, std::nullopt, std::nullopt));
  fake_backend().script("/v1/config", json::array({{{"delay", 2.5}}, {{"delay", 2.5}}}));
  auto reply = get_json_request("/v1/config");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ApiError::Kind::ServiceUnavailable);
  EXPECT_EQ(reply.error().attempts(), 2u);
  // Both attempts reached the back end before each one timed out.
  EXPECT_EQ(fake_backend().requests().size(), 2u);

  // A zero timeout fails every send at once, as a timeout; nothing goes out.
  fake_backend().reset();
  ASSERT_TRUE(update_api_config(0, std::nullopt, std::nullopt, std::nullopt));
  auto zero = get_json_request("/v1/config");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ApiError::Kind::ServiceUnavailable);
  // With a zero timeout no request reaches the back end.
  EXPECT_EQ(fake_backend().requests().size(), 0u);
  // Leaves a 5 s timeout for the cases after this one.
  ASSERT_TRUE(update_api_config(5, std::nullopt, std::nullopt, std::nullopt));
}

TEST(JsonRequest, VerifiesTheServerCertificate) {
  use_fake_backend(fake_backend().tls_url(), 1);
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = get_json_request("/v1/config");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ApiError::Kind::ServiceUnavailable);
  EXPECT_EQ(fake_backend().requests().size(), 0u);

  ::setenv("SSL_CERT_FILE", fake_backend().cert_file.c_str(), 1);
  auto trusted = get_json_request("/v1/config");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().display();
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["tls"].get<bool>());
  EXPECT_EQ(header(requests[0], "Authorization"), std::string("Bearer ") + testing::kTestKey);
}

TEST(JsonRequest, KeepsOneConnectionForSequentialRequests) {
  use_fake_backend(fake_backend().url());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send_json_request("/v1/queue/S3eventQueue", json{{"i", i}}));
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 20u);
  // All 20 requests share the connection id of the first.
  for (const auto& request : requests) EXPECT_EQ(request["connection"], requests[0]["connection"]);

  // With no idle connection kept, every request opens its own.
  ASSERT_TRUE(apply_connection_settings(0, std::nullopt));
  fake_backend().reset();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get_json_request("/v1/config"));
  requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0]["connection"], requests[1]["connection"]);
  EXPECT_NE(requests[1]["connection"], requests[2]["connection"]);
  // Sets the idle-connection limit to 10 for the cases that follow.
  ASSERT_TRUE(apply_connection_settings(10, std::nullopt));
}

// Atomic because the canceller thread sets it while the request's thread reads it through the
// probe.
std::atomic<bool> g_cancelled{false};
bool cancelled_for_test() { return g_cancelled.load(); }

TEST(JsonRequest, ACancelledCallerStopsTheTransferAndTheBackoffWait) {
  set_cancel_probe(&cancelled_for_test);
  struct Case {
    const char* name;
    std::string host;
    double backoff;
  };
  // In one case the wait is a reply delayed 5 s, in the other a 30 s backoff before the first
  // retry; cancellation after 300 ms must end both well before 3 s.
  const Case cases[] = {
      {"transfer", fake_backend().url(), 0.001},          // the reply is 5 s away
      {"backoff", fake_backend().refused_url(), 30.0},   // the first retry is 30 s away
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_fake_backend(c.host, 5);
    // The 20 s timeout is longer than either wait, so only cancellation can end the call early.
    ASSERT_TRUE(update_api_config(20, std::nullopt, c.backoff, std::nullopt));
    if (c.host == fake_backend().url()) fake_backend().script("/v1/config", json::array({{{"delay", 5}}}));
    g_cancelled = false;
    std::thread canceller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      g_cancelled = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto reply = get_json_request("/v1/config");
    const auto waited = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ApiError::Kind::RequestError);
    EXPECT_LT(waited, std::chrono::seconds(3));
  }
  // The probe is removed and the flag cleared so later requests cannot be cancelled.
  set_cancel_probe(nullptr);
  g_cancelled = false;
}

// A reply body the fake back end makes as it sends: head, fill `count` times
// (endlessly without a count, then chunked), tail.
json streamed(int status, std::string head, std::string fill, std::optional<std::uint64_t> count,
              std::string tail = "", bool chunked = false) {
  // head is sent first, then fill count times, then tail; without a count the fill is sent
  // endlessly.
  json stream = {{"head", head}, {"fill", fill}, {"tail", tail}, {"chunked", chunked}};
  if (count) stream["count"] = *count;
  return json::array({{{"status", status}, {"stream", stream}}});
}

TEST(ReplyLimits, ALongerReplyEndsWithARequestErrorAndIsNotAskedForAgain) {
  // 1 << 20 bytes is one MiB.
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::string route;
    json replies;
    std::size_t limit;
    std::function<std::expected<json, ApiError>()> call;
  };
  const auto config = [] { return get_json_request("/v1/config"); };
  const auto graph = [] { return query_graph(std::vector<std::uint64_t>{7}); };
  const auto queue = [] { return post_to_s3_event_queue(R"({"a": 1})"); };
  const auto upload = [] { return upload_object("o", "x", std::nullopt, std::nullopt); };
  // Each case makes the body exceed its route's limit, whether by length, by blanks around valid
  // JSON, as a string, as error text, endlessly or in chunks.
  const Case cases[] = {
      {"config, endless", "/v1/config", streamed(200, "{\"a\": \"", "abcdefgh", std::nullopt), kConfigReplyLimit, config},
      {"config, 300 MiB of blanks", "/v1/config", streamed(200, "", " ", 300 * kMiB, "{}"), kConfigReplyLimit, config},
      {"graph, one byte too many declared", "/v1/graph/query", streamed(200, "{}", " ", kGraphReplyLimit - 1),
       kGraphReplyLimit, graph},
      {"queue, a 64 MiB string", "/v1/queue", streamed(200, R"({"status": "success", "x": ")", "a", 64 * kMiB, "\"}"),
       kSmallReplyLimit, queue},
      {"queue, endless error text", "/v1/queue", streamed(500, "", "down ", std::nullopt), kSmallReplyLimit, queue},
      {"storage, 512 MiB", "/v1/storage", streamed(200, "{}", " ", 512 * kMiB), kSmallReplyLimit, upload},
      {"storage, endless chunks", "/v1/storage", streamed(201, "", " ", std::nullopt, "", true), kSmallReplyLimit,
       upload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_fake_backend(fake_backend().url());
    fake_backend().script(c.route, c.replies);
    auto reply = c.call();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ApiError::Kind::RequestError);
    EXPECT_EQ(reply.error().display(),
              fmt::format("HTTP request error: the reply body is longer than {} bytes, the most read for this request",
                          c.limit));
    // Exceeding the limit is never retried.
    EXPECT_EQ(fake_backend().requests().size(), 1u);  // never sent again
  }
}

TEST(ReplyLimits, AReplyUpToTheLimitIsReadWhole) {
  use_fake_backend(fake_backend().url());
  const std::string head = R"({"status": "success", "x": ")";
  // 28 bytes of head, fill bytes of y and the 2-byte tail add up to exactly kSmallReplyLimit.
  const std::size_t fill = kSmallReplyLimit - head.size() - 2;
  fake_backend().script("/v1/queue", streamed(200, head, "y", fill, "\"}", true));
  auto reply = post_to_s3_event_queue(R"({"a": 1})");
  ASSERT_TRUE(reply) << reply.error().display();
  // The string arrives whole, with none of its bytes lost.
  EXPECT_EQ((*reply)["x"].get_ref<const std::string&>().size(), fill);
}

TEST(ReplyLimits, AnUnparsableLongReplyShowsOnlyItsPreview) {
  use_fake_backend(fake_backend().url());
  // The parser stops at the end of a 500,000-byte string it had read whole.
  fake_backend().script("/v1/config", streamed(200, "{\"a\": \"", "z", 500'000, "\u0001\"}"));
  auto reply = get_json_request("/v1/config");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ApiError::Kind::SerializationError);
  // The error quotes only a preview of the body, under 2,500 bytes, never the whole reply.
  EXPECT_LT(reply.error().display().size(), 2'500u) << reply.error().display().substr(0, 300);
  EXPECT_NE(reply.error().display().find("(truncated from 500010 bytes)"), std::string::npos);
}

TEST(SendOnce, AConnectionResetAfterTheRequestWasReadIsARequestError) {
  // The back end reads the request on a connection left from the one before
  // and resets it: the request is not sent again on a new connection.
  struct Case {
    const char* name;
    std::string route;
    std::function<std::expected<json, ApiError>()> call;
  };
  const Case cases[] = {
      {"queue post", "/v1/queue", [] { return post_to_api_event_queue(R"({"event": 1})"); }},
      {"storage upload", "/v1/storage", [] { return upload_object("o", "body", std::nullopt, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_fake_backend(fake_backend().url());
    // The first call succeeds and leaves an idle connection for the second call to reuse.
    ASSERT_TRUE(c.call());
    fake_backend().script(c.route, json::array({{{"reset", true}}}));
    auto reply = c.call();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ApiError::Kind::RequestError);
    EXPECT_EQ(reply.error().display(),
              "HTTP request error: the connection was closed after the request was sent; it is not sent again");
    auto requests = fake_backend().requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both requests went over the same reused connection, and no third copy was sent.
    EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]);
    // The next call opens a new connection.
    ASSERT_TRUE(c.call());
    EXPECT_EQ(fake_backend().requests().size(), 3u);
  }
}

TEST(JsonRequest, NeverSendsTheKeyOverPlainHttpBeyondThisMachine) {
  // Names under .localhost: should the check ever let one through, libcurl
  // resolves it to this machine itself, and no name lookup leaves it.
  ASSERT_TRUE(configure_api(testing::kTestKey, {"http://api.localhost"}));
  auto& sink = log::capture();
  // Every endpoint resolves to a plain-HTTP host that is not loopback: the configured base, an
  // absolute URL in another letter case, a name that only starts like an address, and an
  // upper-case scheme.
  for (const char* endpoint : {"/v1/config", "http://API.localhost:1/v1/config", "http://127.0.0.1.localhost:1/x",
                               "HTTP://api.localhost:1/v1/config"}) {
    SCOPED_TRACE(endpoint);
    auto reply = get_json_request(endpoint);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ApiError::Kind::RequestError);
    EXPECT_EQ(reply.error().display(), "HTTP request error: refusing to send credentials over plain HTTP to a host "
                                       "other than this machine");
  }
  // Each refused endpoint gets one error line and no retry.
  EXPECT_EQ(sink.messages(kApiLogTarget, log::Level::Error).size(), 4u);  // one attempt each
  // Loopback over plain HTTP is fine, by address or by name, and a scheme in
  // any letter case is that scheme.
  use_fake_backend(fake_backend().url());
  // Requests name the fake back end's plain-HTTP port directly.
  const std::string port = std::to_string(fake_backend().http_port);
  EXPECT_TRUE(get_json_request("http://localhost:" + port + "/v1/config"));
  EXPECT_TRUE(get_json_request("Http://127.0.0.1:" + port + "/v1/config"));
}

TEST(JsonRequest, TextsShowTheEndpointWithoutItsCredentials) {
  // Refused at once: no reply, one attempt, every line that names the
  // endpoint written.
  use_fake_backend(fake_backend().refused_url(), 1);
  auto& sink = log::capture();
  const std::string refused = fake_backend().refused_url().substr(std::string_view("http://").size());
  const struct {
    std::string endpoint;
    std::string shown;
  } cases[] = {
      {"/v1/config?token=ST2a", "/v1/config?token=****"},
      {"/v1/x.csv;jsessionid=SGj", "/v1/x.csv;jsessionid=****"},
      {"/v1/x.csv%3FX-Amz-Signature=SGk", "/v1/x.csv%3FX-Amz-Signature=****"},
      {"HTTP://u:SD1a@" + refused + "/v1/config", "HTTP://****@" + refused + "/v1/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    sink.clear();
    EXPECT_FALSE(get_json_request(c.endpoint));
    const auto errors = sink.messages(kApiLogTarget, log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Request attempt 1 failed for " + c.shown + ": ")) << errors[0];
    const auto debug = sink.messages(kApiLogTarget, log::Level::Debug);
    // The debug line that opens the GET shows the masked endpoint too.
    EXPECT_NE(std::find(debug.begin(), debug.end(), ">>>> BEGIN GET JSON from " + c.shown), debug.end());
    // No log line of any level may contain any of the four secrets.
    for (const auto& line : sink.messages(kApiLogTarget))
      for (const char* secret : {"ST2a", "SGj", "SGk", "SD1a"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // A reply that is no success names the endpoint the same way.
  use_fake_backend(fake_backend().url());
  fake_backend().script("/v1/config", json::array({{{"status", 500}, {"body", "boom"}}}));
  sink.clear();
  // A signature in the query is masked in the server-error line as well.
  EXPECT_FALSE(get_json_request("/v1/config?X-Amz-Signature=SD7a"));
  EXPECT_EQ(sink.messages(kApiLogTarget, log::Level::Error),
            std::vector<std::string>{"Server error for /v1/config?X-Amz-Signature=**** (status 500 Internal Server "
                                     "Error): boom"});
}

TEST(MaskSecretMembers, ReplacesStringValuesOfSecretNamesInAnyText) {
  using events::mask_secret_text;
  // Names match in any letter case, spaces around the colon are allowed, and an escaped quote does
  // not end the masked string early.
  EXPECT_EQ(mask_secret_text(R"({"apiKey":"a","Secret" : "b","n":"c","x_TOKEN":"d\"e"})"),
            R"({"apiKey":"****","Secret" : "****","n":"c","x_TOKEN":"****"})");
  // Numbers and null show; a name that ends in a credential word hides its
  // text, one that holds it inside a word does not.
  EXPECT_EQ(mask_secret_text(R"({"password": 5, "key": null, "keyring": "v", "ring_key": "w"})"),
            R"({"password": 5, "key": null, "keyring": "v", "ring_key": "****"})");
  // A string cut off before its closing quote is masked to the end of the text.
  EXPECT_EQ(mask_secret_text(R"(error: {"token": "abc)"), R"(error: {"token": "****)");
  // Text without a secret name comes back unchanged.
  EXPECT_EQ(mask_secret_text("plain text"), "plain text");
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
