#pragma once
// MORVA lookups: which graph edges each nmer belongs to and what each edge
// authorises, asked of the back end's graph query and kept for 180 seconds in
// two process-wide caches (nmer -> edge ids, edge id -> edge data). Every
// 100th completed lookup sweeps expired entries. Blocking; no lock is held
// while the graph query is in flight.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_utils/task.hpp"
#include "streaming_core/backend/api_error.hpp"

namespace dodidod::streaming_core::backend {

using NmerEdgeMap = std::unordered_map<std::uint64_t, std::vector<std::string>>;
using EdgeAuthMap = std::unordered_map<std::string, nlohmann::json>;

struct MorvaLookupResult {
  NmerEdgeMap nmer_to_edges;  // never an empty list
  EdgeAuthMap edge_to_auth;   // the edge's data as the graph service sent it
};

// An entry is fresh while its age is at most this.
inline constexpr std::chrono::seconds kCacheFreshness{180};

// Edges and authorisations of `nmers` (caller's order, duplicates allowed):
// fresh cache entries, plus one graph query for the rest.
std::expected<MorvaLookupResult, ApiError> morva_lookup(std::span<const std::uint64_t> nmers);
// The same as a task whose request parks on the I/O loop; `nmers` belongs to
// the caller, who awaits it at once.
base_utils::Task<std::expected<MorvaLookupResult, ApiError>> morva_lookup_async(std::span<const std::uint64_t> nmers);

// POSTs {"qlist": [nmers...]} to the graph-query endpoint.
std::expected<nlohmann::json, ApiError> query_graph(std::span<const std::uint64_t> nmers);
base_utils::Task<std::expected<nlohmann::json, ApiError>> query_graph_async(std::span<const std::uint64_t> nmers);

// The reply's "nmer_map" and "edges" as the two maps; touches no cache.
std::expected<std::pair<NmerEdgeMap, EdgeAuthMap>, ApiError> parse_graph_query_response(nlohmann::json reply);

// Remove the expired entries of one cache.
void sweep_nmer_edge_cache();
void sweep_edge_auth_cache();

// Completed lookups so far in this process (LOOKUP_CALL_COUNT).
std::uint64_t lookup_call_count();
// Entry counts of the two caches, expired ones included.
std::pair<std::size_t, std::size_t> cache_sizes();

// Test seam: pins the caches' monotonic clock at the given reading (from
// steady_clock's epoch); nothing gives the real clock back.
void set_cache_clock_for_test(std::optional<std::chrono::nanoseconds> now);
std::chrono::nanoseconds cache_clock_now();

}  // namespace dodidod::streaming_core::backend
