/*
 * Derives bucket and object paths for an uploaded object, validates them, and builds a fixed-shape
 * object-scan event document. derive_object_paths assembles the raw path texts plus a masked copy
 * used only for display, and rejects control bytes and dot segments. stamp_object_event draws the
 * random id, clock times and region from the environment. object_event_document turns an
 * ObjectEventInput and that stamp into JSON, and build_object_event chains the two. The document
 * can therefore also be built from a given stamp without touching the environment.
 */
#include "streaming_core/events/object_event.hpp"

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/url_secrets.hpp"
#include "streaming_core/events/time_text.hpp"

namespace dodidod::streaming_core::events {

namespace {

using nlohmann::json;

constexpr std::string_view kEventSource = "tazel:vyr_genai_lib:object";
constexpr std::string_view kEventVersion = "0.2.0";
constexpr std::string_view kEventName = "PutObject";
constexpr std::string_view kEventType = "ObjectScan";
constexpr std::string_view kUserAgent = "tazel:vyr_genai_lib:object-0.2.0";
constexpr std::string_view kIdentityType = "vyr.svcId";
constexpr std::string_view kDefaultRegion = "us-west-2";

// Strips every leading and trailing slash but keeps inner ones, e.g. "//a/b/" gives "a/b". An
// empty or all-slash text gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  const std::size_t start = text.find_first_not_of('/');
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of('/') - start + 1);
}

