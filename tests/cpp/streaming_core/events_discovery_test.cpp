/*
 * Tests API discovery. build_api_name joins the host with the leading path segments, stopping
 * before the first segment that contains '%'. generate_api_id gives "API-" followed by the
 * unsigned decimal xxHash64 of the name, hashed with kApiNameSeed. build_api_map_document
 * assembles the map record from an ApiDiscoveryInput, and compact_text prints it with keys in
 * sorted order.
 */
#include <gtest/gtest.h>

#include <xxhash.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/events/api_discovery.hpp"
#include "streaming_core/events/json_text.hpp"

namespace dodidod::streaming_core::events {
namespace {

using nlohmann::json;

TEST(ApiNames, HostAndLeadingPathSegments) {
  // Segments are kept up to the first one that contains '%', so "/a/b%20c/d" gives "h/a". A '?'
  // part stays in its segment unless it holds a '%'. A trailing slash is dropped, but empty inner
  // segments are kept ("/shop//x"). The host is used verbatim, so "h/" plus "/a" gives "h//a".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"svc:8080", "/shop/users/", "svc:8080/shop/users"},
      {"svc:8080", "/shop/users/%7Bid%7D/orders", "svc:8080/shop/users"},
      {"svc:8080", "/", "svc:8080"},
      {"svc:8080", "", "svc:8080"},
      {"svc:8080", "/shop//x", "svc:8080/shop//x"},
      {"h", "%2F", "h"},
      {"h", "/%2F/a", "h"},
      {"h", "/a/b%20c/d", "h/a"},
      {"h", "/a/b?q=%20", "h/a"},
      {"h", "/a/b?q=1", "h/a/b?q=1"},
      {"h/", "/a", "h//a"},
      {"", "///", ""},
  };
  // Each case prints host and path on failure.
  for (const auto& [host, path, name] : cases) EXPECT_EQ(build_api_name(host, path), name) << host << path;
  EXPECT_EQ(api_path_segments("/shop/users/%7Bid%7D"), (std::vector<std::string>{"shop", "users"}));
  // Leading and trailing empty segments are removed, but an inner empty one survives: "//a//b//"
  // gives a, "", b.
  EXPECT_EQ(api_path_segments("//a//b//"), (std::vector<std::string>{"a", "", "b"}));
}

// The seed is checked as a decimal constant and then, in hex, against the library's XXH64. The
// library check covers the empty input and 200 random buffers of lengths 0 to 299 from a
// fixed-seed generator.
TEST(ApiIds, HashIsXxh64WithTheApiNameSeed) {
  EXPECT_EQ(kApiNameSeed, 10501421452353608521ULL);
  EXPECT_EQ(xxhash64(""), XXH64(nullptr, 0, 10501421452353608521ULL));
  std::mt19937_64 random(17);
  for (int i = 0; i < 200; ++i) {
    std::string data(random() % 300, '\0');
    for (char& c : data) c = static_cast<char>(random());
    EXPECT_EQ(xxhash64(data), XXH64(data.data(), data.size(), 0x91BC8B2C08341B49ULL));
  }
}

// Hashes above 2^63 would print a minus sign if read as signed. Finding no '-' after the "API-"
// prefix (search from index 4) shows the id uses the unsigned value. The loop stops once three
// such names are seen or 64 names are tried.
TEST(ApiIds, IdIsTheUnsignedDecimalHash) {
  // Find names whose hash has the top bit set: their id must show no sign.
  int seen_high = 0;
  for (int i = 0; i < 64 && seen_high < 3; ++i) {
    const std::string name = "svc/" + std::to_string(i);
    const std::uint64_t hash = xxhash64(name);
    EXPECT_EQ(generate_api_id(name), "API-" + std::to_string(hash));
    if (hash > (1ULL << 63)) {
      ++seen_high;
      EXPECT_EQ(generate_api_id(name).find('-', 4), std::string::npos);
    }
  }
  EXPECT_EQ(seen_high, 3);
}

// The trailing slash is dropped and all eleven segments become api.path.N members. Because keys
// are sorted as strings, "api.path.10" comes before "api.path.2". Method and source are wrapped in
// one-element arrays, and R.TIME and api.time.last_called both carry the input time.
TEST(ApiMapDocument, ElevenSegmentsGoldenText) {
  const ApiDiscoveryInput input{"svc:8080", "/p0/p1/p2/p3/p4/p5/p6/p7/p8/p9/p10/", "GET", "https", "proxy",
                                "2025-01-31T08:05:09Z"};
  const std::string name = "svc:8080/p0/p1/p2/p3/p4/p5/p6/p7/p8/p9/p10";
  const std::string id = generate_api_id(name);
  EXPECT_EQ(compact_text(build_api_map_document(input, "VYR.dodidod/0.1.0 (x86_64; node-1)")),
            R"({"R.ID":")" + id + R"(","R.TIME":"2025-01-31T08:05:09Z",)"
            R"x("RecordModifiedBy":"VYR.dodidod/0.1.0 (x86_64; node-1)","api.host.name":"svc:8080",)x"
            R"("api.id":")" + id + R"(","api.name":")" + name + R"(","api.path.0":"p0","api.path.1":"p1",)"
            R"("api.path.10":"p10","api.path.2":"p2","api.path.3":"p3","api.path.4":"p4","api.path.5":"p5",)"
            R"("api.path.6":"p6","api.path.7":"p7","api.path.8":"p8","api.path.9":"p9","api.scheme":"https",)"
            R"("api.time.last_called":"2025-01-31T08:05:09Z","event.method.name":["GET"],)"
            R"("event.source.name":["proxy"]})");
}

TEST(ApiMapDocument, EmptyArgumentsLeaveTheirMembersOut) {
  // Empty method, scheme and source leave api.scheme, event.method.name and event.source.name out
  // entirely. The name stops before the %7B segment, so the id hashes "h/shop/users".
  const json document = build_api_map_document({"h", "/shop/users/%7Bid%7D", "", "", "", "t"}, "ua");
  EXPECT_EQ(compact_text(document),
            R"({"R.ID":")" + generate_api_id("h/shop/users") + R"(","R.TIME":"t","RecordModifiedBy":"ua",)"
            R"("api.host.name":"h","api.id":")" + generate_api_id("h/shop/users") +
                R"(","api.name":"h/shop/users","api.path.0":"shop","api.path.1":"users","api.time.last_called":"t"})");
}

}  // namespace
}  // namespace dodidod::streaming_core::events
