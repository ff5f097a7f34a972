#include "streaming_core/backend/morva.hpp"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <random>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/prefetch.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/request.hpp"

DODIDOD_LOG_MODULE("streaming_core::tazel_apis")

namespace dodidod::streaming_core::backend {
namespace {

using std::chrono::nanoseconds;

struct NmerEntry {
  std::vector<std::string> edges;
  std::int64_t inserted_ns;
};

struct AuthEntry {
  nlohmann::json data;
  std::int64_t inserted_ns;
};

// The nmer cache: open addressing over a flat slot array (linear probing,
// at most 3/4 full) pointing into a dense entry array, so that a lookup of a
// million nmers can fetch its slots ahead instead of chasing list nodes. The
// hash is seeded per process.
class NmerTable {
 public:
  NmerTable() : seed_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {}

  std::size_t size() const { return entries_.size(); }

  void prefetch(std::uint64_t key) const {
    if (!slots_.empty()) base_utils::prefetch(&slots_[home(key)]);
  }

  const NmerEntry* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = mix(key);
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t at = hash >> shift_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.index == kEmpty) return nullptr;
      if (slot.tag == tag && entries_[slot.index].first == key) return &entries_[slot.index].second;
    }
  }

  void reserve(std::size_t count) {
    if ((count + 1) * 4 > slots_.size() * 3) rebuild(count);
  }

  void insert_or_assign(std::uint64_t key, NmerEntry entry) {
    reserve(entries_.size() + 1);
    const std::uint64_t hash = mix(key);
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t at = hash >> shift_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.index == kEmpty) {
        slot = {tag, static_cast<std::uint32_t>(entries_.size())};
        entries_.emplace_back(key, std::move(entry));
        return;
      }
      if (slot.tag == tag && entries_[slot.index].first == key) {
        entries_[slot.index].second = std::move(entry);
        return;
      }
    }
  }

  // Empties the table without reading or freeing what it held, which in a
  // forked child may be half changed by a thread of the parent.
  void abandon() {
    new (&slots_) std::vector<Slot>();
    new (&entries_) std::vector<std::pair<std::uint64_t, NmerEntry>>();
    mask_ = 0;
    shift_ = 64;
  }

  template <typename Pred>
  std::size_t erase_if(Pred expired) {
    std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const auto& item) { return expired(item.second); });
    rebuild(entries_.size());
    return before - entries_.size();
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // Eight bytes a slot: the entry's index and 32 more bits of its hash, so
  // that a probe rarely reads an entry that is not the one sought.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t index;
  };

  std::uint64_t mix(std::uint64_t key) const { return (key ^ seed_) * 0x9E3779B97F4A7C15ULL; }
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }
  std::size_t home(std::uint64_t key) const { return mix(key) >> shift_; }

  void rebuild(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity * 3 < (count + 1) * 4) capacity *= 2;
    slots_.assign(capacity, Slot{0, kEmpty});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::uint64_t hash = mix(entries_[i].first);
      std::size_t at = hash >> shift_;
      while (slots_[at].index != kEmpty) at = (at + 1) & mask_;
      slots_[at] = {tag_of(hash), static_cast<std::uint32_t>(i)};
    }
  }

  std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::vector<std::pair<std::uint64_t, NmerEntry>> entries_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// A forked child starts with both caches empty and unlocked.
struct NmerCache {
  std::shared_mutex mutex;
  NmerTable entries;

  void renew_after_fork() {
    base_utils::renew_after_fork(mutex);
    entries.abandon();
  }
};

struct AuthCache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, AuthEntry> entries;

  void renew_after_fork() {
    base_utils::renew_after_fork(mutex);
    base_utils::renew_after_fork(entries);
  }
};

NmerCache& nmer_edge_cache() {
  static constinit base_utils::MadeOnce<NmerCache> cache;
  return cache.get([] { return base_utils::renewed_in_forked_children(new NmerCache); });
}

AuthCache& edge_auth_cache() {
  static constinit base_utils::MadeOnce<AuthCache> cache;
  return cache.get([] { return base_utils::renewed_in_forked_children(new AuthCache); });
}

std::atomic<std::uint64_t> g_lookup_call_count{0};
std::atomic<bool> g_clock_pinned{false};
std::atomic<std::int64_t> g_pinned_ns{0};

bool is_fresh(std::int64_t inserted_ns, std::int64_t now_ns) {
  std::int64_t age = now_ns > inserted_ns ? now_ns - inserted_ns : 0;
  return age <= nanoseconds(kCacheFreshness).count();
}

std::string number_list(std::span<const std::uint64_t> nmers, std::size_t count, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < std::min(count, nmers.size()); ++i) {
    if (i) out += separator;
    fmt::format_to(std::back_inserter(out), "{}", nmers[i]);
  }
  return out;
}