// Flags any C0 control byte or DEL, and any slash-separated segment equal to "." or "..". Empty
// segments, as in "a//b", are allowed.
bool is_unsafe_path_part(std::string_view part) {
  for (const char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  std::size_t start = 0;
  // Using <= lets the loop check the final segment after the last slash, including an empty one.
  // The loop ends once start passes the size, right after the segment that reaches the end.
  while (start <= part.size()) {
    std::size_t end = part.find('/', start);
    if (end == std::string_view::npos) end = part.size();
    const std::string_view segment = part.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

namespace {

// The full path joins bucket, owner and name with slashes even when a piece is empty. For example,
// bucket "", owner "u" and name "f.txt" give "/u/f.txt", and storage_path then drops the leading
// slashes to "u/f.txt". object_name never includes the bucket.
ObjectTexts assemble(std::string_view owner, std::string_view output_path, std::string bucket,
                     std::string bucket_host) {
  ObjectTexts texts;
  texts.owner_part = trim_slashes(owner);
  texts.name_part = trim_slashes(output_path);
  texts.bucket_text = std::move(bucket);
  texts.bucket_host_text = std::move(bucket_host);
  texts.full_path = fmt::format("{}/{}/{}", texts.bucket_text, texts.owner_part, texts.name_part);
  const std::size_t start = texts.full_path.find_first_not_of('/');
  texts.storage_path = start == std::string::npos ? std::string() : texts.full_path.substr(start);
  texts.object_name = fmt::format("{}/{}", texts.owner_part, texts.name_part);
  return texts;
}

// Each piece masked as given, before its slashes are trimmed.
ObjectTexts shown_texts(std::string_view output_path, std::string_view owner, const std::optional<std::string>& bucket,
                        const std::optional<std::string>& bucket_host) {
  using base_utils::mask_path_secrets;
  return assemble(mask_path_secrets(owner), mask_path_secrets(output_path), mask_path_secrets(bucket.value_or("")),
                  base_utils::mask_host_secrets(bucket_host.value_or("")));
}

}  // namespace

std::expected<ObjectPaths, std::string> derive_object_paths(std::string_view output_path, std::string_view owner,
                                                            const std::optional<std::string>& bucket,
                                                            const std::optional<std::string>& bucket_host) {
  ObjectPaths paths;
  // Assigning through the ObjectTexts base fills only the inherited fields with the raw texts,
  // leaving shown to be set separately.
  static_cast<ObjectTexts&>(paths) = assemble(owner, output_path, bucket.value_or(""), bucket_host.value_or(""));
  paths.shown = shown_texts(output_path, owner, bucket, bucket_host);
  // Validation runs on the trimmed, unmasked pieces, and the bucket host is not checked. The error
  // message shows only the masked full path.
  if (is_unsafe_path_part(paths.owner_part) || is_unsafe_path_part(paths.name_part) ||
      is_unsafe_path_part(paths.bucket_text))
    return std::unexpected(fmt::format("Invalid object path: {}", base_utils::debug_str(paths.shown.full_path)));
  return paths;
}

// An explicit from_host wins even when empty. Otherwise the system host name is used if it is
// non-empty and valid UTF-8, then the local IP, then an empty string.
std::string object_host(const std::optional<std::string>& from_host, DocumentEnvironment& environment) {
  if (from_host) return *from_host;
  if (auto name = environment.system_host_name(); name && !name->empty() && base_utils::is_valid_utf8(*name))
    return *name;
  if (auto address = environment.local_ip()) return *address;
  return {};
}

// Forces the version nibble to 4 in byte 6 and the two variant bits to 10 in byte 8. It then
// writes lowercase hex with a dash before bytes 4, 6, 8 and 10; for 16 bytes that is the
// 36-character 8-4-4-4-12 form.
std::string uuid_v4_text(const RandomBytes& random) {
  RandomBytes bytes = random;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::expected<ObjectEventStamp, std::string> stamp_object_event(DocumentEnvironment& environment) {
  // A random-source failure stops the stamp before any clock is read, and its message is wrapped
  // into the returned error.
  const auto random = environment.secure_random();
  if (!random) return std::unexpected(fmt::format("Failed to generate event id: {}", random.error()));
  ObjectEventStamp stamp;
  stamp.event_id = uuid_v4_text(*random);
  // The clock is read twice, so eventTime and event.time can differ by the time between the two
  // calls.
  stamp.event_time = time_text(environment.now_utc_ns(), TimeFraction::Fewest);
  stamp.time_text = time_text(environment.now_utc_ns(), TimeFraction::Fewest);
  stamp.region = environment.env("AWS_DEFAULT_REGION").value_or(std::string(kDefaultRegion));
  return stamp;
}

std::expected<json, std::string> build_object_event(const ObjectEventInput& in, DocumentEnvironment& environment) {
  auto stamp = stamp_object_event(environment);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  return object_event_document(in, *stamp);
}

json object_event_document(const ObjectEventInput& in, const ObjectEventStamp& stamp) {
  const std::string& event_id = stamp.event_id;
  // A default nlohmann object keeps its keys sorted by name, so the insertion order below does not
  // set the serialized order.
  json event = json::object();
  event["eventTime"] = stamp.event_time;
  event["event.time"] = stamp.time_text;
  // Every value other than the input texts, the byte count and the stamp is a constant, so the
  // same input and stamp always give equal documents. Many facts appear twice, under a dotted key
  // and a camel-case key, and the owner part serves as the user name.
  event["additionalEventData"] = json{{"bytesTransferredIn", in.byte_count}};
  event["api.host.name"] = in.bucket_host_text;
  event["api.name"] = kEventName;
  event["api.path"] = in.full_path;
  event["awsRegion"] = stamp.region;
  event["bucket.name"] = in.bucket_text;
  event["event.code"] = 200;
  event["event.direction"] = ">";
  event["event.id"] = event_id;
  event["event.latency"] = 1;
  event["event.method.name"] = kEventName;
  event["event.source.name"] = kEventSource;
  event["event.source.version"] = kEventVersion;
  event["event.type"] = kEventType;
  event["eventID"] = event_id;
  event["eventName"] = kEventName;
  event["eventSource"] = kEventSource;
  event["eventType"] = kEventType;
  event["eventVersion"] = kEventVersion;
  event["latency_ms"] = 2;
  event["object.bytes"] = in.byte_count;
  event["object.id"] = in.full_path;
  event["object.mime_type"] = in.mime_text;
  event["object.name"] = in.object_name;
  event["requestParameters"] =
      json{{"Host", in.bucket_host_text}, {"bucketName", in.bucket_text}, {"key", in.object_name}};
  event["sourceIPAddress"] = in.host;
  event["user.from.host.ip"] = in.host;
  event["user.name"] = in.owner_part;
  event["user.type"] = kIdentityType;
  event["user.ua"] = kUserAgent;
  event["userAgent"] = kUserAgent;
  event["userIdentity"] = json{{"type", kIdentityType}, {"userName", in.owner_part}};
  return event;
}

}  // namespace dodidod::streaming_core::events
