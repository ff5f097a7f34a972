#pragma once
// What the document builders share: readers of the caller's metadata members
// (each looks its key up exactly and takes the value only when it passes the
// reader's test) and the host values every exchange document derives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming_core/events/document_environment.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace dodidod::streaming_core::events::detail {

using nlohmann::json;

// The member, or nothing when `metadata` is absent, not an object or lacks it.
const json* member(const std::optional<json>& metadata, std::string_view key);

std::optional<std::string> string_member(const std::optional<json>& metadata, std::string_view key);
std::optional<std::string> non_empty_string_member(const std::optional<json>& metadata, std::string_view key);
std::optional<std::uint64_t> non_negative_integer_member(const std::optional<json>& metadata, std::string_view key);
// Integers are converted to floating point.
std::optional<double> number_member(const std::optional<json>& metadata, std::string_view key);
// A copy of the member of any JSON type, else `fallback`.
json copy_member_or(const std::optional<json>& metadata, std::string_view key, json fallback);

bool is_non_negative_integer(const json& value);

// A float JSON number, or null when it is not finite.
json latency_value(double latency_ms);

// `value` when given and not empty, else `fallback`.
std::string non_empty_or(const std::optional<std::string>& value, const std::string& fallback);

// Completes an object of headers with "content-type" and then
// "content-length" where no member of exactly that key exists.
void complete_headers(json& headers, std::string_view content_type, std::uint64_t content_length);

// The text of an OBO member when the result has one that is not empty.
json obo_text(const std::optional<obo::OboResult>& result, std::string obo::OboResult::*field);

// The members both exchange documents read, with their fallbacks.
struct ExchangeMetadata {
  std::string method;
  std::uint64_t status_code = 0;
  double latency_ms = 0.0;
  std::string query;
  std::string user_name;
  std::string client_address;  // "user_from_host_ip", else the fallback origin
  std::string client_name;     // "user_from_host_name", else the fallback origin
  std::string session;
  json request_headers;
  json response_headers;
};
ExchangeMetadata read_exchange_metadata(const std::optional<json>& metadata, const std::string& fallback_origin);

struct HostValues {
  std::string host;             // the caller's host when not empty, else the host name
  std::string fallback_origin;  // the caller's origin when not empty, else the host name
  std::optional<std::string> local_address;
};
// Asks for the host name, then the local address.
HostValues host_values(const std::optional<std::string>& api_host, const std::optional<std::string>& from_host,
                       DocumentEnvironment& environment);

}  // namespace dodidod::streaming_core::events::detail
