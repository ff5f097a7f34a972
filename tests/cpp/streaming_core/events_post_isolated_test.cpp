// The posting bodies against the scripted back end: the request sequence,
// each document as the builders make it, and every failure text. The first
// cases run before the client and the configuration exist.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "events_test_support.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/events/api_event.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/events/normalized_event.hpp"
#include "streaming_core/events/posting.hpp"
#include "streaming_core/events/redaction_event.hpp"

namespace dodidod::streaming_core::events {
namespace {

namespace log = base_utils::log;
using backend::testing::fake_backend;
using backend::testing::header;
using backend::testing::use_fake_backend;
using nlohmann::json;
using testing::scripted_environment;

// The log target the posting code writes under; sink checks filter on it.
constexpr std::string_view kTarget = "dodidod::tazel_apis";
// Two distinct 32-byte raw digests. Their digest_text forms are what appear in storage paths and
// record inputs.
const std::string kDigestA(32, '\xab');
const std::string kDigestB(32, '\x0c');

std::string hex_of(const std::string& bytes) { return digest_text(bytes); }
// The storage path body_storage_path builds when every configuration piece is at its default, as
// checked in StoragePathTakesEachConfiguredPieceOrItsDefault.
std::string default_path(const std::string& digest) {
  return "gss\u22ca\u22c9vyr_shared_bucket/ATAP/" + hex_of(digest) + ".pbdy";
}

// The Authorization header lets tests check that the bearer value reaches the back end but never a
// log. No response content type is set, so the response upload is expected as
// application/octet-stream.
ExchangePost exchange() {
  ExchangePost post;
  post.api_id = "API-7";
  post.api_path = "/v1/items";
  post.request_sha256 = kDigestA;
  post.response_sha256 = kDigestB;
  post.request_input_bytes = 3;
  post.response_input_bytes = 2;
  post.request_raw = "req";
  post.response_raw = "ok";
  post.request_content_type = "application/json";
  post.metadata = json{{"method", "POST"}, {"request_headers", {{"Authorization", "Bearer s3cr3t"}}}};
  return post;
}

WsMessagePost ws_message() {
  WsMessagePost post;
  post.api_id = "API-ws";
  post.api_path = "/ws";
  post.direction = ">";
  post.event_time = "2025-01-31T08:05:09+00:00";
  post.sha256 = kDigestA;
  post.input_bytes = 4;
  post.raw = "ping";
  return post;
}

// The "request" direction is what gives this record the -P suffix checked in
// RedactionEventPostsItsRecord.
RedactionPost redaction() {
  RedactionPost post;
  post.api_id = "API-r";
  post.api_path = "/r";
  post.direction = "request";
  post.redacted_sha256 = kDigestB;
  post.redacted_bytes = "[REDACTED]";
  post.redacted_input_bytes = 10;
  post.obo = obo::OboResult{"alice", "API-o", {}};
  return post;
}

// The output path and owner carry slashes at both ends, which trimming turns into
// "alice/docs/a.pdf". The default data is 10 bytes, which becomes object.bytes 10.
ObjectPost object(std::string data = "%PDF-1.4 x") {
  ObjectPost post;
  post.output_path = "/docs/a.pdf/";
  post.owner = "/alice/";
  post.data.kind = ObjectData::Kind::Bytes;
  post.data.bytes = std::move(data);
  post.from_host = "client-1";
  return post;
}

// The reply shape the posting code accepts: status exactly "success", with the MessageId nested
// under response.
json accepted(std::string id = "m-1") { return {{"status", "success"}, {"response", {{"MessageId", id}}}}; }

// ---- before the client is configured -------------------------------------------------

TEST(PostingUnconfigured, EveryBodyFailsBeforeAnyRequest) {
  // After reset no client has been pointed at the fake back end, so each body must fail on its own
  // check without sending anything.
  fake_backend().reset();
  auto env = scripted_environment();
  EXPECT_EQ(post_event(exchange(), env).error(), kApiNotAvailable);
  EXPECT_EQ(post_normalized_event(exchange(), env).error(), kApiNotAvailable);
  EXPECT_EQ(post_ws_message(ws_message(), env).error(), kApiNotAvailable);
  EXPECT_EQ(post_normalized_ws_message(ws_message(), env).error(), kApiNotAvailable);
  EXPECT_EQ(post_redaction_event(redaction(), env).error(), "API functionality not available.");
  EXPECT_EQ(post_object(object(), env).error(), kApiNotAvailable);
  // Discovery has no check of its own: the endpoint lookup fails.
  auto discovery = emit_api_discovery({"svc", "/a", "GET", "https", "tap", "t"}, "vyr_api_map");
  ASSERT_FALSE(discovery);
  EXPECT_TRUE(discovery.error().starts_with("Error posting API discovery: ")) << discovery.error();
  EXPECT_EQ(fake_backend().requests().size(), 0u);
}

TEST(PostingUnconfigured, WithoutConfigurationTheEventBodiesSaySo) {
  // Here the client exists but no global configuration does, so the bodies that read the
  // configuration fail with its error before uploading.
  use_fake_backend(fake_backend().url());
  auto env = scripted_environment();
  const std::string expected =
      "Failed to get configuration: Global configuration not initialized. Call configure first.";
  EXPECT_EQ(post_event(exchange(), env).error(), expected);
  EXPECT_EQ(post_ws_message(ws_message(), env).error(), expected);
  EXPECT_EQ(post_redaction_event(redaction(), env).error(), expected);
  EXPECT_EQ(fake_backend().requests().size(), 0u);
  // Leaves a default configuration behind for the later tests. The fixture's SetUp also sets one.
  ASSERT_TRUE(config::set_global_config(config::ProcessorConfig{}));
}

// ---- configured ----------------------------------------------------------------------

class Posting : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each use_fake_backend call starts a fresh request log. Later tests depend on this when they
    // call it again partway through to count only the next call's requests.
    use_fake_backend(fake_backend().url());
    ASSERT_TRUE(config::set_global_config(config::ProcessorConfig{}));
  }
};

