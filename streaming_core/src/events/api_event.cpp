/*
 * Builds the two event documents posted for API traffic: one for an HTTP request/response exchange
 * and one for a single WebSocket message. Both get host values from the environment (host name
 * first, then local address) and read optional members from the caller's metadata, with fallbacks.
 * Both nest the request and response under "C.REQ" and "C.RSP", beside flat "R.*", "api.*",
 * "event.*" and "user.*" members. The exchange document reads the clock once for its time; the
 * WebSocket document uses the time the caller gives and fixes latency at zero.
 */
#include "streaming_core/events/api_event.hpp"

#include "builder_support.hpp"
#include "streaming_core/events/event_record.hpp"
#include "streaming_core/events/host_identity.hpp"
#include "streaming_core/events/time_text.hpp"

namespace dodidod::streaming_core::events {

namespace {

using nlohmann::json;
using detail::copy_member_or;

json local_address_value(const detail::HostValues& hosts) {
  // Null when the environment reported no local address.
  return hosts.local_address ? json(*hosts.local_address) : json(nullptr);
}

std::string api_route(const std::string& host, std::string_view api_path) {
  // The path goes through trim_leading_slashes, and one slash joins the result to the host; so
  // host "h" and a path trimmed to "v1/x" give "h/v1/x".
  return host + "/" + std::string(trim_leading_slashes(api_path));
}

}  // namespace

json build_api_event(const ExchangeInput& in, DocumentEnvironment& environment) {
  // One clock reading serves both "R.TIME" and "event.time", so the two always match.
  const std::string time = time_text(environment.now_utc_ns(), TimeFraction::Fewest);
  const detail::HostValues hosts = detail::host_values(in.api_host, in.from_host, environment);

  const auto& metadata = in.metadata;
  detail::ExchangeMetadata m = detail::read_exchange_metadata(metadata, hosts.fallback_origin);
  json request_cookies = copy_member_or(metadata, "request_cookies", json::object());
  json response_cookies = copy_member_or(metadata, "response_cookies", json::object());

  // Adds content-type and content-length only where the caller's headers lack those exact keys,
  // and does nothing when the metadata's headers are not an object. It runs before the headers are
  // moved into the request.
  detail::complete_headers(m.request_headers, in.request_content_type, in.request_input_bytes);
  json request = {
      {"base64", false},
      {"body", in.request_storage_path},
      {"cookies", std::move(request_cookies)},
      {"headers", std::move(m.request_headers)},
      {"host", hosts.host},
      {"method", m.method},
      {"obo.api.id", detail::obo_text(in.request_obo, &obo::OboResult::api_id)},
      {"obo.user.name", detail::obo_text(in.request_obo, &obo::OboResult::user_name)},
      {"path", in.api_path},
      {"query", m.query},
      {"sha256", in.request_digest},
  };
  detail::complete_headers(m.response_headers, in.response_content_type, in.response_input_bytes);
  json response = {
      {"base64", false},
      {"body", in.response_storage_path},
      {"code", m.status_code},
      {"cookies", std::move(response_cookies)},
      {"headers", std::move(m.response_headers)},
      {"obo.api.id", detail::obo_text(in.response_obo, &obo::OboResult::api_id)},
      {"obo.user.name", detail::obo_text(in.response_obo, &obo::OboResult::user_name)},
      {"sha256", in.response_digest},
  };

  // A non-finite latency becomes null, and the same value fills both "event.latency" and
  // "latency_ms".
  const json latency = detail::latency_value(m.latency_ms);
  return json{
      {"C.REQ", std::move(request)},
      {"C.RSP", std::move(response)},
      {"R.API", api_route(hosts.host, in.api_path)},
      {"R.ARGS", "{}"},
      {"R.ID", in.api_id},
      {"R.QUERY", m.query},
      {"R.TIME", time},
      {"R.VERSION", "DoDidod.auto.1.0"},
      {"api.host.ip", local_address_value(hosts)},
      {"api.host.name", hosts.host},
      {"api.path", in.api_path},
      {"event.latency", latency},
      {"event.time", time},
      {"latency_ms", latency},
      {"user.from.host.ip", m.client_address},
      {"user.from.host.name", m.client_name},
      {"user.name", m.user_name},
      {"user.session", m.session},
  };
}

json build_ws_event(const WsMessageInput& in, DocumentEnvironment& environment) {
  const detail::HostValues hosts = detail::host_values(in.api_host, in.from_host, environment);

  const auto& metadata = in.metadata;
  // The user name accepts any string, so an empty one stays empty. The origin fields fall back to
  // the host values' origin only when the member is absent or not a string.
  const std::string user_name = detail::string_member(metadata, "user_name").value_or("");
  const std::string from_ip = detail::string_member(metadata, "user_from_host_ip").value_or(hosts.fallback_origin);
  const std::string from_name =
      detail::string_member(metadata, "user_from_host_name").value_or(hosts.fallback_origin);
  const std::string connection_id = detail::string_member(metadata, "api.ws.connection.id").value_or("");
  // A missing, negative or non-integer sequence becomes 0.
  const std::uint64_t sequence = detail::non_negative_integer_member(metadata, "api.ws.msg.seq").value_or(0);
  json upgrade_headers = copy_member_or(metadata, "upgrade_headers", json::object());

  // obo_text would give null here, but an absent or empty OBO api id falls back to the event's own
  // api id instead.
  const json obo_api_id = in.obo && !in.obo->api_id.empty() ? json(in.obo->api_id) : json(in.api_id);
  const json obo_user_name = detail::obo_text(in.obo, &obo::OboResult::user_name);
  json request = {
      {"base64", false},
      {"body", ""},
      {"cookies", json::object()},
      {"host", hosts.host},
      {"method", "WEBSOCKET"},
      {"path", in.api_path},
  };
  json response = {
      {"base64", false},
      {"body", ""},
      {"code", 200},
      {"cookies", json::object()},
      {"headers", json::object()},
  };
  // Direction ">" puts the message on the request side. Any other text puts it on the response
  // side and leaves the request body empty.
  json& carrier = in.direction == ">" ? request : response;
  carrier["body"] = in.storage_path;
  carrier["obo.api.id"] = obo_api_id;
  carrier["obo.user.name"] = obo_user_name;
  carrier["sha256"] = in.digest;
  if (in.direction == ">") {
    // Only an outgoing message fills in the headers' content type and length and gets an empty
    // query; otherwise the request has no "query" member.
    detail::complete_headers(upgrade_headers, in.content_type, in.input_bytes);
    request["query"] = "";
  }
  // The upgrade headers always go on the request, whichever side carries the message; the response
  // headers stay an empty object.
  request["headers"] = std::move(upgrade_headers);

  return json{
      {"C.REQ", std::move(request)},
      {"C.RSP", std::move(response)},
      {"R.API", api_route(hosts.host, in.api_path)},
      {"R.ARGS", "{}"},
      {"R.ID", in.api_id},
      {"R.QUERY", ""},
      {"R.TIME", in.event_time},
      {"R.VERSION", "DoDidod.auto.ws.1.0"},
      {"api.host.ip", local_address_value(hosts)},
      {"api.host.name", hosts.host},
      {"api.path", in.api_path},
      {"api.ws.connection.id", connection_id},
      {"api.ws.msg.seq", sequence},
      {"data.bytes", in.input_bytes},
      {"event.direction", in.direction},
      {"event.latency", 0.0},
      {"event.time", in.event_time},
      {"latency_ms", 0.0},
      {"user.from.host.ip", from_ip},
      {"user.from.host.name", from_name},
      {"user.name", user_name},
      {"user.session", ""},
  };
}

}  // namespace dodidod::streaming_core::events
