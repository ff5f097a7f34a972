#pragma once
// The object event: one stored object uploaded under a bucket, an owner and an
// output path, with the paths derived from them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming_core/events/document_environment.hpp"

namespace dodidod::streaming_core::events {

struct ObjectTexts {
  std::string owner_part;        // owner without leading and trailing "/"
  std::string name_part;         // output path without leading and trailing "/"
  std::string bucket_text;       // bucket unchanged, empty when absent
  std::string bucket_host_text;  // bucket host unchanged, empty when absent
  std::string full_path;         // "{bucket}/{owner}/{name}"
  std::string storage_path;      // the full path without its leading "/"
  std::string object_name;       // "{owner}/{name}"

  bool operator==(const ObjectTexts&) const = default;
};

struct ObjectPaths : ObjectTexts {
  // The same texts as log lines, error texts and dumps show them: each piece
  // is masked as the caller gave it, before its slashes are trimmed, so the
  // user information of a scheme-relative "//user:pw@h/a.csv" stays hidden.
  ObjectTexts shown;

  bool operator==(const ObjectPaths&) const = default;
};

// Refuses, with "Invalid object path: {}" and the full path (as shown) in
// debug notation, an owner part, name part or bucket holding a "." or ".."
// segment or a control character, so a caller's text cannot step out of its
// place in the store.
std::expected<ObjectPaths, std::string> derive_object_paths(std::string_view output_path, std::string_view owner,
                                                            const std::optional<std::string>& bucket,
                                                            const std::optional<std::string>& bucket_host);

// `from_host` when given (the empty text too); else the system's host name when
// valid UTF-8 and not empty (HOSTNAME is not consulted); else the local
// address; else the empty text.
std::string object_host(const std::optional<std::string>& from_host, DocumentEnvironment& environment);

// A version-4 UUID of the 16 bytes, lower-case 8-4-4-4-12.
std::string uuid_v4_text(const RandomBytes& bytes);

struct ObjectEventInput {
  std::string owner_part;
  std::string full_path;
  std::string host;
  std::string bucket_text;
  std::string object_name;
  std::string mime_text;
  std::string bucket_host_text;
  std::uint64_t byte_count = 0;
};

// What an object event takes from its surroundings.
struct ObjectEventStamp {
  std::string event_id;
  std::string event_time;  // "eventTime"
  std::string time_text;   // "event.time"
  std::string region;
};

// Reads the random source for the event id ("Failed to generate event id: {}"
// when it fails; never a fixed id), the clock twice ("eventTime" first, then
// "event.time") and AWS_DEFAULT_REGION.
std::expected<ObjectEventStamp, std::string> stamp_object_event(DocumentEnvironment& environment);
nlohmann::json object_event_document(const ObjectEventInput& input, const ObjectEventStamp& stamp);
// The two above in one.
std::expected<nlohmann::json, std::string> build_object_event(const ObjectEventInput& input,
                                                              DocumentEnvironment& environment);

}  // namespace dodidod::streaming_core::events