TEST_F(Posting, StoragePathTakesEachConfiguredPieceOrItsDefault) {
  config::ProcessorConfig config;
  // An empty digest still yields a path, with nothing before ".pbdy".
  EXPECT_EQ(body_storage_path(config, "0a"), "gss\u22ca\u22c9vyr_shared_bucket/ATAP/0a.pbdy");
  EXPECT_EQ(body_storage_path(config, ""), "gss\u22ca\u22c9vyr_shared_bucket/ATAP/.pbdy");
  config.object_sources.emplace().default_prefix = "p";
  config.global.emplace().token = "~";
  config.global->shared_bucket = "b";
  config.cqf.api_body_prefix = "X";
  config.cqf.api_body_suffix = ".s";
  // The path is the prefix, the token and the shared bucket joined without separators, then "/",
  // the body prefix, "/", the digest, and the suffix. For example "p" + "~" + "b" + "/X/" + "ff" +
  // ".s".
  EXPECT_EQ(body_storage_path(config, "ff"), "p~b/X/ff.s");
}

TEST_F(Posting, PostEventUploadsBothBodiesThenPostsTheBuiltDocument) {
  auto& sink = log::capture();
  // Only the queue is scripted. Storage uploads get the fake's default reply, which is logged
  // below as status "stored".
  fake_backend().script("/v1/queue", json::array({{{"body", accepted()}}}));
  auto env = scripted_environment();
  auto posted = post_event(exchange(), env);
  ASSERT_TRUE(posted) << posted.error();

  auto requests = fake_backend().requests();
  // Three requests in order: the request body PUT, the response body PUT, and the queue POST.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "PUT");
  // The non-ASCII characters of the default path are sent as their UTF-8 bytes in percent-encoded
  // form.
  EXPECT_EQ(requests[0]["target"], "/v1/storage/gss%E2%8B%8A%E2%8B%89vyr_shared_bucket/ATAP/" + hex_of(kDigestA) +
                                       ".pbdy");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(requests[0]["body_text"], "req");
  EXPECT_EQ(header(requests[1], "Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[1]["body_text"], "ok");
  EXPECT_EQ(requests[2]["method"], "POST");
  EXPECT_EQ(requests[2]["target"], "/v1/queue/APIshdwQueue");

  ExchangeInput expected_input;
  expected_input.api_id = "API-7";
  expected_input.api_path = "/v1/items";
  expected_input.request_digest = hex_of(kDigestA);
  expected_input.response_digest = hex_of(kDigestB);
  expected_input.request_input_bytes = 3;
  expected_input.response_input_bytes = 2;
  expected_input.request_storage_path = default_path(kDigestA);
  expected_input.response_storage_path = default_path(kDigestB);
  expected_input.request_content_type = "application/json";
  expected_input.response_content_type = "application/octet-stream";
  expected_input.metadata = exchange().metadata;
  auto expected_env = scripted_environment();
  // A fresh scripted environment reproduces the same clock reading, so the expected document
  // matches the posted one exactly.
  const json expected = build_api_event(expected_input, expected_env);
  // The document carries the caller's headers as given; only logs mask them.
  EXPECT_EQ(json::parse(requests[2]["body_text"].get<std::string>()), expected);
  EXPECT_EQ(expected["C.REQ"]["headers"]["Authorization"], "Bearer s3cr3t");

  EXPECT_TRUE(sink.contains(kTarget, "post_event request_storage_path: " + default_path(kDigestA)));
  EXPECT_TRUE(sink.contains(kTarget, "Uploading response body: '" + default_path(kDigestB) + "'"));
  EXPECT_TRUE(sink.contains(kTarget, "Successfully uploaded request body to storage."));
  EXPECT_TRUE(sink.contains(kTarget, R"(API response: Object {"status": String("stored")})"));
  // Only the queue confirmation is logged at Info, with the MessageId shown in quoted form. The
  // storage and path lines are logged at other levels.
  EXPECT_EQ(sink.messages(kTarget, log::Level::Info),
            std::vector<std::string>{R"(Message sent to API event queue: MessageId: "m-1")"});
  // No log record at any level contains the bearer value.
  for (const auto& record : sink.records()) {
    EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos) << record.message;
  }
}

TEST_F(Posting, PostEventFailuresStopAtTheirStepWithTheirText) {
  struct Case {
    const char* name;
    // Storage replies are consumed in upload order. An empty object lets the first upload succeed
    // so the second one meets the 500.
    json storage;  // scripted storage replies
    json queue;    // scripted queue replies
    std::string expected;
    std::size_t requests;
  };
  // The "queue 500" case repeats its reply and expects the "API error: " prefix. Any queue reply
  // that is not an object with status exactly "success" (case included) is refused, with the reply
  // shown in its debug form.
  const std::vector<Case> cases = {
      {"request upload 500", json::array({{{"status", 500}, {"body", "boom"}}}), json::array(),
       "Failed to upload request body to storage: ", 1},
      {"response upload 500", json::array({json::object(), {{"status", 500}, {"body", "boom"}}}), json::array(),
       "Failed to upload response body to storage: ", 2},
      {"queue 500", json::array(), json::array({{{"status", 500}, {"body", "no"}, {"repeat", true}}}),
       "API error: ", 0},
      {"capitalised", json::array(), json::array({{{"body", {{"status", "Success"}}}}}),
       R"(API event queue post failed: Object {"status": String("Success")})", 3},
      {"no status", json::array(), json::array({{{"body", {{"MessageId", "x"}}}}}),
       R"(API event queue post failed: Object {"MessageId": String("x")})", 3},
      {"not an object", json::array(), json::array({{{"body", json::array({"success"})}}}),
       R"(API event queue post failed: Array [String("success")])", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_fake_backend(fake_backend().url(), 1);
    if (!c.storage.empty()) fake_backend().script("/v1/storage", c.storage);
    if (!c.queue.empty()) fake_backend().script("/v1/queue", c.queue);
    auto env = scripted_environment();
    auto posted = post_event(exchange(), env);
    ASSERT_FALSE(posted);
    EXPECT_TRUE(posted.error().starts_with(c.expected)) << posted.error();
    // A zero count means the number of requests for that case is not checked.
    if (c.requests != 0) {
      EXPECT_EQ(fake_backend().requests().size(), c.requests);
    }
  }
}

// A success reply with no response member, or with a response that is not an object, still counts
// as accepted, and the id is logged as Unknown.
TEST_F(Posting, AnAcceptedReplyWithoutMessageIdIsLoggedAsUnknown) {
  auto& sink = log::capture();
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "success"}}}},
                                                  {{"body", {{"status", "success"}, {"response", "x"}}}}}));
  auto env = scripted_environment();
  ASSERT_TRUE(post_event(exchange(), env));
  ASSERT_TRUE(post_event(exchange(), env));
  EXPECT_EQ(sink.messages(kTarget, log::Level::Info),
            (std::vector<std::string>{"Message sent to API event queue: MessageId: Unknown",
                                      "Message sent to API event queue: MessageId: Unknown"}));
}

