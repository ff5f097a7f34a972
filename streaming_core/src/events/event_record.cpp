/*
 * Builds the flat JSON event record that describes one observed API exchange from an
 * EventRecordInput. Fixed members are written under dotted names, and the request and response
 * headers are copied with credential-bearing names dropped. Optional members are added only when
 * they are present and non-empty. Last, a fixed list of metadata keys is copied across, each only
 * when its value passes a type test for that key. Header names are compared after full Unicode
 * lower-casing from host_identity.
 */
#include "streaming_core/events/event_record.hpp"

#include <array>

#include "builder_support.hpp"
#include "streaming_core/events/host_identity.hpp"

namespace dodidod::streaming_core::events {

namespace {

using nlohmann::json;

// Compared against names that are already lower-cased, so every entry must itself be lower-case or
// it can never match.
constexpr std::array<std::string_view, 6> kSensitiveHeaders = {
    "cookie", "x-api-key", "set-cookie", "x-csrf-token", "authorization", "proxy-authorization"};

// Rejects only null and "": false, 0, [] and {} all pass.
bool not_null_or_empty_string(const json& value) {
  return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// Absent keys and values that fail their test are skipped, so the record gains only members that
// pass.
void copy_metadata_members(const json& metadata, json& record) {
  auto copy_if = [&](std::string_view key, auto&& test) {
    const auto found = metadata.find(key);
    if (found != metadata.end() && test(*found)) record[std::string(key)] = *found;
  };
  copy_if("api.ws.connection.id", [](const json& v) { return v.is_string(); });
  // A negative or fractional sequence number is not copied.
  copy_if("api.ws.msg.seq", detail::is_non_negative_integer);
  for (std::string_view key : {"app.thread_id", "app.agent_id", "app.task_id", "app.correlation_id",
                               "app.exchange.status", "app.exchange.msg_type"})
    copy_if(key, not_null_or_empty_string);
  for (std::string_view key : {"audit.otel_trace_id", "audit.otel_span_id", "audit.otel_parent_trace_id",
                               "audit.redaction_policy", "audit.api_map_host"})
    copy_if(key, [](const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); });
  // These flags are copied whatever their value, null included.
  for (std::string_view key : {"audit.api_map_matched", "audit.was_redacted"})
    copy_if(key, [](const json&) { return true; });
  for (std::string_view key : {"audit.edge_ids", "audit.redacted_edge_ids"})
    copy_if(key, [](const json& v) { return v.is_array(); });
}

}  // namespace

// The comparison is exact after lower-casing, so "Cookie" matches but " cookie" with a leading
// blank does not.
bool is_sensitive_header(std::string_view name) {
  // Full lower-casing, not ASCII only: U+212A KELVIN SIGN becomes "k".
  const std::string lowered = unicode_lowercase(name);
  for (const auto sensitive : kSensitiveHeaders)
    if (lowered == sensitive) return true;
  return false;
}

json filter_headers(const json& headers) {
  json out = json::object();
  // A null or array input still yields {}, so "req" and "rsp" always hold objects.
  if (!headers.is_object()) return out;
  for (auto it = headers.begin(); it != headers.end(); ++it)
    if (!is_sensitive_header(it.key())) out[it.key()] = *it;
  return out;
}

void remove_empty_fields(json& record) {
  if (!record.is_object()) return;
  // erase returns the next iterator, so the loop advances only when nothing was removed; only
  // top-level members are checked, and nested nulls stay.
  for (auto it = record.begin(); it != record.end();) {
    if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
      it = record.erase(it);
    } else {
      ++it;
    }
  }
}

// "h.example:8080" gives "8080" and "[::1]:443" gives "443". A bare "::1" has two colons and no
// brackets, so it gives nullopt because no port can be told apart. "h:" gives an empty port.
std::optional<std::string> host_port(std::string_view host) {
  if (host.starts_with('[')) {
    // Only a colon right after the closing bracket starts a port.
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':')
      return std::nullopt;
    // rfind takes the last colon, which is the one after the bracket when the port holds no colon.
    return std::string(host.substr(host.rfind(':') + 1));
  }
  const std::size_t first = host.find(':');
  if (first == std::string_view::npos || host.find(':', first + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(host.substr(first + 1));
}

// "///a/b" becomes "a/b"; "" and "///" become an empty view.
std::string_view trim_leading_slashes(std::string_view path) {
  const std::size_t start = path.find_first_not_of('/');
  return start == std::string_view::npos ? std::string_view() : path.substr(start);
}

json build_event_record(const EventRecordInput& in) {
  json record = json::object();
  // The id is written under both "R.ID" and "event.id", and the host fills both "api.host.name"
  // and "user.acceptor".
  record["R.ID"] = in.id;
  record["event.id"] = in.id;
  record["event.time"] = in.event_time;
  record["event.time_min"] = in.time_min;
  record["event.time_max"] = in.time_max;
  record["event.direction"] = in.direction;
  record["event.method.name"] = in.method;
  record["event.code"] = in.status_code;
  record["event.latency"] = detail::latency_value(in.latency_ms);
  record["event.source.name"] = "tazel:process_api:etl";
  record["event.source.version"] = "1.0";
  record["event.headers"] = json{{"req", filter_headers(in.request_headers)},
                                 {"rsp", filter_headers(in.response_headers)}};
  record["data.sha256"] = in.sha256;
  record["data.bytes"] = in.bytes;
  record["data.mime_type"] = in.mime_type;
  record["data.base64"] = false;
  record["data.body"] = in.body;
  record["api.host.name"] = in.host;
  record["api.name"] = in.method;
  record["api.path"] = trim_leading_slashes(in.path);
  record["api.id"] = in.api_id;
  record["user.name"] = in.user_name;
  record["user.acceptor"] = in.host;
  record["user.from.host.ip"] = in.user_from_host_ip;
  record["user.from.host.name"] = in.user_from_host_name;
  record["user.ua"] = in.user_agent;
  record["user.session"] = in.user_session;

  // Each of these members is left out, not written empty, when its input is missing or empty.
  if (in.host_ip) record["api.host.ip"] = *in.host_ip;
  if (auto port = host_port(in.host)) record["api.host.port"] = std::move(*port);
  if (!in.host_type.empty()) record["api.host.type"] = in.host_type;
  if (!in.scheme.empty()) record["api.scheme"] = in.scheme;
  if (!in.query.empty()) record["event.query"] = in.query;
  if (in.obo_user_name && !in.obo_user_name->empty()) record["obo.user.name"] = *in.obo_user_name;
  if (in.obo_api_id && !in.obo_api_id->empty()) record["obo.api.id"] = *in.obo_api_id;

  // Metadata that is not an object is ignored.
  if (in.metadata && in.metadata->is_object()) copy_metadata_members(*in.metadata, record);
  return record;
}

}  // namespace dodidod::streaming_core::events
