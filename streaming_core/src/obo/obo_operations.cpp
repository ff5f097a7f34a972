/*
 * Decides, for each chunk of a stream, what to redact. The chunk's nmers are sent to a PostgreSQL
 * stored function on a pooled connection to learn the effective user and API id. The decision then
 * goes through the edge filter, which picks the nmers to redact, and the chunk is rewritten by
 * nmers or replaced whole by a marker, following the redaction strategy. A process-wide set of API
 * ids, under a read-write lock, remembers requests marked as original calls, so a later response
 * can run original_call_terminated and forget them. initialize must set the pool on the processor
 * before decisions can use the database; release drops it.
 */
#include "streaming_core/obo/obo_operations.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/log.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/rwlock.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/whitespace.hpp"
#include "streaming_core/config/defaults.hpp"
#include "streaming_core/obo/edge_filter.hpp"

DODIDOD_LOG_MODULE("streaming_core::obo_processor")

namespace dodidod::streaming_core::obo {
namespace {

using Clock = std::chrono::steady_clock;
using base_utils::debug_duration;

// The target every record of this file names; kModulePath, not this, decides whether the debug
// probes run.
constexpr std::string_view kTarget = "dodidod::obo_processor";
// Debug-only probes and dumps are keyed on the module path, not the target.
constexpr std::string_view kModulePath = "streaming_core::obo_processor";
// The $n placeholders match, in order, the params arrays built in request_obo_async (nmers, user,
// id), response_obo_async (plus obo_user and obo_api) and original_call_terminated_async (user,
// id).
constexpr std::string_view kRequestSql = "SELECT * FROM request_obo($1, $2, $3)";
constexpr std::string_view kResponseSql = "SELECT * FROM response_obo($1, $2, $3, $4, $5)";
constexpr std::string_view kTerminatedSql = "SELECT original_call_terminated($1, $2)";
// Only response_obo's parameter line is cut to this many nmers, with ", ..." added; request_obo's
// lines list every nmer.
constexpr std::size_t kParameterNmers = 20;
// Cuts every database wait of a processor started without explicit settings.
constexpr std::string_view kMaxWaitVariable = "DODIDOD_OBO_MAX_WAIT_MS";

// original_call_terminated_async reads its count only from a non-null first column of this type;
// any other type makes the row unreadable.
constexpr std::uint32_t kInt4Oid = 23;
// Column types read as text: text, varchar, bpchar, name and unknown.
bool is_text_type(std::uint32_t oid) { return oid == 25 || oid == 1043 || oid == 1042 || oid == 19 || oid == 705; }

// No record names the module path, so the sink may not have looked it up
// yet: the settled answer, or every level would seem to take the probes.
bool debug_probes_enabled() {
  // Both take_connection and its caller depend on this answer being fixed for one acquisition, so
  // it is read once per call.
  return base_utils::log::settled_enabled(base_utils::log::Level::Debug, kModulePath);
}

// Transparent hashing, together with std::equal_to<> in ApiSet, lets contains and find take a
// string_view without building a std::string for every lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using ApiSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

base_utils::PoisonableRwLock<ApiSet>& original_call_apis() {
  // Never destroyed: threads may still ask while the process exits. Its
  // holders only look up or change the set (their records wait), so a fork
  // waits for the lock, and the child copies a whole set.
  static constinit base_utils::MadeOnce<base_utils::PoisonableRwLock<ApiSet>> apis;
  // The lock is made with new and handed to settled_around_forks; nothing here deletes it, which
  // matches the never-destroyed rule above.
  return apis.get([] { return base_utils::settled_around_forks(new base_utils::PoisonableRwLock<ApiSet>()); });
}

// Made at load, so every fork settles it.
[[maybe_unused]] base_utils::PoisonableRwLock<ApiSet>& g_apis_at_load = original_call_apis();

// Joins at most `limit` nmers with ", ". For example, {7, 9, 11} with limit 2 gives "7, 9". The
// default SIZE_MAX lists them all.
std::string nmer_list(std::span<const std::uint64_t> nmers, std::size_t limit = SIZE_MAX) {
  return fmt::format("{}", fmt::join(nmers.first(std::min(limit, nmers.size())), ", "));
}

// The nmers in the map's iteration order; this one list is sent to the database and to the edge
// filter, and is what a filter failure marks for redaction.
std::vector<std::uint64_t> keys_of(const FingerprintMap& chunk_dict) {
  std::vector<std::uint64_t> keys;
  keys.reserve(chunk_dict.size());
  for (const auto& entry : chunk_dict) keys.push_back(entry.first);
  return keys;
}

// The output when nothing is redacted: a byte-for-byte copy of the input chunk.
std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> chunk) { return {chunk.begin(), chunk.end()}; }

// The first two columns of a decision row, when both are non-null texts.
struct DecisionRow {
  std::string user;
  std::string api_id;
};

// Fewer than two columns, a null in either, or a non-text type in either gives nullopt; any
// columns after the second are ignored.
std::optional<DecisionRow> decision_row(const Row& row) {
  if (row.values.size() < 2 || !row.values[0] || !row.values[1] || !is_text_type(row.types[0]) ||
      !is_text_type(row.types[1]))
    return std::nullopt;
  return DecisionRow{*row.values[0], *row.values[1]};
}

// The display text is always logged, and the debug form only with with_details (request_obo passes
// true, response_obo false). Server errors add their code and any constraint. The text is then
// searched for "timed out" or "syntax error" to add a hint; the second names the expected SQL
// signature.
void log_db_error(std::string_view op, const DbError& error, std::string_view signature, bool with_details) {
  const std::string text = error.display();
  DLOG_ERROR(kTarget, "{}: OBO Database error: {}", op, text);
  if (with_details) DLOG_DEBUG(kTarget, "{}: Error details: {}", op, error.debug());
  if (error.from_server()) {
    DLOG_WARN(kTarget, "{}: Database error code: {} {}", op, base_utils::debug_value(error.code()), error.message());
    if (error.constraint()) DLOG_WARN(kTarget, "{}: Constraint violation: {}", op, *error.constraint());
  }
  if (text.find("timed out") != std::string::npos) {
    DLOG_INFO(kTarget, "{}: Connection timeout detected. Check connection pool settings and database load.", op);
  } else if (text.find("syntax error") != std::string::npos) {
    DLOG_ERROR(kTarget, "{}: SQL syntax error detected. Expected SQL function: {}", op, signature);
  }
}

// The lines a decision writes, once its processor is usable, before it asks
// the database.
void log_decision_start(std::string_view op, PgPool& pool, std::size_t nmer_count, std::string_view api_user,
                        std::string_view api_id) {
  DLOG_DEBUG(kTarget, "{}: OBO Got {} nmers", op, nmer_count);
  // Missing identity is only warned about: the decision still asks the database with the empty
  // values.
  if (api_user.empty() || api_id.empty()) DLOG_WARN(kTarget, "{}: Missing API user or API ID", op);
  DLOG_DEBUG(kTarget, "{}: Pool status before acquiring connection: size={}, idle={}", op, pool.size(), pool.idle());
}

// The connection the decision's query runs on. With debug records on, the
// probe's lines are written around this one acquisition, so what a decision
// does never depends on the log level; a pool that gives no connection is a
// database failure like any other.
base_utils::Task<std::optional<PooledConnection>> take_connection(std::string_view op, PgPool& pool,
                                                                 std::string_view signature, bool error_details) {
  const bool probe = debug_probes_enabled();
  const auto start = Clock::now();
  if (probe) DLOG_DEBUG(kTarget, "{}: Attempting to acquire connection from pool...", op);
  auto acquiring = pool.acquire_async();
  auto conn = co_await acquiring;
  // On failure, probes write the elapsed time and the pool's state; without probes the error goes
  // through log_db_error. Either way the caller gets nullopt and goes on to the edge filter
  // without a database answer.
  if (!conn) {
    if (probe) {
      DLOG_ERROR(kTarget, "{}: Failed to acquire connection from pool after {}: {}", op,
                 debug_duration(Clock::now() - start), conn.error().display());
      DLOG_DEBUG(kTarget, "{}: Pool status after failed acquisition: size={}, idle={}", op, pool.size(),
                 pool.idle());
    } else {
      log_db_error(op, conn.error(), signature, error_details);
    }
    co_return std::nullopt;
  }
  if (probe)
    DLOG_DEBUG(kTarget, "{}: Successfully acquired connection from pool in {}", op,
               debug_duration(Clock::now() - start));
  co_return std::move(*conn);
}

// Runs a decision's stored function on `conn`: its readable first row, or
// nothing after the lines of an error, no row or an unreadable row.
base_utils::Task<std::optional<DecisionRow>> ask_decision(std::string_view op, PooledConnection& conn,
                                                          const PgPool& pool, std::string_view sql,
                                                          std::span<const QueryParam> params,
                                                          std::string_view signature, bool error_details,
                                                          std::string_view api_user, std::string_view api_id) {
  // The timeout comes from the pool's settings, which pool_settings_from_environment may have
  // capped.
  auto querying = conn.query_first_row_async(sql, params, pool.settings().query_timeout);
  auto answer = co_await querying;
  // The connection goes back to the pool as soon as the answer arrives, before the row is checked
  // or logged, so an unreadable row never holds it.
  conn.release();
  if (!answer) {
    log_db_error(op, answer.error(), signature, error_details);
    co_return std::nullopt;
  }
  // The outer result is the query's success; the inner optional is whether any row came back.
  if (!*answer) {
    DLOG_DEBUG(kTarget, "{}: OBO query returned no results", op);
    co_return std::nullopt;
  }
  auto row = decision_row(**answer);
  if (!row) {
    // Half-read rows are never applied: the decision goes on as without one.
    DLOG_ERROR(kTarget, "{}: OBO query returned an unreadable row", op);
    co_return std::nullopt;
  }
  DLOG_DEBUG(kTarget, "{}: Postgres OBO query returned ({}, {}), input: ({}, {})", op, row->user, row->api_id,
             api_user, api_id);
  co_return row;
}

// The edge filter's verdict on the decision. A filter that cannot decide
// keeps every nmer redacted: no failure lets denied content through.
base_utils::Task<bool> filter_edges(std::string_view op, std::span<const std::uint64_t> nmers,
                                    OboResult& decision) {
  // On success the filter's result replaces the whole decision, redact_nmers included, so whatever
  // the database set is what the filter returned.
  auto filtering = get_nmer_edge_and_auth_async(nmers, decision);
  auto filtered = co_await filtering;
  if (filtered) {
    decision = std::move(*filtered);
    co_return true;
  }
  const FilterError& failure = filtered.error();
  // Only a failed lookup gets the error line; every failure gets the warning, and then every nmer
  // is marked for redaction.
  if (failure.lookup_failed) DLOG_ERROR(kTarget, "{}: Failed to get nmer edge and auth: {}", op, failure.text);
  DLOG_WARN(kTarget, "{}: The graph filter could not decide ({}); redacting all {} nmers", op, failure.text,
            nmers.size());
  decision.redact_nmers.assign(nmers.begin(), nmers.end());
  co_return false;
}

// Whether the configuration has OBO on: only then does a decision without a
// usable processor go on to the graph filter.
bool obo_on(const config::ProcessorConfig& config) { return config.obo.enable_obo == true; }

std::vector<std::uint8_t> finish(std::span<const std::uint8_t> chunk, const FingerprintMap& chunk_dict,
                                 const OboResult& decision, const config::ProcessorConfig& config,
                                 std::string_view prefix) {
  // An empty redaction list returns the chunk unchanged, even under the by_values or by_keys
  // strategy, which would otherwise replace it whole.
  if (decision.redact_nmers.empty()) return copy_of(chunk);
  return redact_chunk(chunk, chunk_dict, decision.redact_nmers, config, prefix);
}

}  // namespace

