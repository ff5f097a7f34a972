/*
 * Posts an API discovery document to the search backend. The index name is checked, then
 * percent-encoded into a single path segment. The document is built with the process's user agent
 * as its modifier and sent as JSON to "<base>/<index>/_doc/<api id>", so posting the same API
 * again addresses the same document. The async entry keeps the call's carried credentials known
 * while the body runs and hides them from a failure's text; the blocking entry runs that task to
 * completion.
 */
#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/http_client.hpp"
#include "streaming_core/backend/request.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/events/posting.hpp"

DODIDOD_LOG_MODULE("streaming_core::api_discovery")

namespace dodidod::streaming_core::events {

namespace {

constexpr std::string_view kTarget = "dodidod::api_discovery";

// These are the unreserved characters of URI syntax, which never need percent-encoding.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Computed once per process, on the first discovery.
const std::string& record_modified_by() {
  static constinit base_utils::MadeOnce<const std::string> user_agent;
  return user_agent.get([] { return new std::string(backend::build_user_agent()); });
}

}  // namespace

std::string encode_index_segment(std::string_view index_name) {
  std::string out;
  out.reserve(index_name.size());
  for (const char ch : index_name) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      // Every other byte becomes '%' plus two uppercase hex digits, so "a/b" gives "a%2Fb" and a
      // space gives "%20".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

base_utils::Task<std::expected<std::string, std::string>> emit_api_discovery_body(const ApiDiscoveryInput& input,
                                                                                 std::string index_name) {
  // The name is one path segment of the search endpoint: it cannot climb out.
  if (index_name.empty() || index_name == "." || index_name == "..") {
    // '.' and '..' are made only of unreserved characters and would pass encoding unchanged, so
    // they are refused here.
    co_return std::unexpected(
        fmt::format("Error posting API discovery: Invalid index name: {}", base_utils::debug_str(index_name)));
  }
  const std::string api_name = build_api_name(input.api_host, input.api_path);
  const std::string api_id = generate_api_id(api_name);
  const nlohmann::json document = build_api_map_document(input, record_modified_by());
  // Values the document would hide stay known to the scrubber for the rest of the body, including
  // while the request is awaited.
  const base_utils::KnownSecrets known(dump_hides(document));
  DLOG_DEBUG(kTarget, "Posting API discovery: id={} name={} index={}", api_id,
             base_utils::mask_host_secrets(api_name), index_name);

  auto base = backend::endpoint_url("opensearch");
  if (!base) co_return std::unexpected(fmt::format("Error posting API discovery: {}", base.error().display()));
  // Trailing slashes are stripped from the base so that a single slash comes before the index.
  std::string_view trimmed = *base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // The id needs no encoding, since it is "API-" followed by decimal digits.
  const std::string url = fmt::format("{}/{}/_doc/{}", trimmed, encode_index_segment(index_name), api_id);
  // The reply is capped at backend::kSmallReplyLimit; on success its compact text is the result.
  auto reply = co_await backend::send_json_request_async(url, document, backend::kSmallReplyLimit);
  if (!reply) co_return std::unexpected(fmt::format("Error posting API discovery: {}", reply.error().display()));
  co_return compact_text(*reply);
}

}  // namespace

base_utils::Task<std::expected<std::string, std::string>> emit_api_discovery_async(const ApiDiscoveryInput& input,
                                                                                  std::string index_name) {
  // The credentials the call carries are known while it runs, and taken
  // from its failure's text, which is shown after.
  const std::string_view hosts[] = {input.api_host};
  const std::string_view paths[] = {input.api_path};
  // `carried` lives until the coroutine returns, so the scrubbing below still sees these secrets.
  const base_utils::KnownSecrets carried(call_secrets(std::nullopt, hosts, paths));
  auto result = co_await emit_api_discovery_body(input, std::move(index_name));
  if (!result) base_utils::hide_known_secrets(result.error());
  co_return result;
}

std::expected<std::string, std::string> emit_api_discovery(const ApiDiscoveryInput& input,
                                                           std::string_view index_name) {
  // The index name is copied into a std::string before the task starts, so the caller's buffer
  // need not outlive it; backend::cancel_requested is passed as the cancellation check.
  return base_utils::run_blocking(emit_api_discovery_async(input, std::string(index_name)),
                                  backend::cancel_requested);
}

}  // namespace dodidod::streaming_core::events
