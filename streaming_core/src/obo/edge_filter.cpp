/*
 * Decides which nmers stay redacted for a user by asking a process-wide, swappable edge lookup
 * which graph edges each nmer lies on and what auth data each edge carries. The installed lookup
 * defaults to the back-end MORVA client and is held in a mutex-guarded slot made on first use;
 * edge_lookup() and set_edge_lookup() read and replace it. get_nmer_edge_and_auth_async() takes
 * one snapshot of the lookup, awaits its result, then clears an nmer from redaction once any of
 * its edges allows the user; the blocking form drives the same coroutine to completion.
 */
#include "streaming_core/obo/edge_filter.hpp"

#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/http_client.hpp"
#include "streaming_core/backend/morva.hpp"
#include "streaming_core/json_debug.hpp"

DODIDOD_LOG_MODULE("streaming_core::obo_processor")

namespace dodidod::streaming_core::obo {
namespace {

constexpr std::string_view kTarget = "dodidod::obo_processor";
constexpr std::string_view kModulePath = "streaming_core::obo_processor";
// How many entries of the final redaction list are logged at debug level.
constexpr std::size_t kFirstRedacted = 5;

// The back-end client's MORVA lookup, with its caches.
class BackendLookup final : public EdgeLookup {
 public:
  bool is_api_configured() const override { return backend::is_api_configured(); }
  std::expected<EdgeLookupResult, backend::ApiError> lookup(std::span<const std::uint64_t> nmers) override {
    return backend::morva_lookup(nmers);
  }
  base_utils::Task<std::expected<EdgeLookupResult, backend::ApiError>> lookup_async(
      std::span<const std::uint64_t> nmers) override {
    return backend::morva_lookup_async(nmers);
  }
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<EdgeLookup> lookup = std::make_shared<BackendLookup>();