// An optional "+", then one or more ASCII digits, at most 2^64-1.
std::optional<std::uint64_t> parse_nmer(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

bool expired_now(const NmerEntry& entry) { return !is_fresh(entry.inserted_ns, cache_clock_now().count()); }
bool expired_now(const AuthEntry& entry) { return !is_fresh(entry.inserted_ns, cache_clock_now().count()); }

std::pair<std::size_t, std::size_t> sweep(NmerCache& cache) {
  std::unique_lock hold(cache.mutex);
  std::size_t removed = cache.entries.erase_if([](const NmerEntry& entry) { return expired_now(entry); });
  return {removed, cache.entries.size()};
}

std::pair<std::size_t, std::size_t> sweep(AuthCache& cache) {
  std::unique_lock hold(cache.mutex);
  std::size_t removed = std::erase_if(cache.entries, [](const auto& item) { return expired_now(item.second); });
  return {removed, cache.entries.size()};
}

}  // namespace

nanoseconds cache_clock_now() {
  if (g_clock_pinned.load(std::memory_order_acquire)) return nanoseconds(g_pinned_ns.load(std::memory_order_acquire));
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void set_cache_clock_for_test(std::optional<nanoseconds> now) {
  g_pinned_ns.store(now.value_or(nanoseconds(0)).count(), std::memory_order_release);
  g_clock_pinned.store(now.has_value(), std::memory_order_release);
}

std::uint64_t lookup_call_count() { return g_lookup_call_count.load(std::memory_order_acquire); }

std::pair<std::size_t, std::size_t> cache_sizes() {
  std::size_t nmers = 0;
  {
    auto& cache = nmer_edge_cache();
    std::shared_lock hold(cache.mutex);
    nmers = cache.entries.size();
  }
  auto& cache = edge_auth_cache();
  std::shared_lock hold(cache.mutex);
  return {nmers, cache.entries.size()};
}

void sweep_nmer_edge_cache() {
  auto [removed, remaining] = sweep(nmer_edge_cache());
  if (removed > 0)
    DLOG_INFO(kApiLogTarget, "Cleared {} expired entries from nmer edge cache ({} entries remaining)", removed,
              remaining);
}

void sweep_edge_auth_cache() {
  auto [removed, remaining] = sweep(edge_auth_cache());
  if (removed > 0)
    DLOG_INFO(kApiLogTarget, "Cleared {} expired entries from edge auth cache ({} entries remaining)", removed,
              remaining);
}

namespace {

nlohmann::json graph_query_body(std::span<const std::uint64_t> nmers) {
  nlohmann::json qlist = nlohmann::json::array();
  qlist.get_ref<nlohmann::json::array_t&>().reserve(nmers.size());
  for (std::uint64_t nmer : nmers) qlist.push_back(nmer);
  return {{"qlist", std::move(qlist)}};
}

// What a graph reply may echo of the query for `nmers`: its URL, header
// values and body, as they were sent.
std::vector<std::string> graph_request_texts(std::span<const std::uint64_t> nmers) {
  std::vector<std::string> texts{compact_json(graph_query_body(nmers))};
  if (auto url = endpoint_url("graph_query")) {
    if (auto base = get_base_url(); base && url->starts_with('/')) texts.push_back(*base + *url);
    texts.push_back(std::move(*url));
  }
  if (auto headers = auth_headers())
    for (auto& [name, value] : *headers) texts.push_back(std::move(value));
  return texts;
}

}  // namespace

std::expected<nlohmann::json, ApiError> query_graph(std::span<const std::uint64_t> nmers) {
  return base_utils::run_blocking(query_graph_async(nmers), cancel_requested);
}

base_utils::Task<std::expected<nlohmann::json, ApiError>> query_graph_async(std::span<const std::uint64_t> nmers) {
  nlohmann::json body = graph_query_body(nmers);
  DLOG_DEBUG(kApiLogTarget, "query_data qlist ({} values): [{}{}]", nmers.size(), number_list(nmers, 20, ", "),
             nmers.size() > 20 ? ", ..." : "");
  auto url = endpoint_url("graph_query");
  if (!url) co_return std::unexpected(url.error());
  auto sending = send_json_request_async(std::move(*url), body, kGraphReplyLimit);
  co_return co_await sending;
}

// A reply of another shape than the graph's answers nothing: it fails as an
// unreadable reply does, so that a filter asking it cannot decide (and
// redacts) rather than take it for "nothing known". Only an object whose
// "edges" is empty says that.
std::expected<std::pair<NmerEdgeMap, EdgeAuthMap>, ApiError> parse_graph_query_response(nlohmann::json reply) {
  std::pair<NmerEdgeMap, EdgeAuthMap> maps;
  if (!reply.is_object()) {
    DLOG_DEBUG(kApiLogTarget, "No 'edges' key in API response. Available keys: {}", "<not an object>");
    return std::unexpected(ApiError::other("Invalid response format: not a JSON object"));
  }
  auto edges = reply.find("edges");
  if (edges == reply.end()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.items()) names.push_back(name);
    DLOG_DEBUG(kApiLogTarget, "No 'edges' key in API response. Available keys: {}",
               preview_text(base_utils::debug_value(names)));
    return std::unexpected(ApiError::other("Missing edges in response"));
  }
  if (!edges->is_object()) return std::unexpected(ApiError::other("Invalid edges format in response"));
  DLOG_DEBUG(kApiLogTarget, "Found {} edges in response", edges->size());
  if (edges->empty()) {
    DLOG_DEBUG(kApiLogTarget, "No edges found in response");
    return maps;
  }
  auto nmer_map = reply.find("nmer_map");
  if (nmer_map == reply.end()) return std::unexpected(ApiError::other("Missing nmer_map in response"));
  DLOG_DEBUG(kApiLogTarget, "Found nmer_map in response");

  if (!nmer_map->is_object()) return std::unexpected(ApiError::other("Invalid nmer_map format in response"));
  // nlohmann's objects iterate in ascending byte order of their names, so
  // of "7", "07" and "+7" the last in that order stays.
  for (auto& [name, entry] : nmer_map->items()) {
    // A name that is no nmer leaves unknown which nmer its edges are for.
    auto nmer = parse_nmer(name);
    if (!nmer) {
      DLOG_DEBUG(kApiLogTarget, "Failed to parse nmer as u64: {}", preview_text(name));
      return std::unexpected(ApiError::other("Invalid nmer name in nmer_map"));
    }
    if (!entry.is_object()) continue;
    auto edge = entry.find("edge");
    if (edge == entry.end() || !edge->is_array()) continue;
    std::vector<std::string> ids;
    for (auto& id : *edge)
      if (id.is_string()) ids.push_back(std::move(id.get_ref<std::string&>()));
    if (ids.empty()) continue;
    DLOG_DEBUG(kApiLogTarget, "Nmer {} maps to edges: {}", *nmer, preview_text(base_utils::debug_value(ids)));
    maps.first.insert_or_assign(*nmer, std::move(ids));
  }
  for (auto& [id, data] : edges->items()) {
    DLOG_DEBUG(kApiLogTarget, "Processing edge ID: {}", id);
    DLOG_DEBUG(kApiLogTarget, "Stored complete edge data for {}: {}", id, loggable_json(data));
    maps.second.insert_or_assign(id, std::move(data));
  }
  return maps;
}

