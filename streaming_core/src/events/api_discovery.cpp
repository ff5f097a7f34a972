/*
 * Derives an API's name and id from its host and request path, and builds the map document that
 * records the API. The path is cut into segments, stopping at the first one that is
 * percent-encoded. The name joins the host with those segments, and the id is "API-" followed by a
 * seeded 64-bit hash of the name in decimal. The document holds the id, both timestamps, the host
 * and name, an optional scheme, method and source, and one "api.path.N" member per segment.
 */
#include "streaming_core/events/api_discovery.hpp"

#include <xxhash.h>

#include <fmt/format.h>

namespace dodidod::streaming_core::events {

using nlohmann::json;

std::uint64_t xxhash64(std::string_view data) { return XXH64(data.data(), data.size(), kApiNameSeed); }

std::string generate_api_id(std::string_view api_name) { return fmt::format("API-{}", xxhash64(api_name)); }

std::vector<std::string> api_path_segments(std::string_view path) {
  // Leading and trailing slashes are ignored; an empty path, or one made only of slashes, has no
  // segments.
  const std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return {};
  const std::string_view rest = path.substr(start, path.find_last_not_of('/') - start + 1);
  std::vector<std::string> segments;
  std::size_t from = 0;
  while (true) {
    const std::size_t cut = rest.find('/', from);
    const std::string_view piece = rest.substr(from, cut == std::string_view::npos ? rest.npos : cut - from);
    // A segment holding '%' and every segment after it are dropped, so "/v1/users/%7B/x" gives
    // ["v1", "users"]. Empty pieces between doubled slashes are kept.
    if (piece.find('%') != std::string_view::npos) break;
    segments.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return segments;
}

std::string build_api_name(std::string_view host, std::string_view path) {
  std::string name(host);
  const auto segments = api_path_segments(path);
  // With host "h" and path "/v1/x/" the name is "h/v1/x"; with no segments the name is the host
  // alone.
  if (!segments.empty()) name += "/" + fmt::format("{}", fmt::join(segments, "/"));
  return name;
}

json build_api_map_document(const ApiDiscoveryInput& in, std::string_view record_modified_by) {
  const std::string api_name = build_api_name(in.api_host, in.api_path);
  const std::string api_id = generate_api_id(api_name);
  json document = {
      {"R.ID", api_id},
      {"R.TIME", in.timestamp},
      {"RecordModifiedBy", record_modified_by},
      {"api.host.name", in.api_host},
      {"api.id", api_id},
      {"api.name", api_name},
      {"api.time.last_called", in.timestamp},
  };
  if (!in.scheme.empty()) document["api.scheme"] = in.scheme;
  // Method and source are one-element arrays, and each is left out when empty.
  if (!in.method.empty()) document["event.method.name"] = json::array({in.method});
  if (!in.source_name.empty()) document["event.source.name"] = json::array({in.source_name});
  const auto segments = api_path_segments(in.api_path);
  // The segments are recomputed from the same path, so the indices match those joined into the
  // name.
  for (std::size_t i = 0; i < segments.size(); ++i) document[fmt::format("api.path.{}", i)] = segments[i];
  return document;
}

}  // namespace dodidod::streaming_core::events