// The normalized body uploads both bodies, then posts one record per side with a digest to
// S3eventQueue. The request record goes first, and each post is logged with its own MessageId.
TEST_F(Posting, NormalizedEventPostsOneRecordPerSideWithADigest) {
  auto& sink = log::capture();
  fake_backend().script("/v1/queue", json::array({{{"body", accepted("p")}}, {{"body", accepted("g")}}}));
  auto env = scripted_environment();
  ASSERT_TRUE(post_normalized_event(exchange(), env));
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2]["target"], "/v1/queue/S3eventQueue");
  const json first = json::parse(requests[2]["body_text"].get<std::string>());
  const json second = json::parse(requests[3]["body_text"].get<std::string>());
  EXPECT_EQ(first["event.id"], "API-7-P");
  EXPECT_EQ(second["event.id"], "API-7-G");
  EXPECT_TRUE(sink.contains(kTarget, "post_normalized_event: uploading request body: '" + default_path(kDigestA) + "'"));
  EXPECT_EQ(sink.messages(kTarget, log::Level::Info),
            (std::vector<std::string>{R"(Normalized event posted to S3eventQueue: API-7-P: MessageId: "p")",
                                      R"(Normalized event posted to S3eventQueue: API-7-G: MessageId: "g")"}));

  // Both bodies are still uploaded without digests; one neutral record goes
  // out. A refused record ends the call.
  use_fake_backend(fake_backend().url());
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "nope"}}}}}));
  auto post = exchange();
  post.request_sha256.clear();
  post.response_sha256.clear();
  // Both uploads still happen, under the path with an empty digest, and then one -N record is
  // posted. Its refusal returns immediately with the S3eventQueue wording.
  auto refused = post_normalized_event(post, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(S3eventQueue post failed: Object {"status": String("nope")})");
  requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["target"], "/v1/storage/gss%E2%8B%8A%E2%8B%89vyr_shared_bucket/ATAP/.pbdy");
  EXPECT_EQ(json::parse(requests[2]["body_text"].get<std::string>())["event.id"], "API-7-N");
}

