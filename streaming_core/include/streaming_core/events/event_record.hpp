#pragma once
// The normalized event record: the flat document that describes one side of an
// exchange (a request, a response or a WebSocket message).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core::events {

struct EventRecordInput {
  std::string id;
  std::string api_id;
  std::string event_time;
  std::string time_min;
  std::string time_max;
  std::string direction;
  std::string method;
  std::uint64_t status_code = 0;
  double latency_ms = 0.0;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string mime_type;
  std::string body;
  nlohmann::json request_headers;
  nlohmann::json response_headers;
  std::string host;
  std::optional<std::string> host_ip;
  std::string path;
  std::string query;
  std::optional<std::string> obo_user_name;
  std::optional<std::string> obo_api_id;
  std::string user_name;
  std::string user_from_host_ip;
  std::string user_from_host_name;
  std::string user_agent;
  std::string user_session;
  std::string host_type;
  std::string scheme;
  std::optional<nlohmann::json> metadata;

  bool operator==(const EventRecordInput&) const = default;
};

nlohmann::json build_event_record(const EventRecordInput& input);

// A copy of a header object without its sensitive headers; an empty object for
// any other JSON value.
nlohmann::json filter_headers(const nlohmann::json& headers);

// cookie, x-api-key, set-cookie, x-csrf-token, authorization,
// proxy-authorization, compared after full lower-casing of the whole name.
bool is_sensitive_header(std::string_view name);

// Drops the top-level members whose value is null or the empty string.
void remove_empty_fields(nlohmann::json& record);

// The port of a host text, as text: "svc:8443" gives "8443", "svc:" an empty
// port, "[fe80::1]:9000" "9000", "[fe80::1]:" an empty port; "svc", "a:b:c"
// and "[fe80::1]" have none.
std::optional<std::string> host_port(std::string_view host);

// The path with every leading "/" removed.
std::string_view trim_leading_slashes(std::string_view path);

}  // namespace dodidod::streaming_core::events
