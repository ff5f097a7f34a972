/*
 * Implements the helpers that the document builders share. Every metadata reader goes through
 * member(), which yields nothing when the metadata is absent or not an object, or when the key is
 * missing. Each reader then applies its own type test and returns nullopt when the test fails, so
 * callers supply the fallback with value_or. read_exchange_metadata applies these readers to the
 * fixed exchange keys, and host_values resolves host and origin against the system host name.
 */
#include "builder_support.hpp"

#include <cmath>

#include "streaming_core/events/host_identity.hpp"

namespace dodidod::streaming_core::events::detail {

const json* member(const std::optional<json>& metadata, std::string_view key) {
  if (!metadata || !metadata->is_object()) return nullptr;
  const auto found = metadata->find(key);
  // The pointer refers into `metadata` and stays valid only while that object is unchanged.
  return found == metadata->end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const std::optional<json>& metadata, std::string_view key) {
  const json* value = member(metadata, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> non_empty_string_member(const std::optional<json>& metadata, std::string_view key) {
  auto text = string_member(metadata, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

bool is_non_negative_integer(const json& value) {
  // A float such as 3.0 is not an integer here, and -1 fails the sign test, so both read as
  // absent.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::optional<std::uint64_t> non_negative_integer_member(const std::optional<json>& metadata,
                                                         std::string_view key) {
  const json* value = member(metadata, key);
  if (!value || !is_non_negative_integer(*value)) return std::nullopt;
  // Signed values were checked to be non-negative above, so the cast keeps their value.
  return value->is_number_unsigned() ? value->get<std::uint64_t>()
                                     : static_cast<std::uint64_t>(value->get<std::int64_t>());
}

std::optional<double> number_member(const std::optional<json>& metadata, std::string_view key) {
  const json* value = member(metadata, key);
  if (!value || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
  if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
  return value->get<double>();
}

json copy_member_or(const std::optional<json>& metadata, std::string_view key, json fallback) {
  const json* value = member(metadata, key);
  // A member holding JSON null is still copied; it is not replaced by the fallback.
  return value ? *value : std::move(fallback);
}

json latency_value(double latency_ms) {
  if (!std::isfinite(latency_ms)) return nullptr;
  return latency_ms;
}

std::string non_empty_or(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

void complete_headers(json& headers, std::string_view content_type, std::uint64_t content_length) {
  if (!headers.is_object()) return;
  // Keys must match exactly, so an existing "Content-Type" member does not stop a lowercase
  // "content-type" from being added.
  if (!headers.contains("content-type")) headers["content-type"] = content_type;
  // The length goes in as decimal text: 42 gives "42".
  if (!headers.contains("content-length")) headers["content-length"] = std::to_string(content_length);
}

json obo_text(const std::optional<obo::OboResult>& result, std::string obo::OboResult::*field) {
  // The member pointer picks which string of the result is read; an absent result or empty text
  // gives JSON null.
  if (!result || ((*result).*field).empty()) return nullptr;
  return (*result).*field;
}

ExchangeMetadata read_exchange_metadata(const std::optional<json>& metadata, const std::string& fallback_origin) {
  ExchangeMetadata m;
  m.method = non_empty_string_member(metadata, "method").value_or("");
  // A missing, negative or fractional status gives 0.
  m.status_code = non_negative_integer_member(metadata, "status_code").value_or(0);
  m.latency_ms = number_member(metadata, "latency_ms").value_or(0.0);
  m.query = non_empty_string_member(metadata, "query").value_or("");
  m.user_name = non_empty_string_member(metadata, "user_name").value_or("");
  // These two accept any string, so an empty origin from the caller is kept; the other text
  // members treat an empty string as absent.
  m.client_address = string_member(metadata, "user_from_host_ip").value_or(fallback_origin);
  m.client_name = string_member(metadata, "user_from_host_name").value_or(fallback_origin);
  m.session = non_empty_string_member(metadata, "user_session").value_or("");
  m.request_headers = copy_member_or(metadata, "request_headers", json::object());
  m.response_headers = copy_member_or(metadata, "response_headers", json::object());
  return m;
}

HostValues host_values(const std::optional<std::string>& api_host, const std::optional<std::string>& from_host,
                       DocumentEnvironment& environment) {
  // The host name is asked for before the local address.
  const std::string host_name = get_hostname(environment);
  auto local_address = environment.local_ip();
  // An empty api_host or from_host counts as absent, so either one falls back to the host name.
  return {non_empty_or(api_host, host_name), non_empty_or(from_host, host_name), std::move(local_address)};
}

}  // namespace dodidod::streaming_core::events::detail