TEST_F(Posting, WebSocketBodiesUploadOneBodyAndUseTheirOwnTexts) {
  auto& sink = log::capture();
  fake_backend().script("/v1/queue", json::array({{{"body", accepted("w")}}, {{"body", accepted("n")}}}));
  auto env = scripted_environment();
  ASSERT_TRUE(post_ws_message(ws_message(), env));
  ASSERT_TRUE(post_normalized_ws_message(ws_message(), env));
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["body_text"], "ping");
  EXPECT_EQ(requests[1]["target"], "/v1/queue/APIshdwQueue");
  EXPECT_EQ(json::parse(requests[1]["body_text"].get<std::string>())["C.REQ"]["body"], default_path(kDigestA));
  EXPECT_EQ(requests[3]["target"], "/v1/queue/S3eventQueue");
  EXPECT_EQ(json::parse(requests[3]["body_text"].get<std::string>())["event.id"], "API-ws");
  EXPECT_TRUE(sink.contains(kTarget, R"(WS event posted: MessageId: "w")"));
  EXPECT_TRUE(sink.contains(kTarget, R"(Normalized WS event posted to S3eventQueue: API-ws: MessageId: "n")"));
  // Neither WebSocket body logs its success at Info level.
  EXPECT_TRUE(sink.messages(kTarget, log::Level::Info).empty());

  use_fake_backend(fake_backend().url(), 1);
  // Two "ok" replies, one per call. Each body reports the refusal with its own prefix.
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "ok"}}}}, {{"body", {{"status", "ok"}}}}}));
  EXPECT_EQ(post_ws_message(ws_message(), env).error(), R"(WS event queue post failed: Object {"status": String("ok")})");
  EXPECT_EQ(post_normalized_ws_message(ws_message(), env).error(),
            R"(S3eventQueue WS post failed: Object {"status": String("ok")})");
  // One 500 per call, and both bodies use the same upload failure prefix.
  fake_backend().script("/v1/storage", json::array({{{"status", 500}}, {{"status", 500}}}));
  EXPECT_TRUE(post_ws_message(ws_message(), env).error().starts_with("Failed to upload WS message body to storage: "));
  EXPECT_TRUE(
      post_normalized_ws_message(ws_message(), env).error().starts_with("Failed to upload WS message body to storage: "));
}

