// Storage uploads, queue posts and the MIME choice, against the scripted back
// end in external deployment mode (key and base URL).
#include <gtest/gtest.h>

#include <string>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/storage.hpp"

namespace dodidod::streaming_core::backend {
namespace {

namespace log = base_utils::log;
using nlohmann::json;
using testing::fake_backend;
using testing::header;
using testing::use_fake_backend;

// The table shows that a recognised extension decides, read case-insensitively after the last dot
// of the final path segment. Magic bytes decide when the extension is unknown or missing, when the
// name is only a leading dot, or when the extension maps to octet-stream.
TEST(GuessMimeType, PrefersAKnownExtensionThenMagicBytes) {
  struct Case {
    std::string data;
    std::optional<std::string> name;
    const char* expected;
  };
  // The PNG case is built with an explicit length of 16 because its bytes include NULs, which
  // would end a plain string literal early.
  const Case cases[] = {
      {"%PDF-1.7", std::string("REPORT.PDF"), "application/pdf"},
      {"plain", std::string("dir/notes.txt"), "text/plain"},
      {"{}", std::string("/a.b/data.JSON"), "application/json"},
      {"", std::string("blob.bin"), "application/x-empty"},  // octet-stream by name: magic decides
      {"xyz", std::string("blob.bin"), "application/octet-stream"},
      {"", std::string(".profile"), "application/x-empty"},   // a leading dot is no extension
      {"", std::string("dir.d/file"), "application/x-empty"},
      {"", std::string("file.unknownext"), "application/x-empty"},
      {"", std::nullopt, "application/x-empty"},
      {"\x01\x02", std::nullopt, "application/octet-stream"},
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), std::string("image.bin"), "image/png"},
      {"%PDF-1.4\n", std::nullopt, "application/pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    EXPECT_EQ(guess_mime_type(c.data, c.name), c.expected);
  }
}

TEST(UploadObject, PutsTheBodyWithItsTypeAndReadsTheReply) {
  // use_fake_backend clears the server's recorded requests and scripts, sets the test key and
  // short retries, and sets the gzip threshold to 1024 bytes, so each test starts from an empty
  // request list.
  use_fake_backend(fake_backend().url());
  // Capture starts before the upload so that its log lines are recorded.
  auto& sink = log::capture();
  // The name's extension would give application/pdf, but the explicit "text/csv" is what goes out:
  // an explicit type outranks the name.
  auto reply = upload_object("tenant/req/body.bin", "payload", std::string("text/csv"), std::string("x.pdf"));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ((*reply)["status"], "stored");
  auto request = fake_backend().requests().at(0);
  EXPECT_EQ(request["method"], "PUT");
  EXPECT_EQ(request["target"], "/v1/storage/tenant/req/body.bin");
  EXPECT_EQ(header(request, "Content-Type"), "text/csv");
  EXPECT_EQ(header(request, "Authorization"), std::string("Bearer ") + testing::kTestKey);
  EXPECT_EQ(header(request, "Expect"), "<none>");
  EXPECT_EQ(request["body_text"], "payload");
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Using explicit MIME type: text/csv"));
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Received response with status: 200 OK"));

  // An explicit empty type goes out as an empty Content-Type; without one the
  // name's extension decides; a leading "/" stays in the path.
  fake_backend().reset();
  ASSERT_TRUE(upload_object("a", "x", std::string(), std::nullopt));
  ASSERT_TRUE(upload_object("/b", "%PDF", std::nullopt, std::string("R.PDF")));
  auto requests = fake_backend().requests();
  EXPECT_EQ(header(requests[0], "Content-Type"), "");
  EXPECT_EQ(requests[1]["target"], "/v1/storage//b");
  EXPECT_EQ(header(requests[1], "Content-Type"), "application/pdf");
}

// Every refusal here happens before sending, which the zero request count after the loop confirms
// for all of them.
TEST(UploadObject, RefusesBadPathsAndTypesBeforeSending) {
  use_fake_backend(fake_backend().url());
  auto& sink = log::capture();
  auto empty = upload_object("", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Missing or invalid parameter: Object path cannot be empty");
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Empty object path provided"));

  // These are ".." and "." segments (also percent-encoded, in either letter case) and control
  // bytes such as newline and DEL. The error message echoes the raw path.
  for (std::string path : {"a/../b", "..", "a/./b", "a/%2E%2e/b", "a/.%2E", "a\x01b", "a\nb", "a\x7f"}) {
    SCOPED_TRACE(path);
    auto bad = upload_object(path, "x", std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ApiError::Kind::InvalidParameter);
    EXPECT_EQ(bad.error().message(), "Invalid object path: " + path);
  }
  // A newline inside the type would start a second header line, so the whole value is refused.
  auto type = upload_object("a", "x", std::string("text/plain\nX-Evil: 1"), std::nullopt);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().display(), "Invalid content type header value");
  EXPECT_EQ(fake_backend().requests().size(), 0u);

  // Characters a path cannot carry are percent-encoded; dots inside names stay.
  ASSERT_TRUE(upload_object("a b\"#<>?`{}é/..x/v1.2", "x", std::nullopt, std::nullopt));
  // Space, quote, #, <, >, ?, backtick and braces are escaped, and é becomes its UTF-8 bytes C3
  // A9. "..x" and "v1.2" are not dot segments, so they pass unchanged.
  EXPECT_EQ(fake_backend().requests().at(0)["target"],
            "/v1/storage/a%20b%22%23%3C%3E%3F%60%7B%7D%C3%A9/..x/v1.2");
}

// With the threshold at 1024, a 1024-byte body goes plain and a 1025-byte body goes gzip, so the
// threshold is exclusive. body_text equals the data in both cases, so the fake server records the
// body after decoding.
TEST(UploadObject, CompressesAboveTheThresholdOnly) {
  use_fake_backend(fake_backend().url());
  for (std::size_t length : {1024u, 1025u}) {
    SCOPED_TRACE(length);
    fake_backend().reset();
    const std::string data(length, 'd');
    ASSERT_TRUE(upload_object("obj", data, std::string("text/plain"), std::nullopt));
    auto request = fake_backend().requests().at(0);
    EXPECT_EQ(request["body_text"], data);
    EXPECT_EQ(header(request, "Content-Encoding"), length == 1024 ? "<none>" : "gzip");
  }
}

TEST(UploadObject, TreatsStatusesAsStorageReplies) {
  use_fake_backend(fake_backend().url());
  // Scripted replies answer successive /v1/storage requests in order, pairing each upload below
  // with one status.
  fake_backend().script("/v1/storage", json::array({
                                           {{"status", 201}, {"body", R"({"id": "o1"})"}},
                                           {{"status", 204}, {"body", ""}},
                                           {{"status", 401}, {"body", "expired"}},
                                           {{"status", 500}, {"body", "bad encoding"}},
                                       }));
  auto& sink = log::capture();
  auto created = upload_object("o", "x", std::nullopt, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["id"], "o1");
  // 204 is a 2xx status, yet with its empty reply the upload still fails as a RequestError.
  auto no_content = upload_object("o", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().kind(), ApiError::Kind::RequestError);
  auto unauthorised = upload_object("o", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(unauthorised);
  EXPECT_EQ(unauthorised.error().display(), "Server returned error 401: expired");
  auto failed = upload_object("o", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Server error for storage object o (status 500 Internal Server Error): "
                                           "bad encoding"));
  // Across the four replies exactly one warning is logged.
  EXPECT_EQ(sink.messages(kApiLogTarget, log::Level::Warn).size(), 1u);
  EXPECT_EQ(fake_backend().requests().size(), 4u);  // one request each, no retries

  // A refused connection is one attempt and a request error.
  use_fake_backend(fake_backend().refused_url());
  // refused_url gives an address where the connection is refused; the client makes one attempt
  // there even though use_fake_backend allows three retries.
  auto refused = upload_object("o", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ApiError::Kind::RequestError);
}

// A record that does not parse as JSON is refused without a request. A parsed record is
// re-serialised compactly, so {"event": 1} goes out as {"event":1}.
TEST(QueuePosts, ParseTheRecordAndPostToTheirQueue) {
  use_fake_backend(fake_backend().url());
  auto bad = post_to_s3_event_queue("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("JSON serialization error: "));
  EXPECT_EQ(fake_backend().requests().size(), 0u);

  auto s3 = post_to_s3_event_queue(R"({"event": 1})");
  ASSERT_TRUE(s3);
  // The reply's message id sits under a "response" key.
  EXPECT_EQ((*s3)["response"]["MessageId"], "fake-message-id");
  ASSERT_TRUE(post_to_api_event_queue(R"({"event": 2})"));
  auto requests = fake_backend().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["target"], "/v1/queue/S3eventQueue");
  EXPECT_EQ(requests[0]["body_text"], R"({"event":1})");
  EXPECT_EQ(requests[1]["target"], "/v1/queue/APIshdwQueue");
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
