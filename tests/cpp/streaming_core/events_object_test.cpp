/*
 * Tests the object-event helpers. derive_object_paths joins a bucket, an owner and an output path
 * into stored path texts plus masked copies for display, or refuses the path. object_host picks
 * the host text, and uuid_v4_text formats 16 random bytes as an id. build_object_event assembles
 * the PutObject document from an ObjectEventInput and a scripted environment that counts its
 * clock, random-source and variable reads.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "events_test_support.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/events/object_event.hpp"

namespace dodidod::streaming_core::events {
namespace {

using nlohmann::json;
using testing::scripted_environment;

// The owner and output path lose their slashes at both ends, while the bucket is used as given.
// full_path is the bucket (or nothing), "/", the owner, "/", then the path. storage_path drops the
// leading slashes of full_path, and object_name is the owner, "/", then the path.
TEST(ObjectPaths, DerivedPartsTrimOwnerAndNameButNotTheBucket) {
  struct Case {
    std::string output_path;
    std::string owner;
    std::optional<std::string> bucket;
    std::string full_path;
    std::string storage_path;
    std::string object_name;
  };
  // Take the bucket "b/": the joined "b/" + "/" + "alice" keeps the doubled slash. With owner and
  // path both "/", trimming leaves two empty pieces, which gives "//", an empty storage path and
  // "/".
  const Case cases[] = {
      {"docs/a.pdf", "/alice/", std::nullopt, "/alice/docs/a.pdf", "alice/docs/a.pdf", "alice/docs/a.pdf"},
      {"/docs/a.pdf/", "alice", std::nullopt, "/alice/docs/a.pdf", "alice/docs/a.pdf", "alice/docs/a.pdf"},
      {"docs/a.pdf", "alice", "b/", "b//alice/docs/a.pdf", "b//alice/docs/a.pdf", "alice/docs/a.pdf"},
      {"/", "/", std::nullopt, "//", "", "/"},
      {"a..b/c.d", "x", "bkt", "bkt/x/a..b/c.d", "bkt/x/a..b/c.d", "x/a..b/c.d"},
  };
  for (const auto& c : cases) {
    const auto paths = derive_object_paths(c.output_path, c.owner, c.bucket, "bh");
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->full_path, c.full_path);
    EXPECT_EQ(paths->storage_path, c.storage_path);
    EXPECT_EQ(paths->object_name, c.object_name);
    // bucket_text is the bucket or an empty string, and bucket_host_text is copied unchanged.
    EXPECT_EQ(paths->bucket_text, c.bucket.value_or(""));
    EXPECT_EQ(paths->bucket_host_text, "bh");
  }
}

// In the shown copies, "name:password@" before a host becomes "****@". Query values such as sig=S
// become sig=****. The bucket host is masked in shown.bucket_host_text, while the raw
// bucket_host_text keeps the credentials.
TEST(ObjectPaths, ShownTextsMaskEachPieceBeforeItsSlashesAreTrimmed) {
  struct Case {
    std::string output_path;
    std::string owner;
    std::optional<std::string> bucket;
    std::string full_path;     // as shown
    std::string storage_path;  // as shown
    std::string object_name;   // as shown
  };
  const Case cases[] = {
      {"//u:p@h.example/a.csv", "alice", std::nullopt, "/alice/****@h.example/a.csv", "alice/****@h.example/a.csv",
       "alice/****@h.example/a.csv"},
      {"a.csv", "//bob@h.example", "b", "b/****@h.example/a.csv", "b/****@h.example/a.csv", "****@h.example/a.csv"},
      {"x.csv?sig=S", "alice", "https://u:p@b.example", "https://****@b.example/alice/x.csv?sig=****",
       "https://****@b.example/alice/x.csv?sig=****", "alice/x.csv?sig=****"},
      // A piece that reads "name:password@host" without its slashes too.
      {"u:p@h.example/a.csv", "/", std::nullopt, "//****@h.example/a.csv", "****@h.example/a.csv",
       "/****@h.example/a.csv"},
      // User information without a password shows only when given as an authority.
      {"//u@h.example/a.csv", "alice", std::nullopt, "/alice/****@h.example/a.csv", "alice/****@h.example/a.csv",
       "alice/****@h.example/a.csv"},
      // A path with an "@" that was not given as an authority stays readable.
      {"alice@corp/a.csv", "alice", std::nullopt, "/alice/alice@corp/a.csv", "alice/alice@corp/a.csv",
       "alice/alice@corp/a.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output_path);
    // The bucket host is given with credentials so that every case also checks both the masked and
    // the raw host texts.
    const auto paths = derive_object_paths(c.output_path, c.owner, c.bucket, "u:p@bh");
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->shown.full_path, c.full_path);
    EXPECT_EQ(paths->shown.storage_path, c.storage_path);
    EXPECT_EQ(paths->shown.object_name, c.object_name);
    EXPECT_EQ(paths->shown.bucket_host_text, "****@bh");
    EXPECT_EQ(paths->bucket_host_text, "u:p@bh");
  }
}

TEST(ObjectPaths, DotSegmentsAndControlCharactersAreRefused) {
  struct Case {
    std::string output_path;
    std::string owner;
    std::optional<std::string> bucket;
    std::string error;
  };
  const Case cases[] = {
      {"../etc/passwd", "alice", std::nullopt, R"(Invalid object path: "/alice/../etc/passwd")"},
      {"docs/./a", "alice", std::nullopt, R"(Invalid object path: "/alice/docs/./a")"},
      {"a", "..", std::nullopt, R"(Invalid object path: "/../a")"},
      {"a", "alice", "b/..", R"(Invalid object path: "b/../alice/a")"},
      {"a", "alice", ".", R"(Invalid object path: "./alice/a")"},
      {"a\nb", "alice", std::nullopt, R"(Invalid object path: "/alice/a\nb")"},
      {"a", std::string("al\0ice", 6), std::nullopt, R"(Invalid object path: "/al\0ice/a")"},
      {"a\x7f", "alice", std::nullopt, R"(Invalid object path: "/alice/a\u{7f}")"},
  };
  for (const auto& c : cases) {
    // No bucket host is given, since a refusal happens before the host text would matter.
    const auto paths = derive_object_paths(c.output_path, c.owner, c.bucket, std::nullopt);
    ASSERT_FALSE(paths) << c.output_path;
    EXPECT_EQ(paths.error(), c.error);
  }
}

// A given host, even an empty one, is used without reading the machine name. Without one, the
// machine name is used unless it is the single byte 0xFF, in which case the address is used
// instead. With neither, the result is empty. The HOSTNAME variable is never read.
TEST(ObjectHost, FromHostThenSystemNameThenAddressThenEmpty) {
  auto environment = scripted_environment();
  environment.variables["HOSTNAME"] = "never-used";
  EXPECT_EQ(object_host(std::string(), environment), "");
  EXPECT_EQ(environment.host_name_reads, 0);
  EXPECT_EQ(object_host(std::nullopt, environment), "node-1");
  environment.host_name = std::string("\xff", 1);
  EXPECT_EQ(object_host(std::nullopt, environment), "10.0.0.5");
  environment.host_name = std::nullopt;
  environment.address = std::nullopt;
  EXPECT_EQ(object_host(std::nullopt, environment), "");
  EXPECT_TRUE(environment.env_reads.empty());
}

// Byte 6 keeps only its low nibble under a 4, and byte 8 keeps its low six bits under the bits 10.
// So all-0xFF bytes give "4fff" and "bfff", zeros give "4000" and "8000", and 0x66 becomes 0x46 in
// the counting case.
TEST(ObjectEvent, UuidCarriesVersionFourAndVariantTen) {
  RandomBytes zeros{};
  RandomBytes ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  const RandomBytes counting = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

ObjectEventInput object_input() {
  const auto paths = *derive_object_paths("docs/a.pdf", "/alice/", std::string("bkt"), std::string("store:9000"));
  return {paths.owner_part, paths.full_path, "10.1.1.1", paths.bucket_text, paths.object_name,
          "application/pdf", paths.bucket_host_text, 1234};
}

// The first clock reading is used, at whole seconds, for eventTime. The second, with nanoseconds,
// is used for event.time. event.id and eventID are both the UUID formed from the scripted random
// bytes. object.id is the full path, and the user agent is the source name, "-", then the version.
TEST(ObjectEvent, GoldenTextWithTwoClockReadings) {
  auto environment = scripted_environment();
  environment.clock_ns = {1'738'310'709'000'000'000, 1'738'310'709'123'456'789};
  environment.random = RandomBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const auto event = build_object_event(object_input(), environment);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(compact_text(*event),
            R"({"additionalEventData":{"bytesTransferredIn":1234},"api.host.name":"store:9000","api.name":"PutObject",)"
            R"("api.path":"bkt/alice/docs/a.pdf","awsRegion":"us-west-2","bucket.name":"bkt","event.code":200,)"
            R"("event.direction":">","event.id":"00112233-4455-4677-8899-aabbccddeeff","event.latency":1,)"
            R"("event.method.name":"PutObject","event.source.name":"tazel:vyr_genai_lib:object",)"
            R"("event.source.version":"0.2.0","event.time":"2025-01-31T08:05:09.123456789+00:00",)"
            R"("event.type":"ObjectScan","eventID":"00112233-4455-4677-8899-aabbccddeeff","eventName":"PutObject",)"
            R"("eventSource":"tazel:vyr_genai_lib:object","eventTime":"2025-01-31T08:05:09+00:00",)"
            R"("eventType":"ObjectScan","eventVersion":"0.2.0","latency_ms":2,"object.bytes":1234,)"
            R"("object.id":"bkt/alice/docs/a.pdf","object.mime_type":"application/pdf","object.name":"alice/docs/a.pdf",)"
            R"("requestParameters":{"Host":"store:9000","bucketName":"bkt","key":"alice/docs/a.pdf"},)"
            R"("sourceIPAddress":"10.1.1.1","user.from.host.ip":"10.1.1.1","user.name":"alice","user.type":"vyr.svcId",)"
            R"("user.ua":"tazel:vyr_genai_lib:object-0.2.0","userAgent":"tazel:vyr_genai_lib:object-0.2.0",)"
            R"("userIdentity":{"type":"vyr.svcId","userName":"alice"}})");
  // Exactly two clock reads, one random draw, and one variable lookup (the region) are needed for
  // a single event.
  EXPECT_EQ(environment.clock_reads, 2);
  EXPECT_EQ(environment.random_reads, 1);
  EXPECT_EQ(environment.env_reads, std::vector<std::string>{"AWS_DEFAULT_REGION"});
}

TEST(ObjectEvent, RegionFromTheEnvironmentEvenWhenEmpty) {
  // An empty AWS_DEFAULT_REGION is copied as an empty awsRegion rather than replaced.
  for (const std::string region : {"", "eu-central-1"}) {
    auto environment = scripted_environment();
    environment.variables["AWS_DEFAULT_REGION"] = region;
    EXPECT_EQ((*build_object_event(object_input(), environment))["awsRegion"], region);
  }
}

// The id is drawn before any timestamp. A failing random source returns its text behind "Failed to
// generate event id: " with the clock untouched.
TEST(ObjectEvent, AFailingRandomSourceFailsTheEventBeforeTheClockIsRead) {
  auto environment = scripted_environment();
  environment.random = std::unexpected(std::string("entropy exhausted"));
  const auto event = build_object_event(object_input(), environment);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error(), "Failed to generate event id: entropy exhausted");
  EXPECT_EQ(environment.clock_reads, 0);
}

}  // namespace
}  // namespace dodidod::streaming_core::events