// The redacted bytes are uploaded as application/octet-stream. The record posted after them points
// data.body at the redacted digest's path and carries the obo user name.
TEST_F(Posting, RedactionEventPostsItsRecord) {
  auto& sink = log::capture();
  fake_backend().script("/v1/queue", json::array({{{"body", accepted("r")}}}));
  auto env = scripted_environment();
  ASSERT_TRUE(post_redaction_event(redaction(), env));
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body_text"], "[REDACTED]");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/octet-stream");
  const json record = json::parse(requests[1]["body_text"].get<std::string>());
  EXPECT_EQ(record["R.ID"], "API-r-P");
  EXPECT_EQ(record["data.body"], default_path(kDigestB));
  EXPECT_EQ(record["obo.user.name"], "alice");
  EXPECT_EQ(sink.messages(kTarget, log::Level::Info),
            std::vector<std::string>{R"(Redaction event posted to S3eventQueue: API-r-P: MessageId: "r")"});

  use_fake_backend(fake_backend().url(), 1);
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "fail"}}}}}));
  EXPECT_EQ(post_redaction_event(redaction(), env).error(),
            R"(S3eventQueue redaction post failed: Object {"status": String("fail")})");
  fake_backend().script("/v1/storage", json::array({{{"status", 500}}}));
  EXPECT_TRUE(post_redaction_event(redaction(), env).error().starts_with("Failed to upload redacted body to storage: "));
}

// The same two failures are run against every body. A storage 500 must stop each one after a
// single request, with its own upload prefix and the back end's "Server returned error 500: full"
// text. A repeated queue 500 must yield "API error: ".
TEST_F(Posting, EveryMemberNamesItsFailedUploadAndQueuePost) {
  using Body = std::function<PostResult(DocumentEnvironment&)>;
  struct Case {
    const char* name;
    Body body;
    std::string upload_text;
  };
  const std::vector<Case> cases = {
      {"post_event", [](auto& env) { return post_event(exchange(), env); }, "Failed to upload request body"},
      {"post_normalized_event", [](auto& env) { return post_normalized_event(exchange(), env); },
       "Failed to upload request body"},
      {"post_ws_message", [](auto& env) { return post_ws_message(ws_message(), env); },
       "Failed to upload WS message body"},
      {"post_normalized_ws_message", [](auto& env) { return post_normalized_ws_message(ws_message(), env); },
       "Failed to upload WS message body"},
      {"post_redaction_event", [](auto& env) { return post_redaction_event(redaction(), env); },
       "Failed to upload redacted body"},
      {"post_object", [](auto& env) { return post_object(object(), env); }, "Failed to upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = scripted_environment();
    use_fake_backend(fake_backend().url(), 1);
    fake_backend().script("/v1/storage", json::array({{{"status", 500}, {"body", "full"}}}));
    auto upload = c.body(env);
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error(), c.upload_text + " to storage: Server returned error 500: full");
    EXPECT_EQ(fake_backend().requests().size(), 1u);

    use_fake_backend(fake_backend().url(), 1);
    fake_backend().script("/v1/queue", json::array({{{"status", 500}, {"body", "down"}, {"repeat", true}}}));
    auto queue = c.body(env);
    ASSERT_FALSE(queue);
    EXPECT_TRUE(queue.error().starts_with("API error: ")) << queue.error();
  }
  // The response upload fails after the request body was stored.
  use_fake_backend(fake_backend().url(), 1);
  // The first storage reply succeeds, so post_normalized_event fails on the second upload after
  // two requests.
  fake_backend().script("/v1/storage", json::array({json::object(), {{"status", 500}, {"body", "full"}}}));
  auto env = scripted_environment();
  EXPECT_EQ(post_normalized_event(exchange(), env).error(),
            "Failed to upload response body to storage: Server returned error 500: full");
  EXPECT_EQ(fake_backend().requests().size(), 2u);
}