// ---- helpers ----

OboResult make_obo_result(std::string_view api_user, std::string_view api_id, std::optional<std::string_view> obo_user,
                          std::optional<std::string_view> obo_api) {
  // Each override is used only when it is present and non-empty. For example, obo_user "" falls
  // back to api_user. The redaction list starts empty.
  return OboResult{std::string(obo_user && !obo_user->empty() ? *obo_user : api_user),
                   std::string(obo_api && !obo_api->empty() ? *obo_api : api_id), {}};
}

std::string_view strip_api_suffix(std::string_view api_id) {
  // Only one trailing "-P" or "-G" is removed: "abc-P-G" becomes "abc-P". Every entry point strips
  // the id before using the set, so marked ids and checked ids agree.
  if (api_id.ends_with("-P") || api_id.ends_with("-G")) api_id.remove_suffix(2);
  return api_id;
}

std::string redaction_marker_text(std::uint64_t byte_count) {
  // The byte count is the length of the redacted bytes, followed by kRedactionMarkerTag. For
  // example, 12 gives "!-REDACTED 12B " plus the tag and "-!".
  return fmt::format("!-REDACTED {}B {}-!", byte_count, kRedactionMarkerTag);
}

std::vector<std::uint8_t> redaction_marker(std::uint64_t byte_count) {
  // A space on each side makes the marker two bytes longer than its text, so redacted output is
  // not the size of the input.
  const std::string text = " " + redaction_marker_text(byte_count) + " ";
  return {text.begin(), text.end()};
}

