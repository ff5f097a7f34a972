#include "streaming_core/obo/obo_operations.hpp"

#include <set>

#include <fmt/format.h>

#include "base_utils/log.hpp"
#include "base_utils/rwlock.hpp"

DODIDOD_LOG_MODULE("streaming_core::obo_processor")

namespace dodidod::streaming_core::obo {
namespace {

constexpr std::string_view kTarget = "dodidod::obo_processor";

base_utils::PoisonableRwLock<std::set<std::string, std::less<>>>& original_call_apis() {
  static base_utils::PoisonableRwLock<std::set<std::string, std::less<>>> apis;
  return apis;
}

std::string connection_url(const config::OboConfig& obo) {
  return fmt::format("postgresql://{}:{}@{}:{}/{}", *obo.postgres_user, *obo.postgres_password, *obo.postgres_host,
                     obo.postgres_port.value_or("5432"), obo.postgres_database.value_or("postgres"));
}

std::expected<std::string, std::string> build_connection_url(const config::OboConfig& obo) {
  if (!obo.postgres_host) return std::unexpected(std::string("Missing postgres_host in config"));
  if (!obo.postgres_user) return std::unexpected(std::string("Missing postgres_user in config"));
  if (!obo.postgres_password) return std::unexpected(std::string("Missing postgres_password in config"));
  return connection_url(obo);
}

bool usable(const OboProcessor& processor) { return processor.initialized() && processor.has_pool(); }

}  // namespace

OboResult new_obo_result(std::string_view api_user, std::string_view api_id, std::string_view obo_user,
                         std::string_view obo_api) {
  return OboResult{std::string(obo_user.empty() ? api_user : obo_user),
                   std::string(obo_api.empty() ? api_id : obo_api), {}};
}

std::string_view strip_api_suffix(std::string_view api_id) {
  if (api_id.ends_with("-P") || api_id.ends_with("-G")) api_id.remove_suffix(2);
  return api_id;
}

std::string redaction_marker_text(std::uint64_t byte_count) {
  return fmt::format("!-REDACTED {}B {}-!", byte_count, kRedactionMarkerTag);
}

bool is_original_call(std::string_view api_id) {
  DLOG_DEBUG(kTarget, "is_original_call: Checking if {} is in original_call_apis", api_id);
  auto guard = original_call_apis().read();
  if (!guard) {
    DLOG_ERROR(kTarget, "Failed to acquire read lock for original_call_apis: {}", guard.error().text());
    return false;
  }
  return (*guard)->contains(strip_api_suffix(api_id));
}

void add_original_call(std::string_view api_id) {
  // Its record is emitted once the lock is let go.
  base_utils::log::emit_after([&] {
    auto guard = original_call_apis().write();
    if (!guard) {
      DLOG_ERROR(kTarget, "Failed to acquire write lock for original_call_apis: {}", guard.error().text());
      return;
    }
    DLOG_DEBUG(kTarget, "add_original_call: Adding {} to original_call_apis", api_id);
    (*guard)->insert(std::string(strip_api_suffix(api_id)));
  });
}

void remove_original_call(std::string_view api_id) {
  DLOG_DEBUG(kTarget, "remove_original_call: Removing {} from original_call_apis", api_id);
  auto guard = original_call_apis().write();
  if (!guard) {
    DLOG_ERROR(kTarget, "Failed to acquire write lock for original_call_apis: {}", guard.error().text());
    return;
  }
  auto found = (*guard)->find(strip_api_suffix(api_id));
  if (found != (*guard)->end()) (*guard)->erase(found);
}

std::expected<void, std::string> initialize(OboProcessor& processor, const config::ProcessorConfig& config) {
  if (!config.obo.enable_obo.value_or(false)) {
    DLOG_INFO(kTarget, "OBO is disabled in configuration, skipping initialization");
    processor.set_initialized(true);
    return {};
  }
  DLOG_DEBUG(kTarget, "initialize: Starting OBO processor initialization");
  if (processor.initialized()) {
    DLOG_DEBUG(kTarget, "initialize: OBO processor already initialized, skipping");
    return {};
  }
  auto url = build_connection_url(config.obo);
  if (!url) {
    DLOG_ERROR(kTarget, "Failed to build PostgreSQL connection URL: {}", url.error());
    return std::unexpected("Error building connection URL: " + url.error());
  }
  DLOG_DEBUG(kTarget, "initialize: Successfully built PostgreSQL connection URL");
  // Opening a connection pool needs the PostgreSQL client, which this build
  // does not contain; the start fails as an unreachable database would.
  const std::string cause = "PostgreSQL client not available in this build";
  DLOG_ERROR(kTarget, "Failed to connect to PostgreSQL: {}", cause);
  return std::unexpected("Failed to connect to PostgreSQL: " + cause);
}

OboOutcome request_obo(std::span<const std::uint8_t> chunk, FingerprintMap /*chunk_dict*/,
                       std::string_view /*mime_type*/, std::string_view api_user, std::string_view api_id,
                       const OboProcessor& processor, const config::ProcessorConfig& /*config*/,
                       bool /*mark_original*/) {
  OboOutcome out{std::vector<std::uint8_t>(chunk.begin(), chunk.end()),
                 new_obo_result(api_user, strip_api_suffix(api_id))};
  // Without a usable database nothing is decided; a processor with a pool
  // cannot exist before the PostgreSQL client does.
  if (!usable(processor)) DLOG_ERROR(kTarget, "request_obo: Failed to initialize OBO database");
  return out;
}

OboOutcome response_obo(std::span<const std::uint8_t> chunk, FingerprintMap /*chunk_dict*/,
                        std::string_view /*mime_type*/, std::string_view api_user, std::string_view api_id,
                        std::string_view obo_user, std::string_view obo_api, const OboProcessor& processor,
                        const config::ProcessorConfig& /*config*/, bool /*terminate_original*/) {
  OboOutcome out{std::vector<std::uint8_t>(chunk.begin(), chunk.end()),
                 new_obo_result(api_user, strip_api_suffix(api_id), obo_user, obo_api)};
  if (!usable(processor))
    DLOG_WARN(kTarget, "response_obo: OBO database not initialized. Call request_obo() first.");
  return out;
}

std::int32_t original_call_terminated(const OboProcessor& processor, std::string_view /*api_user*/,
                                      std::string_view /*api_id*/) {
  if (!usable(processor)) DLOG_WARN(kTarget, "original_call_terminated: OBO database not initialized");
  return 0;
}

bool check_and_terminate_original_call(const OboProcessor& processor, std::string_view direction,
                                       std::string_view api_user, std::string_view api_id,
                                       std::string_view obo_api) {
  api_id = strip_api_suffix(api_id);
  obo_api = strip_api_suffix(obo_api);
  const bool orig = is_original_call(api_id);
  DLOG_DEBUG(kTarget,
             "check_and_terminate_original_call: Direction={}, api_user={}, api_id={}, obo_api={}, "
             "is_original_call={}",
             direction, api_user, api_id, obo_api, orig);
  const bool same_api = obo_api.empty() || obo_api == api_id;
  if (direction == "request" && !orig && same_api) {
    DLOG_DEBUG(kTarget, "check_and_terminate_original_call: Marking {} as an original call", api_id);
    add_original_call(api_id);
    return true;
  }
  if (direction == "response" && orig && same_api) {
    DLOG_DEBUG(kTarget, "check_and_terminate_original_call: Terminating original API call: {}", api_id);
    const std::int32_t ended = original_call_terminated(processor, api_user, api_id);
    DLOG_DEBUG(kTarget, "check_and_terminate_original_call: Termination result: {}", ended);
    return ended > 0;
  }
  DLOG_DEBUG(kTarget, "check_and_terminate_original_call: No action taken for api_id={}", api_id);
  return false;
}

}  // namespace dodidod::streaming_core::obo