// ---- objects -------------------------------------------------------------------------

TEST_F(Posting, ObjectIsUploadedUnderItsPathsThenAnnounced) {
  auto& sink = log::capture();
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "success"}}}}}));
  auto env = scripted_environment();
  ASSERT_TRUE(post_object(object(), env));
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["target"], "/v1/storage/alice/docs/a.pdf");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/pdf");
  const json event = json::parse(requests[1]["body_text"].get<std::string>());
  EXPECT_EQ(event["object.id"], "/alice/docs/a.pdf");
  EXPECT_EQ(event["object.bytes"], 10);
  EXPECT_EQ(event["sourceIPAddress"], "client-1");
  EXPECT_TRUE(sink.contains(kTarget, "Message sent to SQS queue: MessageId: Unknown"));
  EXPECT_TRUE(sink.contains(kTarget, "SQS message sent for alice/docs/a.pdf"));

  // Without data nothing is uploaded and the event still goes out.
  use_fake_backend(fake_backend().url());
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "success"}}}}}));
  auto empty = object();
  // Default ObjectData means nothing to upload. The single request is the event, whose mime type
  // falls back to application/octet-stream.
  empty.data = ObjectData{};
  ASSERT_TRUE(post_object(empty, env));
  requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0]["body_text"].get<std::string>())["object.mime_type"], "application/octet-stream");

  // A blank, "%41" and "⋊⋉" arrive intact; the URL carries them encoded.
  use_fake_backend(fake_backend().url());
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "success"}}}}}));
  auto odd = object("x");
  // In the upload target, the blank becomes %20, the "%" becomes %25, and the non-ASCII characters
  // become their UTF-8 bytes. The event's object.name keeps the raw text.
  odd.output_path = "a b%41\u22ca\u22c9.txt";
  ASSERT_TRUE(post_object(odd, env));
  requests = fake_backend().requests();
  EXPECT_EQ(requests[0]["target"], "/v1/storage/alice/a%20b%2541%E2%8B%8A%E2%8B%89.txt");
  EXPECT_EQ(json::parse(requests[1]["body_text"].get<std::string>())["object.name"], "alice/a b%41\u22ca\u22c9.txt");

  // Without a from_host the machine's name is read, once per object.
  use_fake_backend(fake_backend().url());
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "success"}}}}}));
  auto unnamed = object();
  unnamed.from_host.reset();
  // A fresh environment lets the single host-name read be counted for this one object.
  auto fresh = scripted_environment();
  ASSERT_TRUE(post_object(unnamed, fresh));
  EXPECT_EQ(fresh.host_name_reads, 1);
  EXPECT_EQ(json::parse(fake_backend().requests()[1]["body_text"].get<std::string>())["sourceIPAddress"], "node-1");

  use_fake_backend(fake_backend().url(), 1);
  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "ok"}}}}}));
  // A refused queue reply names SQS, and a storage 500 returns the generic upload prefix.
  EXPECT_EQ(post_object(object(), env).error(), R"(SQS post failed: Object {"status": String("ok")})");
  fake_backend().script("/v1/storage", json::array({{{"status", 500}}}));
  EXPECT_TRUE(post_object(object(), env).error().starts_with("Failed to upload to storage: "));
}