  void renew_after_fork() { base_utils::renew_after_fork(mutex); }
};

Installed& installed() {
  static constinit base_utils::MadeOnce<Installed> state;
  // Built on the first call only; the new object is registered through renewed_in_forked_children,
  // which uses Installed::renew_after_fork.
  return state.get([] { return base_utils::renewed_in_forked_children(new Installed()); });
}

// The edge's allow list: the "auth.allow" string of an object parsed as a
// text array, when that gives at least one entry; otherwise no restriction.
std::optional<std::vector<std::string>> allow_list_of(const nlohmann::json& auth) {
  if (!auth.is_object()) return std::nullopt;
  const auto member = auth.find("auth.allow");
  if (member == auth.end() || !member->is_string()) return std::nullopt;
  std::vector<std::string> entries = parse_pg_text_array(member->get_ref<const std::string&>());
  if (entries.empty()) return std::nullopt;
  return entries;
}

}  // namespace

// Hands out a shared_ptr copy under the lock, so a caller keeps its lookup alive even if
// set_edge_lookup() replaces it meanwhile.
std::shared_ptr<EdgeLookup> edge_lookup() {
  std::lock_guard lock(installed().mutex);
  return installed().lookup;
}

void set_edge_lookup(std::shared_ptr<EdgeLookup> lookup) {
  // Declared before the lock so it is destroyed after the lock is released: the replaced lookup's
  // last owner lets it go outside the mutex.
  std::shared_ptr<EdgeLookup> previous;
  std::lock_guard lock(installed().mutex);
  previous = std::exchange(installed().lookup, std::move(lookup));
}

// Default for lookups with no asynchronous path: the synchronous lookup runs inside the coroutine.
base_utils::Task<std::expected<EdgeLookupResult, backend::ApiError>> EdgeLookup::lookup_async(
    std::span<const std::uint64_t> nmers) {
  co_return lookup(nmers);
}

std::expected<OboResult, FilterError> get_nmer_edge_and_auth(std::span<const std::uint64_t> nmers,
                                                             const OboResult& decision) {
  // Runs the task to completion on this thread, passing backend::cancel_requested along.
  return base_utils::run_blocking(get_nmer_edge_and_auth_async(nmers, decision), backend::cancel_requested);
}

base_utils::Task<std::expected<OboResult, FilterError>> get_nmer_edge_and_auth_async(
    std::span<const std::uint64_t> nmers, const OboResult& decision) {
  // No nmers means no lookup: the decision is returned as given.
  if (nmers.empty()) {
    DLOG_INFO(kTarget, "No nmers to query");
    co_return decision;
  }
  const std::shared_ptr<EdgeLookup> lookup = edge_lookup();
  if (!lookup->is_api_configured()) {
    DLOG_DEBUG(kTarget, "get_nmer_edge_and_auth: API not initialized, skipping morva_lookup for {} nmers",
               nmers.size());
    // The flag here is false, where a failed lookup below sets it true.
    co_return std::unexpected(FilterError{false, "no back-end client is configured for the graph lookup"});
  }
  auto looking = lookup->lookup_async(nmers);
  auto found = co_await looking;
  if (!found) co_return std::unexpected(FilterError{true, "Failed to lookup nmer data: " + found.error().display()});
  const EdgeLookupResult& graph = *found;
  DLOG_DEBUG(kTarget, "get_nmer_edge_and_auth: Processed {} nmer-to-edges mappings and {} edge-to-auth mappings",
             graph.nmer_to_edges.size(), graph.edge_to_auth.size());

  // Checked once, so the per-entry dumps run only when debug logging is on for this module.
  const bool dump = base_utils::log::enabled(base_utils::log::Level::Debug, kModulePath);
  if (dump) {
    for (const auto& [nmer, edges] : graph.nmer_to_edges)
      DLOG_DEBUG(kTarget, "Nmer {} -> {} edges: {}", nmer, edges.size(), base_utils::debug_value(edges));
    DLOG_DEBUG(kTarget, "Edge-to-auth details: {} entries", graph.edge_to_auth.size());
    for (const auto& [edge, auth] : graph.edge_to_auth)
      DLOG_DEBUG(kTarget, "Edge '{}' -> auth data: {}", edge, debug_json(auth));
  }

  // Every nmer the lookup returned starts out redacted; an input nmer absent from nmer_to_edges is
  // never added. For nmer 7 with edges "a" and "b", where "a" has no auth entry and "b" allows the
  // user, "a" is skipped and 7 is erased at "b", ending its loop.
  std::unordered_set<std::uint64_t> redact;
  for (const auto& entry : graph.nmer_to_edges) redact.insert(entry.first);
  for (const auto& [nmer, edges] : graph.nmer_to_edges) {
    DLOG_DEBUG(kTarget, "Checking authorization for nmer {} with {} edges: {}", nmer, edges.size(),
               base_utils::debug_value(edges));
    for (const std::string& edge : edges) {
      const auto auth = graph.edge_to_auth.find(edge);
      if (auth == graph.edge_to_auth.end()) {
        DLOG_DEBUG(kTarget, "No auth rules found for edge '{}' - treating as unauthorized", edge);
        continue;
      }
      const std::optional<std::vector<std::string>> allow = allow_list_of(auth->second);
      DLOG_DEBUG(kTarget, "Edge '{}' has auth rules: {}", edge, base_utils::debug_value(allow));
      if (is_user_authorized(allow, decision.user_name)) {
        DLOG_DEBUG(kTarget, "User '{}' authorized for edge '{}', removing nmer {} from redaction list",
                   decision.user_name, edge, nmer);
        redact.erase(nmer);
        break;
      }
      DLOG_DEBUG(kTarget, "User '{}' not authorized for edge '{}'", decision.user_name, edge);
    }
  }

  // Built fresh from the set, so the order of redact_nmers is unspecified and the decision's own
  // list is not carried over; only user_name and api_id are copied.
  OboResult result{decision.user_name, decision.api_id, std::vector<std::uint64_t>(redact.begin(), redact.end())};
  DLOG_DEBUG(kTarget, "Final redaction list contains {} nmers", result.redact_nmers.size());
  if (dump && !result.redact_nmers.empty()) {
    // At most kFirstRedacted entries, fewer when the list is shorter.
    const auto first = std::span(result.redact_nmers).first(std::min(kFirstRedacted, result.redact_nmers.size()));
    DLOG_DEBUG(kTarget, "First few nmers to redact: [{}]", fmt::join(first, ", "));
  }
  co_return result;
}

}  // namespace dodidod::streaming_core::obo