// Replaces non-overlapping matches from left to right; the search goes on after each match, so the
// inserted replacement is never searched. For example, "aaaa" with pattern "aa" and replacement
// "X" gives "XX". An empty pattern, or one longer than the text, copies the text.
std::vector<std::uint8_t> replace_bytes(std::span<const std::uint8_t> text, std::span<const std::uint8_t> pattern,
                                        std::span<const std::uint8_t> replacement) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  if (pattern.empty() || pattern.size() > text.size()) {
    out.assign(text.begin(), text.end());
    return out;
  }
  std::size_t copied = 0;
  // memmem finds each occurrence without comparing at every position: a
  // block is searched once per redacted chunk.
  while (const void* found = ::memmem(text.data() + copied, text.size() - copied, pattern.data(), pattern.size())) {
    const std::size_t pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - text.data());
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(copied),
               text.begin() + static_cast<std::ptrdiff_t>(pos));
    out.insert(out.end(), replacement.begin(), replacement.end());
    copied = pos + pattern.size();
  }
  out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(copied), text.end());
  return out;
}

std::vector<std::string> parse_pg_text_array(std::string_view text) {
  text = base_utils::trim_whitespace(text);
  std::vector<std::string> entries;
  // Every leading '{' and trailing '}' is stripped, so nested braces flatten. Pieces are split at
  // every comma, trimmed, and dropped when empty; quotes stay. For example, " {alice, bob,,} "
  // gives ["alice", "bob"].
  if (text.empty() || text == "{}") return entries;
  while (text.starts_with('{')) text.remove_prefix(1);
  while (text.ends_with('}')) text.remove_suffix(1);
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = base_utils::trim_whitespace(text.substr(0, comma));
    if (!piece.empty()) entries.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

bool is_user_authorized(const std::optional<std::vector<std::string>>& allow_list, std::string_view user) {
  // No list, an empty list, or an entry "all" each authorize every user, in that order; only a
  // non-empty list without "all" can deny.
  if (!allow_list) {
    DLOG_INFO(kTarget, "User '{}' AUTHORIZED: no restrictions (allow list is None)", user);
    return true;
  }
  if (allow_list->empty()) {
    DLOG_INFO(kTarget, "User '{}' AUTHORIZED: empty allow list (permits all)", user);
    return true;
  }
  // "all" must match exactly and is case-sensitive; an entry "ALL" is only compared as a user's
  // name.
  if (std::ranges::find(*allow_list, "all") != allow_list->end()) {
    DLOG_INFO(kTarget, "User '{}' AUTHORIZED: allow list contains 'all'", user);
    return true;
  }
  // The literal is not unquoted and splits at commas inside quotes, so an
  // entry holding a quote or backslash is a fragment, never a user's name.
  const bool found = std::ranges::any_of(*allow_list, [&](const std::string& entry) {
    return entry == user && entry.find_first_of("\"\\") == std::string::npos;
  });
  if (found) {
    DLOG_INFO(kTarget, "User '{}' AUTHORIZED: user found in allow list", user);
    return true;
  }
  DLOG_WARN(kTarget, "User '{}' DENIED: not found in allow list {}", user, base_utils::debug_value(*allow_list));
  return false;
}

bool is_original_call(std::string_view api_id) {
  api_id = strip_api_suffix(api_id);
  // The records are written after the lambda returns, with the read lock let go. A lock that
  // cannot be taken counts as not an original call.
  return base_utils::log::emit_after([&] {
    auto guard = original_call_apis().read();
    if (!guard) {
      DLOG_ERROR(kTarget, "Failed to acquire read lock for original_call_apis: {}", guard.error().text());
      return false;
    }
    DLOG_DEBUG(kTarget, "is_original_call: Checking if {} is in original_call_apis", api_id);
    return (*guard)->contains(api_id);
  });
}

// Changes the set under its write lock; the change's records are emitted once
// the lock is let go.
template <class Change>
void change_original_calls(Change change) {
  // A lock that cannot be taken only logs: the change is dropped, and the caller is not told.
  base_utils::log::emit_after([&] {
    auto guard = original_call_apis().write();
    if (!guard) {
      DLOG_ERROR(kTarget, "Failed to acquire write lock for original_call_apis: {}", guard.error().text());
      return;
    }
    change(**guard);
  });
}

void add_original_call(std::string_view api_id) {
  api_id = strip_api_suffix(api_id);
  change_original_calls([&](ApiSet& apis) {
    DLOG_DEBUG(kTarget, "add_original_call: Adding {} to original_call_apis", api_id);
    // Inserting an id already present leaves the set unchanged.
    apis.insert(std::string(api_id));
  });
}

void remove_original_call(std::string_view api_id) {
  api_id = strip_api_suffix(api_id);
  change_original_calls([&](ApiSet& apis) {
    DLOG_DEBUG(kTarget, "remove_original_call: Removing {} from original_call_apis", api_id);
    // The lookup takes the string_view through TextHash; an absent id leaves the set unchanged.
    if (auto found = apis.find(api_id); found != apis.end()) apis.erase(found);
  });
}

// ---- processor start and release ----

std::expected<ConnectParams, std::string> connection_params(const config::OboConfig& obo) {
  // The host, user and password are required. The port defaults to "5432" and the database to
  // "postgres".
  if (!obo.postgres_host) return std::unexpected(std::string("Missing postgres_host in config"));
  if (!obo.postgres_user) return std::unexpected(std::string("Missing postgres_user in config"));
  if (!obo.postgres_password) return std::unexpected(std::string("Missing postgres_password in config"));
  // libpq's own texts quote the host as given, user information and all.
  base_utils::set_setting_secrets("database", config::database_secrets(obo));
  return ConnectParams{*obo.postgres_host, obo.postgres_port.value_or("5432"), *obo.postgres_user,
                       *obo.postgres_password, obo.postgres_database.value_or("postgres")};
}

std::string masked_connection_url(const ConnectParams& params) {
  // Only the password is masked; user, host, port and database appear as given.
  return fmt::format("postgresql://{}:*****@{}:{}/{}", params.user, params.host, params.port, params.dbname);
}

PoolSettings pool_settings_from_environment() {
  PoolSettings settings;
  const std::optional<std::string> set = base_utils::env_var(kMaxWaitVariable);
  if (!set) return settings;
  // The whole value must be decimal digits and above zero. "20ms" fails because the parse stops
  // before the end, and "0" fails the positive check; both keep the built-in waits.
  std::uint64_t ms = 0;
  const char* end = set->data() + set->size();
  if (const auto parsed = std::from_chars(set->data(), end, ms); parsed.ec != std::errc{} || parsed.ptr != end ||
                                                                   ms == 0) {
    DLOG_WARN(kTarget, "{} is not a positive number of milliseconds ('{}'); using the built-in waits",
              kMaxWaitVariable, *set);
    return settings;
  }
  // The value is clamped to INT32_MAX ms, and each of the six waits only shrinks. For example,
  // "2000" turns a 5000 ms query timeout into 2000 ms and leaves a 1000 ms wait unchanged.
  // after_pool_created is left as it is.
  const Millis cap(static_cast<Millis::rep>(std::min<std::uint64_t>(ms, INT32_MAX)));
  for (Millis* wait : {&settings.acquire_timeout, &settings.test_timeout, &settings.query_timeout,
                       &settings.initial_acquire_timeout, &settings.ping_timeout, &settings.diagnostic_timeout})
    *wait = std::min(*wait, cap);
  return settings;
}

std::expected<void, std::string> initialize(OboProcessor& processor, const config::ProcessorConfig& config) {
  // The overload with explicit settings never reads the environment variable.
  return initialize(processor, config, pool_settings_from_environment());
}

std::expected<void, std::string> initialize(OboProcessor& processor, const config::ProcessorConfig& config,
                                            const PoolSettings& settings) {
  // With OBO disabled the processor is marked initialized but gets no pool; decisions then return
  // chunks unchanged, since obo_on is false.
  if (!config.obo.enable_obo.value_or(false)) {
    DLOG_INFO(kTarget, "OBO is disabled in configuration, skipping initialization");
    processor.set_initialized(true);
    return {};
  }
  DLOG_DEBUG(kTarget, "initialize: Starting OBO processor initialization");
  // This check comes after the disabled branch, so a repeat call with OBO on returns before any
  // pool is built.
  if (processor.initialized()) {
    DLOG_DEBUG(kTarget, "initialize: OBO processor already initialized, skipping");
    return {};
  }
  auto params = connection_params(config.obo);
  if (!params) {
    DLOG_ERROR(kTarget, "Failed to build PostgreSQL connection URL: {}", params.error());
    return std::unexpected("Error building connection URL: " + params.error());
  }
  DLOG_DEBUG(kTarget, "initialize: Successfully built PostgreSQL connection URL");
  DLOG_DEBUG(kTarget, "initialize: Attempting to connect to PostgreSQL at: {}", masked_connection_url(*params));

  std::shared_ptr<PgPool> pool = PgPool::create(std::move(*params), settings);
  const auto step_start = Clock::now();
  // Opening the minimum connections and the first acquisition share one acquire_timeout: the
  // acquisition gets what is left, clamped at zero.
  auto opened = pool->open_minimum(settings.acquire_timeout);
  if (opened) {
    const auto left = settings.acquire_timeout - std::chrono::duration_cast<Millis>(Clock::now() - step_start);
    auto first = pool->acquire(std::max(left, Millis(0)));
    if (!first) opened = std::unexpected(std::move(first.error()));
  }
  if (!opened) {
    const std::string text = opened.error().display();
    DLOG_ERROR(kTarget, "Failed to connect to PostgreSQL: {}", text);
    return std::unexpected("Failed to connect to PostgreSQL: " + text);
  }
  DLOG_DEBUG(kTarget, "initialize: Successfully created PostgreSQL connection pool: size={}, idle={}", pool->size(),
             pool->idle());
  DLOG_INFO(kTarget, "Testing initial pool connection with 15s timeout...");
  // The hook runs once the pool is open, before the test acquisition and ping.
  if (settings.after_pool_created) settings.after_pool_created();

  auto start = Clock::now();
  auto conn = pool->acquire(settings.initial_acquire_timeout);
  if (!conn) {
    // A pool timeout gets its own message; any other failure reports the elapsed time. Both end
    // initialization with no pool set.
    if (conn.error().kind() == DbError::Kind::PoolTimedOut) {
      DLOG_ERROR(kTarget,
                 "Timeout (15s) acquiring connection from pool. Database may be unreachable or connection limit "
                 "exceeded.");
      return std::unexpected(std::string("Timeout acquiring initial test connection"));
    }
    const std::string text = conn.error().display();
    DLOG_ERROR(kTarget, "Failed to acquire connection from pool after {}: {}. Pool creation failed.",
               debug_duration(Clock::now() - start), text);
    return std::unexpected("Failed to acquire test connection: " + text);
  }
  DLOG_DEBUG(kTarget, "initialize: Acquired test connection in {}", debug_duration(Clock::now() - start));

  // A failed ping fails initialization; a query timeout is reported apart from other errors.
  if (auto pinged = conn->ping(settings.ping_timeout); !pinged) {
    if (pinged.error().kind() == DbError::Kind::QueryTimedOut) {
      DLOG_ERROR(kTarget, "Timeout (5s) during initial connection ping. Database may be overloaded or unreachable.");
      return std::unexpected(std::string("Timeout during initial connection ping"));
    }
    const std::string text = pinged.error().display();
    DLOG_ERROR(kTarget, "Initial connection ping failed: {}. Pool might be unhealthy.", text);
    return std::unexpected("Initial connection ping failed: " + text);
  }
  DLOG_DEBUG(kTarget,
             "initialize: Initial connection ping successful. Running diagnostic query (SELECT 1) with 5s timeout...");

  start = Clock::now();
  // A failed diagnostic query is only logged: initialization still succeeds after a good ping.
  if (auto selected = conn->query_first_row("SELECT 1", {}, settings.diagnostic_timeout); selected) {
    DLOG_DEBUG(kTarget,
               "initialize: Diagnostic query (SELECT 1) successful in {}. Connection usable immediately after ping.",
               debug_duration(Clock::now() - start));
  } else if (selected.error().kind() == DbError::Kind::QueryTimedOut) {
    DLOG_ERROR(kTarget,
               "Timeout (5s) during diagnostic query (SELECT 1) immediately after ping. Connection might be stuck.");
  } else {
    DLOG_ERROR(kTarget, "Diagnostic query (SELECT 1) failed immediately after ping: {}. Possible lingering issue?",
               selected.error().display());
  }

  // The pool is stored and the processor marked initialized only after every check passed, so an
  // error return leaves it uninitialized and a later call tries again.
  processor.set_pool(std::move(pool));
  processor.set_initialized(true);
  DLOG_DEBUG(kTarget, "initialize: Successfully initialized OBO processor after connection test.");
  conn->release();
  return {};
}

// Without a pool this does nothing. set_pool(nullptr) drops the processor's shared_ptr only; the
// initialized flag is not changed.
void release(OboProcessor& processor) {
  if (!processor.has_pool()) return;
  DLOG_DEBUG(kTarget, "drop: Disposing connection pool with {} connections ({} idle)", processor.pool()->size(),
             processor.pool()->idle());
  DLOG_INFO(kTarget, "OBO processor being dropped - connection pool will be cleaned up by runtime");
  processor.set_pool(nullptr);
}

// ---- chunk redaction ----

std::vector<std::uint8_t> redact_chunk(std::span<const std::uint8_t> chunk, const FingerprintMap& chunk_dict,
                                       std::span<const std::uint64_t> redact, const config::ProcessorConfig& config,
                                       std::string_view prefix) {
  // With no global settings or no strategy, by_nmers applies.
  const auto kind = config.global && config.global->redaction_strategy ? config.global->redaction_strategy->kind()
                                                                       : config::RedactionStrategy::Kind::ByNmers;
  // by_values and by_keys both replace the whole chunk with one marker for its size, and ignore
  // `redact`.
  if (kind == config::RedactionStrategy::Kind::ByValues) {
    DLOG_DEBUG(kTarget, "{}Redacting entire {}b chunk (by_values mode)", prefix, chunk.size());
    return redaction_marker(chunk.size());
  }
  if (kind == config::RedactionStrategy::Kind::ByKeys) {
    DLOG_DEBUG(kTarget, "{}Redacting entire {}b chunk (by_keys mode, non-JSON)", prefix, chunk.size());
    return redaction_marker(chunk.size());
  }
  DLOG_DEBUG(kTarget, "{}Redacting {} sequences (by_nmers mode)", prefix, redact.size());
  // Only the dictionary's sequences whose nmer is in `redact` are replaced; nmers in `redact` but
  // not in the dictionary have no effect.
  const std::unordered_set<std::uint64_t> wanted(redact.begin(), redact.end());
  // Longest first, equal lengths in the map's order (a stable sort, with the
  // arrival index as tie-break: clang's libstdc++ build rejects stable_sort).
  std::vector<std::pair<pipeline::ChunkView, std::size_t>> selected;
  for (const auto& [nmer, bytes] : chunk_dict)
    if (wanted.contains(nmer)) selected.emplace_back(bytes, selected.size());
  // Longer sequences go first, so a short nmer inside a longer one cannot break the longer match
  // before it is replaced. For example, lengths 8, 3, 8 arriving 0, 1, 2 are ordered (8,0), (8,2),
  // (3,1).
  std::ranges::sort(selected, [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.second < b.second;
  });
  std::vector<std::uint8_t> out = copy_of(chunk);
  // Each replacement runs over the previous output, not the original chunk.
  for (const auto& [bytes, arrival] : selected) out = replace_bytes(out, bytes, redaction_marker(bytes.size()));
  return out;
}

// ---- decisions ----

OboOutcome request_obo(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict, std::string_view mime_type,
                       std::string_view api_user, std::string_view api_id, const OboProcessor& processor,
                       const config::ProcessorConfig& config, bool mark_original) {
  // The sync entry points drive their async task with run_with_probe and return its result.
  return run_with_probe(
      request_obo_async(chunk, std::move(chunk_dict), mime_type, api_user, api_id, processor, config, mark_original));
}

base_utils::Task<OboOutcome> request_obo_async(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict,
                                               std::string_view /*mime_type*/, std::string_view api_user,
                                               std::string_view api_id, const OboProcessor& processor,
                                               const config::ProcessorConfig& config, bool mark_original) {
  constexpr std::string_view op = "request_obo";
  constexpr std::string_view signature = "request_obo(nmers bigint[], api_user text, api_id text)";
  // The id is stripped before the decision is built, so the query, the result and the
  // original-call set all see the same id.
  api_id = strip_api_suffix(api_id);
  OboResult decision = make_obo_result(api_user, api_id);
  const std::vector<std::uint64_t> nmers = keys_of(chunk_dict);
  // With OBO off the chunk comes back unchanged and the filter is skipped. With OBO on the code
  // falls through to the edge filter with the decision built from the inputs.
  if (!processor.usable()) {
    DLOG_ERROR(kTarget, "request_obo: Failed to initialize OBO database");
    // With OBO on, a missing database is a database failure: the graph
    // filter still decides.
    if (!obo_on(config)) co_return OboOutcome{copy_of(chunk), std::move(decision)};
  } else {
    PgPool& pool = *processor.pool();
    log_decision_start(op, pool, chunk_dict.size(), api_user, api_id);
    auto taking = take_connection(op, pool, signature, true);
    // With no connection the database step is skipped and the decision keeps the input user and
    // id.
    if (auto conn = co_await taking) {
      DLOG_DEBUG(kTarget, "request_obo: nmer_keys: [{}]", nmer_list(nmers));
      DLOG_DEBUG(kTarget, "request_obo: Executing SQL query: {}", kRequestSql);
      DLOG_DEBUG(kTarget, "request_obo: Parameters: nmers=[{}], api_user={}, api_id={}", nmer_list(nmers), api_user,
                 api_id);
      const QueryParam params[] = {std::span<const std::uint64_t>(nmers), api_user, api_id};
      auto asking = ask_decision(op, *conn, pool, kRequestSql, params, signature, true, api_user, api_id);
      if (auto row = co_await asking) {
        // An id is marked only when marking is asked for, the database returns the stripped
        // request id, and the id is not marked yet; the read check avoids taking the write lock
        // every time.
        if (mark_original && row->api_id == api_id && !is_original_call(row->api_id)) {
          DLOG_DEBUG(kTarget, "request_obo: Marking {} as an original call", row->api_id);
          add_original_call(row->api_id);
        }
        // The row replaces user and id before filtering, so the edge filter sees the database's
        // answer.
        decision.user_name = std::move(row->user);
        decision.api_id = std::move(row->api_id);
      }
    }
  }
  auto filtering = filter_edges(op, nmers, decision);
  (void)co_await filtering;
  std::vector<std::uint8_t> out = finish(chunk, chunk_dict, decision, config, "request_obo: ");
  co_return OboOutcome{std::move(out), std::move(decision)};
}

OboOutcome response_obo(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict, std::string_view mime_type,
                        std::string_view api_user, std::string_view api_id, std::string_view obo_user,
                        std::string_view obo_api, const OboProcessor& processor,
                        const config::ProcessorConfig& config, bool terminate_original) {
  return run_with_probe(response_obo_async(chunk, std::move(chunk_dict), mime_type, api_user, api_id, obo_user,
                                           obo_api, processor, config, terminate_original));
}

base_utils::Task<OboOutcome> response_obo_async(std::span<const std::uint8_t> chunk, FingerprintMap chunk_dict,
                                                std::string_view /*mime_type*/, std::string_view api_user,
                                                std::string_view api_id, std::string_view obo_user,
                                                std::string_view obo_api, const OboProcessor& processor,
                                                const config::ProcessorConfig& config, bool terminate_original) {
  constexpr std::string_view op = "response_obo";
  constexpr std::string_view signature =
      "response_obo(nmers bigint[], api_user text, api_id text, obo_user text, obo_api text)";
  api_id = strip_api_suffix(api_id);
  // The caller's obo_user and obo_api override the inputs when non-empty, until a database row
  // replaces them.
  OboResult decision = make_obo_result(api_user, api_id, obo_user, obo_api);
  const std::vector<std::uint64_t> nmers = keys_of(chunk_dict);
  if (!processor.usable()) {
    DLOG_WARN(kTarget, "response_obo: OBO database not initialized. Call request_obo() first.");
    if (!obo_on(config)) co_return OboOutcome{copy_of(chunk), std::move(decision)};
  } else {
    PgPool& pool = *processor.pool();
    log_decision_start(op, pool, chunk_dict.size(), api_user, api_id);
    auto taking = take_connection(op, pool, signature, false);
    if (auto conn = co_await taking) {
      DLOG_DEBUG(kTarget, "response_obo: Executing SQL query: {}", kResponseSql);
      DLOG_DEBUG(kTarget,
                 "response_obo: Parameters: nmers ({} values)=[{}{}], api_user={}, api_id={}, obo_user={}, "
                 "obo_api={}",
                 nmers.size(), nmer_list(nmers, kParameterNmers), nmers.size() > kParameterNmers ? ", ..." : "",
                 api_user, api_id, obo_user, obo_api);
      const QueryParam params[] = {std::span<const std::uint64_t>(nmers), api_user, api_id, obo_user, obo_api};
      auto asking = ask_decision(op, *conn, pool, kResponseSql, params, signature, false, api_user, api_id);
      if (auto row = co_await asking) {
        // Termination needs terminate_original, a row id that is empty or equal to the stripped
        // request id, and a marked id. Its count is ignored, and it finishes before the row's
        // values are taken.
        if (terminate_original && (row->api_id.empty() || row->api_id == api_id) && is_original_call(api_id)) {
          DLOG_DEBUG(kTarget, "response_obo: API {} is an original call, terminating", api_id);
          auto terminating = original_call_terminated_async(processor, api_user, api_id);
          (void)co_await terminating;
        }
        decision.user_name = std::move(row->user);
        decision.api_id = std::move(row->api_id);
      }
    }
  }
  auto filtering = filter_edges(op, nmers, decision);
  (void)co_await filtering;
  std::vector<std::uint8_t> out = finish(chunk, chunk_dict, decision, config, "response_obo: ");
  co_return OboOutcome{std::move(out), std::move(decision)};
}

std::int32_t original_call_terminated(const OboProcessor& processor, std::string_view api_user,
                                      std::string_view api_id) {
  return run_with_probe(original_call_terminated_async(processor, api_user, api_id));
}

// Returns the database's count of ended calls, or 0 when the processor is unusable, the query
// fails, no row comes back, or the value cannot be read.
base_utils::Task<std::int32_t> original_call_terminated_async(const OboProcessor& processor,
                                                              std::string_view api_user, std::string_view api_id) {
  api_id = strip_api_suffix(api_id);
  if (!processor.usable()) {
    DLOG_WARN(kTarget, "original_call_terminated: OBO database not initialized");
    co_return 0;
  }
  DLOG_DEBUG(kTarget, "original_call_terminated: Terminating call {}", api_id);
  const QueryParam params[] = {api_user, api_id};
  // The query runs on the pool directly, without take_connection, so there are no probe lines and
  // no explicit timeout is passed.
  auto querying = processor.pool()->query_first_row_async(kTerminatedSql, params);
  auto answer = co_await querying;
  if (!answer) {
    DLOG_ERROR(kTarget, "original_call_terminated: OBO Database error: {}", answer.error().display());
    co_return 0;
  }
  if (!*answer) {
    DLOG_DEBUG(kTarget, "original_call_terminated: Query returned no results");
    co_return 0;
  }
  const Row& row = **answer;
  std::int32_t ended = 0;
  if (row.values.empty() || !row.values[0] || row.types[0] != kInt4Oid ||
      std::from_chars(row.values[0]->data(), row.values[0]->data() + row.values[0]->size(), ended).ec != std::errc{}) {
    DLOG_ERROR(kTarget, "original_call_terminated: OBO query returned an unreadable row");
    co_return 0;
  }
  // Only a positive count forgets the id; zero or a negative count leaves it marked.
  if (ended > 0) remove_original_call(api_id);
  co_return ended;
}

bool check_and_terminate_original_call(const OboProcessor& processor, std::string_view direction,
                                       std::string_view api_user, std::string_view api_id,
                                       std::string_view obo_api) {
  return run_with_probe(check_and_terminate_original_call_async(processor, direction, api_user, api_id, obo_api));
}

base_utils::Task<bool> check_and_terminate_original_call_async(const OboProcessor& processor,
                                                               std::string_view direction, std::string_view api_user,
                                                               std::string_view api_id, std::string_view obo_api) {
  api_id = strip_api_suffix(api_id);
  obo_api = strip_api_suffix(obo_api);
  const bool orig = is_original_call(api_id);
  DLOG_DEBUG(kTarget,
             "check_and_terminate_original_call: Direction={}, api_user={}, api_id={}, obo_api={}, "
             "is_original_call={}",
             direction, api_user, api_id, obo_api, orig);
  // Both ids are stripped first, so "x-P" and "x-G" both become "x" and count as the same API; an
  // empty obo_api also counts as the same.
  const bool same_api = obo_api.empty() || obo_api == api_id;
  // direction must be exactly "request" or "response"; any other value, a request for an id
  // already marked, or a response for an unmarked id takes no action and returns false.
  if (direction == "request" && !orig && same_api) {
    DLOG_DEBUG(kTarget, "check_and_terminate_original_call: Marking {} as an original call", api_id);
    add_original_call(api_id);
    co_return true;
  }
  if (direction == "response" && orig && same_api) {
    DLOG_DEBUG(kTarget, "check_and_terminate_original_call: Terminating original API call: {}", api_id);
    auto terminating = original_call_terminated_async(processor, api_user, api_id);
    const std::int32_t ended = co_await terminating;
    DLOG_DEBUG(kTarget, "check_and_terminate_original_call: Termination result: {}", ended);
    // A response returns true only when the database reports at least one ended call, which also
    // forgets the id.
    co_return ended > 0;
  }
  DLOG_DEBUG(kTarget, "check_and_terminate_original_call: No action taken for api_id={}", api_id);
  co_return false;
}

}  // namespace dodidod::streaming_core::obo
