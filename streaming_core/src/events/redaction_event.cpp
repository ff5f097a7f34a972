/*
 * Builds the flat JSON record of one redaction event from the caller's input and its metadata
 * object. Each metadata member falls back to a fixed default, or to the input, when absent. The
 * machine's host name is read once and stands in for both the API host and the client origin when
 * those inputs are empty. The record's keys are fixed; only their values vary with the input.
 */
#include "streaming_core/events/redaction_event.hpp"

#include "builder_support.hpp"
#include "streaming_core/events/host_identity.hpp"
#include "streaming_core/events/time_text.hpp"

namespace dodidod::streaming_core::events {

using nlohmann::json;

json build_redaction_record(const RedactionEventInput& in, DocumentEnvironment& environment) {
  // Read once, so the host field and the two origin fields all carry the same name when they fall
  // back.
  const std::string host_name = get_hostname(environment);
  const std::string host = detail::non_empty_or(in.api_host, host_name);
  const std::string fallback_origin = detail::non_empty_or(in.from_host, host_name);

  const auto& metadata = in.metadata;
  // Status and latency fall back to 200 and 0 ms when the metadata yields no value for them.
  const std::uint64_t status_code = detail::non_negative_integer_member(metadata, "status_code").value_or(200);
  const double latency_ms = detail::number_member(metadata, "latency_ms").value_or(0.0);
  const std::string query = detail::string_member(metadata, "query").value_or("");
  const std::string user_name = detail::string_member(metadata, "user_name").value_or("");
  const std::string from_ip = detail::string_member(metadata, "user_from_host_ip").value_or(fallback_origin);
  const std::string from_name = detail::string_member(metadata, "user_from_host_name").value_or(fallback_origin);
  const std::string session = detail::string_member(metadata, "user_session").value_or("");
  json request_headers = detail::copy_member_or(metadata, "request_headers", json::object());
  json response_headers = detail::copy_member_or(metadata, "response_headers", json::object());
  // When the metadata yields a time text, it is used as is, unchecked, for all three event.time
  // fields in place of the clock reading.
  const auto given_time = detail::non_empty_string_member(metadata, "event.time");
  json edge_ids = detail::copy_member_or(metadata, "audit.edge_ids", json::array());
  json redacted_edge_ids = detail::copy_member_or(metadata, "audit.redacted_edge_ids", json::array());
  const json* was_redacted = detail::member(metadata, "audit.was_redacted");
  const std::string policy = detail::string_member(metadata, "audit.redaction_policy").value_or("nmer_based");
  const std::string trace_id = detail::string_member(metadata, "audit.otel_trace_id").value_or("");
  const std::string span_id = detail::string_member(metadata, "audit.otel_span_id").value_or("");
  // This overrides only the audit field; the record id and event.direction follow in.direction, so
  // the two may disagree.
  const std::string redaction_direction =
      detail::string_member(metadata, "redaction_direction").value_or(in.direction);
  const std::string event_time =
      given_time ? *given_time : time_text(environment.now_utc_ns(), TimeFraction::Microseconds);

  // Any direction other than exactly "request" counts as a response: api_id "abc" with "request"
  // gives id "abc-P" and direction ">", while "response" or anything else gives "abc-G" and "<".
  const bool is_request = in.direction == "request";
  const std::string record_id = in.api_id + (is_request ? "-P" : "-G");
  // The headers must be read here, before both copies are moved into event.headers in the record
  // below.
  const std::string user_agent = json_value_to_string(request_headers, "User-Agent").value_or("");
  const std::string server = json_value_to_string(response_headers, "Server").value_or("");

  return json{
      {"R.ID", record_id},
      {"api.host.name", host},
      {"api.host.type", server},
      {"api.id", in.api_id},
      {"api.name", "REDACT"},
      {"api.path", in.api_path},
      {"api.query", query},
      {"api.scheme", ""},
      {"audit.edge_ids", std::move(edge_ids)},
      {"audit.otel_span_id", span_id},
      {"audit.otel_trace_id", trace_id},
      {"audit.redacted_edge_ids", std::move(redacted_edge_ids)},
      {"audit.redaction_direction", redaction_direction},
      {"audit.redaction_policy", policy},
      {"audit.was_redacted", was_redacted && was_redacted->is_boolean() ? was_redacted->get<bool>() : false},
      {"data.base64", false},
      {"data.body", in.storage_path},
      {"data.bytes", in.redacted_input_bytes},
      {"data.mime_type", in.content_type},
      {"data.sha256", in.digest},
      {"event.code", status_code},
      {"event.direction", is_request ? ">" : "<"},
      {"event.headers", json{{"req", std::move(request_headers)}, {"rsp", std::move(response_headers)}}},
      {"event.id", record_id},
      {"event.latency", detail::latency_value(latency_ms)},
      {"event.method.name", "REDACT"},
      {"event.source.name", "tazel:process_api:etl"},
      {"event.source.version", "1.0"},
      {"event.time", event_time},
      {"event.time_max", event_time},
      {"event.time_min", event_time},
      {"obo.api.id", in.obo ? in.obo->api_id : std::string()},
      {"obo.user.name", in.obo ? in.obo->user_name : std::string()},
      {"user.from.host.ip", from_ip},
      {"user.from.host.name", from_name},
      {"user.name", user_name},
      {"user.session", session},
      {"user.ua", user_agent},
  };
}

}  // namespace dodidod::streaming_core::events
