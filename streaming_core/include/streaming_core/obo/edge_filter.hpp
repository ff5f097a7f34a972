#pragma once
// The edge and authorisation filter of both OBO decisions: of a chunk's nmers,
// those that stay redacted are the ones the graph knows and none of whose
// edges admits the decision's user. The graph is reached through a small
// lookup interface, the back-end client's MORVA lookup by default; tests
// install a scripted double.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming_core/backend/api_error.hpp"
#include "streaming_core/backend/morva.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace dodidod::streaming_core::obo {

// What a nmer lookup answers: each known nmer's edges (never an empty list)
// and each edge's data as the graph service returned it.
using EdgeLookupResult = backend::MorvaLookupResult;

class EdgeLookup {
 public:
  virtual ~EdgeLookup() = default;
  // Whether the back-end client is configured.
  virtual bool is_api_configured() const = 0;
  virtual std::expected<EdgeLookupResult, backend::ApiError> lookup(std::span<const std::uint64_t> nmers) = 0;
  // The same as a task; `nmers` belongs to the caller, who awaits it at once.
  // By default the plain lookup, run in one step.
  virtual base_utils::Task<std::expected<EdgeLookupResult, backend::ApiError>> lookup_async(
      std::span<const std::uint64_t> nmers);
};

// The lookup the filter uses: the back-end client's unless one was installed.
std::shared_ptr<EdgeLookup> edge_lookup();
// Installs a lookup for the process; nothing puts the default back.
void set_edge_lookup(std::shared_ptr<EdgeLookup> lookup);

// Why the filter could not decide. Its callers then keep every nmer of the
// decision redacted: no failure lets denied content through.
struct FilterError {
  // The lookup was sent and failed ("Failed to lookup nmer data: {}"), rather
  // than not sent at all for want of a configured client.
  bool lookup_failed = false;
  std::string text;

  bool operator==(const FilterError&) const = default;
};

// The decision with `redact_nmers` replaced by the nmers that stay redacted
// for its user; the decision unchanged when there are no nmers; an error when
// no client is configured or the lookup fails.
std::expected<OboResult, FilterError> get_nmer_edge_and_auth(std::span<const std::uint64_t> nmers,
                                                             const OboResult& decision);
// The same as a task whose lookup parks on the I/O loop; the caller owns the
// arguments and awaits it at once.
base_utils::Task<std::expected<OboResult, FilterError>> get_nmer_edge_and_auth_async(
    std::span<const std::uint64_t> nmers, const OboResult& decision);

}  // namespace dodidod::streaming_core::obo
