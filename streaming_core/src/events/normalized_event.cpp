/*
 * Turns one captured HTTP exchange or one WebSocket message into EventRecordInput values, and then
 * into trimmed JSON records. For an exchange, host values and exchange metadata are read first.
 * The start time comes from the environment clock, and the end time is that start plus the
 * metadata latency. One shared lambda fills the fields common to every record, and a second adds
 * the per-direction body details. Request and response records therefore differ only in suffix,
 * direction, time, digest, size, type and body path. build_normalized_record is the last step and
 * drops empty fields from the built JSON.
 */
#include "streaming_core/events/normalized_event.hpp"

#include <charconv>
#include <cmath>

#include "builder_support.hpp"
#include "streaming_core/events/host_identity.hpp"
#include "streaming_core/events/time_text.hpp"

namespace dodidod::streaming_core::events {

namespace {

using nlohmann::json;
using detail::copy_member_or;

// Whole microseconds toward zero; NaN counts as 0, and a value no 64-bit
// count holds as out of range.
std::optional<std::int64_t> latency_microseconds(double latency_ms) {
  // NaN is caught here so it yields 0; without this check it would fail the range test below and
  // come back as nullopt.
  if (std::isnan(latency_ms)) return 0;
  const double micros = std::trunc(latency_ms * 1000.0);
  // The bounds sit just inside the int64 range (about ±9.22e18), so the cast below cannot
  // overflow, and infinities also fail this test. Example: 1.2345 ms becomes 1234.5 and truncates
  // to 1234 µs, while -0.5 ms gives -500.
  if (!(micros > -9.2e18 && micros < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(micros);
}

// Takes the string member selected by the member pointer from the first result when that result is
// present and the string is non-empty, else from the second. If both are empty or absent the
// result is nullopt, so an empty value never replaces a filled one.
std::optional<std::string> obo_choice(const std::optional<obo::OboResult>& first,
                                      const std::optional<obo::OboResult>& second,
                                      std::string obo::OboResult::*field) {
  if (first && !((*first).*field).empty()) return (*first).*field;
  if (second && !((*second).*field).empty()) return (*second).*field;
  return std::nullopt;
}

}  // namespace

// Accepts only one optional leading plus followed by ASCII digits. So "+42" gives 42, while "",
// "+", "++1", " 42", "-1" and "4.2" all give nullopt.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports result_out_of_range for a digit run above the 64-bit maximum, and that also
  // becomes nullopt rather than a clamped value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string scheme_of_origin(std::string_view origin) {
  const std::size_t cut = origin.find("://");
  return std::string(cut == std::string_view::npos ? origin : origin.substr(0, cut));
}

std::vector<EventRecordInput> normalized_event_record_inputs(const ExchangeInput& in,
                                                             DocumentEnvironment& environment) {
  const detail::HostValues hosts = detail::host_values(in.api_host, in.from_host, environment);
  const detail::ExchangeMetadata m = detail::read_exchange_metadata(in.metadata, hosts.fallback_origin);
  const json& request_headers = m.request_headers;
  const json& response_headers = m.response_headers;

  // Missing headers become empty strings. Origin stays optional so that an absent header yields an
  // empty scheme.
  const std::string user_agent = json_value_to_string(request_headers, "User-Agent").value_or("");
  const std::string server = json_value_to_string(response_headers, "Server").value_or("");
  const auto origin = json_value_to_string(request_headers, "Origin");
  const std::string scheme = origin ? scheme_of_origin(*origin) : std::string();

  // The clock is read once, so every record from this exchange shares the same start and end
  // texts.
  const std::int64_t start_ns = environment.now_utc_ns();
  const std::string start_text = time_text(start_ns, TimeFraction::Microseconds);
  // An end time no text can show is written as the start time.
  std::string end_text = start_text;
  // Example: a latency of 250.4 ms gives 250400 µs, and the end text then shows a time 250400 µs
  // after the start.
  if (const auto micros = latency_microseconds(m.latency_ms))
    if (const auto end = add_microseconds(start_ns, *micros))
      end_text = *time_text(*end, TimeFraction::Microseconds);

  // Request OBO values take precedence; the response result only fills fields the request lacked
  // or left empty.
  const auto obo_user = obo_choice(in.request_obo, in.response_obo, &obo::OboResult::user_name);
  const auto obo_api_id = obo_choice(in.request_obo, in.response_obo, &obo::OboResult::api_id);

  // Captures locals by reference, so it is only valid within this call. The suffix is appended to
  // api_id so each record gets a distinct id.
  auto record = [&](std::string_view suffix) {
    EventRecordInput r;
    r.id = in.api_id + std::string(suffix);
    r.api_id = in.api_id;
    r.time_min = start_text;
    r.time_max = end_text;
    r.method = m.method;
    r.status_code = m.status_code;
    r.latency_ms = m.latency_ms;
    r.request_headers = request_headers;
    r.response_headers = response_headers;
    r.host = hosts.host;
    r.host_ip = hosts.local_address;
    r.path = in.api_path;
    r.query = m.query;
    r.obo_user_name = obo_user;
    r.obo_api_id = obo_api_id;
    r.user_name = m.user_name;
    r.user_from_host_ip = m.client_address;
    r.user_from_host_name = m.client_name;
    r.user_agent = user_agent;
    r.user_session = m.session;
    r.host_type = server;
    r.scheme = scheme;
    r.metadata = in.metadata;
    return r;
  };
  auto side = [&](std::string_view suffix, std::string_view direction, const std::string& event_time,
                  const std::string& digest, const json& headers, std::uint64_t input_bytes,
                  const std::string& content_type, const std::string& storage_path) {
    EventRecordInput r = record(suffix);
    r.event_time = event_time;
    r.direction = direction;
    r.sha256 = digest;
    const auto length = json_value_to_string(headers, "Content-Length");
    // A Content-Length that is absent or not a plain digit count falls back to the byte count
    // supplied with the input. A header value of "0" is kept as 0. Content-Type likewise falls
    // back to the input's content type.
    r.bytes = (length ? parse_content_length(*length) : std::nullopt).value_or(input_bytes);
    r.mime_type = json_value_to_string(headers, "Content-Type").value_or(content_type);
    r.body = storage_path;
    return r;
  };

  std::vector<EventRecordInput> records;
  // A non-empty digest marks a captured body. The request record uses suffix -P, direction > and
  // the start time; the response record uses -G, direction < and the end time.
  if (!in.request_digest.empty())
    records.push_back(side("-P", ">", start_text, in.request_digest, request_headers, in.request_input_bytes,
                           in.request_content_type, in.request_storage_path));
  if (!in.response_digest.empty())
    records.push_back(side("-G", "<", end_text, in.response_digest, response_headers, in.response_input_bytes,
                           in.response_content_type, in.response_storage_path));
  // With neither body present, a single -N record carrying only the shared fields is emitted, so
  // the result always holds one or two records.
  if (records.empty()) {
    EventRecordInput neutral = record("-N");
    neutral.event_time = start_text;
    neutral.direction = ">";
    records.push_back(std::move(neutral));
  }
  return records;
}

// Builds exactly one record per message. Its id is api_id with no suffix, all three time fields
// reuse the message's event time, and method, status and latency are fixed at WEBSOCKET, 200 and
// 0.
EventRecordInput normalized_ws_record_input(const WsMessageInput& in, DocumentEnvironment& environment) {
  const detail::HostValues hosts = detail::host_values(in.api_host, in.from_host, environment);
  const std::string& fallback_origin = hosts.fallback_origin;

  const auto& metadata = in.metadata;
  EventRecordInput r;
  r.id = in.api_id;
  r.api_id = in.api_id;
  r.event_time = in.event_time;
  r.time_min = in.event_time;
  r.time_max = in.event_time;
  r.direction = in.direction;
  r.method = "WEBSOCKET";
  r.status_code = 200;
  r.latency_ms = 0.0;
  r.sha256 = in.digest;
  r.bytes = in.input_bytes;
  r.mime_type = in.content_type;
  r.body = in.storage_path;
  // Client identity comes from metadata; a missing client address or name falls back to the host
  // fallback origin, and missing headers default to empty objects.
  r.user_name = detail::string_member(metadata, "user_name").value_or("");
  r.user_from_host_ip = detail::string_member(metadata, "user_from_host_ip").value_or(fallback_origin);
  r.user_from_host_name = detail::string_member(metadata, "user_from_host_name").value_or(fallback_origin);
  r.request_headers = copy_member_or(metadata, "upgrade_headers", json::object());
  r.response_headers = copy_member_or(metadata, "rsp_headers", json::object());
  r.host = hosts.host;
  r.host_ip = hosts.local_address;
  r.path = in.api_path;
  if (in.obo) {
    r.obo_user_name = in.obo->user_name;
    r.obo_api_id = in.obo->api_id;
  }
  // This runs after request_headers is set because the user agent is read from the copied upgrade
  // headers.
  r.user_agent = json_value_to_string(r.request_headers, "User-Agent").value_or("");
  r.metadata = metadata;
  return r;
}

// Fields left empty by build_event_record are dropped from the returned JSON.
json build_normalized_record(const EventRecordInput& input) {
  json record = build_event_record(input);
  remove_empty_fields(record);
  return record;
}

}  // namespace dodidod::streaming_core::events