std::expected<MorvaLookupResult, ApiError> morva_lookup(std::span<const std::uint64_t> nmers) {
  return base_utils::run_blocking(morva_lookup_async(nmers), cancel_requested);
}

base_utils::Task<std::expected<MorvaLookupResult, ApiError>> morva_lookup_async(std::span<const std::uint64_t> nmers) {
  MorvaLookupResult result;
  if (nmers.empty()) {
    DLOG_DEBUG(kApiLogTarget, "No nmers to query");
    co_return result;
  }
  DLOG_DEBUG(kApiLogTarget, "Processing {} nmers with caching", nmers.size());
  DLOG_DEBUG(kApiLogTarget, "First few nmers: [{}]", number_list(nmers, 5, ", "));

  std::vector<std::uint64_t> to_query;
  result.nmer_to_edges.reserve(nmers.size());
  // Every list of the result once, in the order it was made, for the edge
  // stage to walk without chasing the map's nodes. A list replaced by the
  // reply is the same object with new contents.
  std::vector<const std::vector<std::string>*> lists;
  // Per-nmer lines are written once the lock is released: the Python log
  // sink takes the interpreter lock, never to be waited for under ours.
  const bool trace = base_utils::log::enabled(base_utils::log::Level::Debug, kApiLogTarget);
  std::vector<std::pair<std::uint64_t, bool>> scanned;  // nmer, expired (else served from the cache)
  {
    auto& cache = nmer_edge_cache();
    std::shared_lock hold(cache.mutex);
    const std::int64_t now = cache_clock_now().count();
    constexpr std::size_t kAhead = 16;  // slots fetched ahead of their probe
    for (std::size_t i = 0; i < std::min(kAhead, nmers.size()); ++i) cache.entries.prefetch(nmers[i]);
    for (std::size_t i = 0; i < nmers.size(); ++i) {
      if (i + kAhead < nmers.size()) cache.entries.prefetch(nmers[i + kAhead]);
      const std::uint64_t nmer = nmers[i];
      const NmerEntry* entry = cache.entries.find(nmer);
      if (entry == nullptr) {
        to_query.push_back(nmer);
      } else if (!is_fresh(entry->inserted_ns, now)) {
        to_query.push_back(nmer);
        if (trace) scanned.emplace_back(nmer, true);
      } else {
        // A repeated nmer finds the same entry under the same lock: one copy.
        auto [at, added] = result.nmer_to_edges.try_emplace(nmer, entry->edges);
        if (added) lists.push_back(&at->second);
        if (trace) scanned.emplace_back(nmer, false);
      }
    }
  }
  for (const auto& [nmer, expired] : scanned) {
    if (expired) {
      DLOG_DEBUG(kApiLogTarget, "Cache entry expired for nmer {}", nmer);
    } else {
      DLOG_DEBUG(kApiLogTarget, "Using cached edges for nmer {}: {}", nmer,
                 preview_text(base_utils::debug_value(result.nmer_to_edges.at(nmer))));
    }
  }
  DLOG_DEBUG(kApiLogTarget, "Found {} nmers in cache, querying {} new nmers", result.nmer_to_edges.size(),
             to_query.size());

  if (!to_query.empty()) {
    DLOG_DEBUG(kApiLogTarget, "Querying Tazel API for {} uncached nmers", to_query.size());
    auto querying = query_graph_async(to_query);
    auto reply = co_await querying;
    if (!reply) co_return std::unexpected(reply.error());
    if (base_utils::log::enabled(base_utils::log::Level::Debug, kApiLogTarget)) {
      // The reply as shown keeps nothing it quotes of the query.
      const std::vector<std::string> sent = graph_request_texts(to_query);
      const std::vector<std::string_view> echoed(sent.begin(), sent.end());
      DLOG_DEBUG(kApiLogTarget, "Full API response: {}", loggable_json(*reply, echoed));
    }
    auto parsed = parse_graph_query_response(std::move(*reply));
    if (!parsed) co_return std::unexpected(parsed.error());
    auto& [nmer_edges, edge_data] = *parsed;
    DLOG_DEBUG(kApiLogTarget, "Processed {} new nmer-to-edges mappings from API", nmer_edges.size());
    {
      auto& nmer_cache = nmer_edge_cache();
      std::unique_lock hold_nmers(nmer_cache.mutex);
      auto& auth_cache = edge_auth_cache();
      std::unique_lock hold_auth(auth_cache.mutex);
      nmer_cache.entries.reserve(nmer_cache.entries.size() + nmer_edges.size());
      for (const auto& [nmer, ids] : nmer_edges) {
        nmer_cache.entries.insert_or_assign(nmer, NmerEntry{ids, cache_clock_now().count()});
        auto [at, added] = result.nmer_to_edges.insert_or_assign(nmer, ids);
        if (added) lists.push_back(&at->second);
      }
      for (const auto& [id, data] : edge_data)
        auth_cache.entries.insert_or_assign(id, AuthEntry{data, cache_clock_now().count()});
    }
    DLOG_DEBUG(kApiLogTarget, "Updated cache with {} nmer mappings and {} auth entries", nmer_edges.size(),
               edge_data.size());
    for (auto& [id, data] : edge_data) result.edge_to_auth.insert_or_assign(id, std::move(data));
  }

  {
    auto& cache = edge_auth_cache();
    std::shared_lock hold(cache.mutex);
    const std::int64_t now = cache_clock_now().count();
    result.edge_to_auth.reserve(result.edge_to_auth.size() + result.nmer_to_edges.size());
    // Each distinct id once: an id this reply listed keeps the data just
    // stored from it; any other takes a fresh cache entry's or stays out.
    for (const std::vector<std::string>* ids_of_nmer : lists) {
      const auto& ids = *ids_of_nmer;
      for (const auto& id : ids) {
        auto [slot, added] = result.edge_to_auth.try_emplace(id);
        if (!added) continue;
        auto it = cache.entries.find(id);
        if (it != cache.entries.end() && is_fresh(it->second.inserted_ns, now)) {
          slot->second = it->second.data;
        } else {
          result.edge_to_auth.erase(slot);
        }
      }
    }
  }

  if ((g_lookup_call_count.fetch_add(1, std::memory_order_acq_rel) + 1) % 100 == 0) {
    sweep_nmer_edge_cache();
    sweep_edge_auth_cache();
  }
  DLOG_DEBUG(kApiLogTarget, "Returning {} nmer mappings and {} edge auth mappings", result.nmer_to_edges.size(),
             result.edge_to_auth.size());
  co_return result;
}

}  // namespace dodidod::streaming_core::backend