TEST_F(Posting, ObjectPathsAndLocalFilesAreCheckedBeforeAnyRequest) {
  auto env = scripted_environment();
  auto dotted = object();
  dotted.owner = "..";
  // A ".." owner makes the joined path invalid, so post_object fails before contacting the back
  // end.
  auto refused = post_object(dotted, env);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Invalid object path: ")) << refused.error();

  char dir_template[] = "/tmp/events_post_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir + "/sparse";
  // The std::ofstream temporary creates the file, and the comma operator then yields the path.
  // truncate extends the file to one byte past the 1073741824-byte limit without writing any data.
  ASSERT_EQ(::truncate((std::ofstream(sparse), sparse).c_str(), 1073741825), 0);

  struct Case {
    std::string path;
    std::string expected;
  };
  // A missing file reports the system error text. A FIFO and a directory are both refused as not
  // regular files, and the sparse file is refused on size. None of the four sends a request.
  for (const auto& c : std::vector<Case>{{dir + "/missing", "Local file not found: No such file or directory"},
                                         {fifo, "IO error: not a regular file"},
                                         {dir, "IO error: not a regular file"},
                                         {sparse, "IO error: file larger than 1073741824 bytes"}}) {
    SCOPED_TRACE(c.path);
    auto post = object();
    post.data = ObjectData{ObjectData::Kind::LocalFile, {}, c.path};
    auto failed = post_object(post, env);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.expected)) << failed.error();
  }
  EXPECT_EQ(fake_backend().requests().size(), 0u);

  // The limit counts bytes read, not the reported size.
  EXPECT_EQ(read_local_object("/proc/self/status", 16).error(), "IO error: file larger than 16 bytes");
  auto status = read_local_object("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:"));
  ::unlink(fifo.c_str());
  ::unlink(sparse.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(Posting, ObjectTextsHideUserInformationOfSchemeRelativePiecesAndQueriesOfLocalFileNames) {
  auto& sink = log::capture();
  char dir_template[] = "/tmp/events_post_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  // The file name itself contains a query, so the log line reading it must mask the signature
  // value.
  const std::string file = std::string(dir_template) + "/x.csv?X-Amz-Signature=SIG-1";
  std::ofstream(file) << "a,b\n";
  auto post = object();
  // Credentials are placed in every piece, plus a signature in the local file name, so the loop at
  // the end can check that none reach any log.
  post.output_path = "//user:PW-1@files.example/a.csv";
  post.owner = "//bob:PW-2@owner.example";
  post.bucket = "//carol:PW-3@bucket.example";
  post.bucket_host = "dave:PW-4@store.example";
  post.data = ObjectData{ObjectData::Kind::LocalFile, {}, file};
  auto env = scripted_environment();

  fake_backend().script("/v1/queue", json::array({{{"body", {{"status", "success"}}}}}));
  ASSERT_TRUE(post_object(post, env));
  const auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The back end gets the values as given.
  const json event = json::parse(requests[1]["body_text"].get<std::string>());
  // The raw object.id joins the untrimmed bucket, the trimmed owner and the trimmed path with "/",
  // credentials included.
  EXPECT_EQ(event["object.id"], "//carol:PW-3@bucket.example/bob:PW-2@owner.example/user:PW-1@files.example/a.csv");
  EXPECT_EQ(event["user.name"], "bob:PW-2@owner.example");
  EXPECT_TRUE(sink.contains(kTarget, "SQS message sent for ****@owner.example/****@files.example/a.csv"));
  EXPECT_TRUE(sink.contains(kTarget, "Local file '" + std::string(dir_template) +
                                         "/x.csv?X-Amz-Signature=****' read successfully."));
  const auto dumps = sink.messages(kDumpTarget);
  ASSERT_EQ(dumps.size(), 1u);
  // The dump is a single message whose JSON starts at its first "{".
  const json dumped = json::parse(dumps[0].substr(dumps[0].find('{')));
  // Past user information an "@" may belong to a password or to the path:
  // the dump hides up to the last one.
  EXPECT_EQ(dumped["object.id"], "//****@files.example/a.csv");
  EXPECT_EQ(dumped["object.name"], "****@owner.example/****@files.example/a.csv");
  EXPECT_EQ(dumped["userIdentity"]["userName"], "****@owner.example");
  EXPECT_EQ(dumped["requestParameters"]["bucketName"], "//****@bucket.example");
  EXPECT_EQ(dumped["requestParameters"]["Host"], "****@store.example");
  // Masking changes only the logged copy: the dumped event id matches the posted one.
  EXPECT_EQ(dumped["eventID"], event["eventID"]);

  // A refused upload and a refused path name the path the same way.
  use_fake_backend(fake_backend().url());
  // The upload failure is logged under the API log target with the path masked, as the final
  // secret check requires.
  fake_backend().script("/v1/storage", json::array({{{"status", 500}, {"body", "full"}}}));
  ASSERT_FALSE(post_object(post, env));
  auto dotted = post;
  dotted.output_path = "//user:PW-1@files.example/../a.csv";
  // The path is refused before any upload, and the error quotes the joined path with every piece's
  // credentials masked.
  EXPECT_EQ(post_object(dotted, env).error(),
            R"(Invalid object path: "//****@bucket.example/****@owner.example/****@files.example/../a.csv")");
  EXPECT_FALSE(sink.messages(backend::kApiLogTarget, log::Level::Error).empty());
  for (const auto& record : sink.records())
    for (const char* secret : {"PW-1", "PW-2", "PW-3", "PW-4", "SIG-1"})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  ::unlink(file.c_str());
  ::rmdir(dir_template);
}

// ---- discovery -----------------------------------------------------------------------

TEST_F(Posting, DiscoveryWritesUnderTheApiIdInOneIndexSegment) {
  // The id the test expects is generate_api_id of the host joined to the path without its final
  // "%7Bid%7D" segment.
  const ApiDiscoveryInput input{"svc:8080", "/shop/users/%7Bid%7D", "GET", "https", "tap", "2025-01-01T00:00:00Z"};
  const std::string id = generate_api_id("svc:8080/shop/users");
  fake_backend().script("/v1/opensearch", json::array({{{"body", {{"result", "created"}, {"_id", id}}}}}));
  auto reply = emit_api_discovery(input, "vyr_api_map");
  ASSERT_TRUE(reply) << reply.error();
  // The back end's reply is returned as compact JSON text with sorted keys.
  EXPECT_EQ(*reply, R"({"_id":")" + id + R"(","result":"created"})");
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/v1/opensearch/vyr_api_map/_doc/" + id);
  // The posted body is exactly what build_api_map_document makes from the input and the client's
  // user agent.
  EXPECT_EQ(json::parse(requests[0]["body_text"].get<std::string>()),
            build_api_map_document(input, backend::build_user_agent()));

  // The index name is sent as a single percent-encoded path segment: "/" becomes %2F, "?" becomes
  // %3F, a blank becomes %20, and "é" becomes %C3%A9. "..." passes unchanged.
  for (const auto& [name, segment] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "a%2Fb"}, {"a?b", "a%3Fb"}, {"x y\u00e9", "x%20y%C3%A9"}, {"...", "..."}}) {
    SCOPED_TRACE(name);
    use_fake_backend(fake_backend().url());
    ASSERT_TRUE(emit_api_discovery(input, name));
    EXPECT_EQ(fake_backend().requests().at(0)["target"], "/v1/opensearch/" + segment + "/_doc/" + id);
  }
  use_fake_backend(fake_backend().url());
  // ".." and an empty name are refused before any request, with the name quoted.
  EXPECT_EQ(emit_api_discovery(input, "..").error(), R"(Error posting API discovery: Invalid index name: "..")");
  EXPECT_EQ(emit_api_discovery(input, "").error(), R"(Error posting API discovery: Invalid index name: "")");
  // A repeated 500 from the index endpoint surfaces behind the discovery prefix.
  fake_backend().script("/v1/opensearch", json::array({{{"status", 500}, {"repeat", true}}}));
  EXPECT_TRUE(emit_api_discovery(input, "i").error().starts_with("Error posting API discovery: "));
}

}  // namespace
}  // namespace dodidod::streaming_core::events
