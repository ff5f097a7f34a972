#pragma once
// Host names looked up off the I/O loops, each within its caller's deadline,
// at no thread's cost. The hosts file and the name servers of resolv.conf
// are asked through c-ares, driven by I/O loop 0: a lookup is a query in
// flight, so any number of distinct names are looked up side by side and a
// name the name server never answers costs only the calls that need it.
// Names only the C library's other sources know (a hosts line in
// nsswitch.conf naming more than files and dns: myhostname, mdns, ...) are
// asked of the C library when the name servers know no such name; that
// lookup blocks its thread, so it runs on threads of its own, at most
// kMostSystemLookups at once, the rest queued.
//
// Callers that ask for a name already being looked up join that lookup; a
// caller gives up on its own deadline and leaves the lookup to end by the
// resolver's own timeouts. A name that answered is kept for a minute,
// whatever its TTL, as libcurl keeps one; a failed lookup is not kept.
//
// The answers go to the HTTP client (as libcurl's resolve entries) and to
// the database connections (as libpq's hostaddr), so neither library looks
// a name up itself: libcurl would join its lookup's thread on a loop's
// thread, and libpq's lookup has no deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base_utils/task.hpp"

namespace dodidod::base_utils {

inline constexpr std::size_t kMostSystemLookups = 8;
// Names asked of the name servers at once; more wait for their turn.
inline constexpr std::size_t kMostNameQueries = 4096;

// A name's addresses, in the resolver's order (RFC 6724), each once: numeric
// texts, IPv6 ones without brackets.
struct NameAnswer {
  std::vector<std::string> addresses;
};

struct NameLookupError {
  // NotFound: the name has no address, or the name server failed or gave up;
  // TimedOut: the caller's deadline passed first; Cancelled: its task was;
  // NoThread: no lookup could be started (thread or memory limits).
  enum class Kind { NotFound, TimedOut, Cancelled, NoThread };
  Kind kind;
  std::string text;  // the C library's words for the reason, or what stopped the lookup
};

using NameLookupResult = std::expected<std::shared_ptr<const NameAnswer>, NameLookupError>;

// An IPv4 address in dotted form or an IPv6 one (in brackets or not): no
// lookup needed.
bool is_address_literal(std::string_view host);

struct NameLookupBegun;

// A caller's interest in a lookup under way; dropping it withdraws the
// callback (one already running may still end).
class NameLookupTicket {
 public:
  NameLookupTicket() = default;
  NameLookupTicket(NameLookupTicket&& other) noexcept;
  NameLookupTicket& operator=(NameLookupTicket&& other) noexcept;
  NameLookupTicket(const NameLookupTicket&) = delete;
  NameLookupTicket& operator=(const NameLookupTicket&) = delete;
  ~NameLookupTicket();

  // For a forked child, whose lookups are the parent's: lets go without
  // touching them.
  void abandon() noexcept;

  struct Lookup;

 private:
  friend NameLookupBegun begin_name_lookup(std::string host, std::function<void(const NameLookupResult&)> on_done);
  NameLookupTicket(std::shared_ptr<Lookup> lookup, std::uint64_t id) : lookup_(std::move(lookup)), id_(id) {}
  void withdraw() noexcept;

  std::shared_ptr<Lookup> lookup_;
  std::uint64_t id_ = 0;
};

struct NameLookupBegun {
  // Had at once: a name known from a recent lookup, or none could start.
  // `on_done` is then never called.
  std::optional<NameLookupResult> outcome;
  NameLookupTicket ticket;
};

// Looks `host` up, or joins the lookup of it under way: `on_done` is called
// once, on an I/O loop's thread or a lookup thread, with its outcome, unless
// the ticket was dropped first. Throws std::bad_alloc having changed nothing.
NameLookupBegun begin_name_lookup(std::string host, std::function<void(const NameLookupResult&)> on_done);

// The same for a task: its outcome, or TimedOut once `deadline` passed, or
// Cancelled when the task is cancelled first.
Task<NameLookupResult> look_up_name(std::string host, std::chrono::steady_clock::time_point deadline);

// Lookups under way now, asked of the name servers or of the C library.
std::size_t name_lookups_running();
// Threads running the C library's lookups now.
std::size_t name_lookup_threads();

// Test seams. The name servers asked in place of resolv.conf's ("127.0.0.1:5300",
// comma-separated; empty: resolv.conf's again), with their timeout per try
// and number of tries; the lookups under way are dropped.
void set_name_servers_for_tests(std::string servers, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                int tries = 1);
// The sources of nsswitch.conf's hosts line, in place of the file's (none:
// the file's again).
void set_hosts_sources_for_tests(std::optional<std::vector<std::string>> sources);
// How the C library's lookup is done: getaddrinfo unless a test puts its own
// (given the name, gives its addresses or the reason there are none).
using NameLookupFunction = std::function<std::expected<std::vector<std::string>, std::string>(const std::string&)>;
void set_system_lookup_for_tests(NameLookupFunction function);
// Forgets the names kept from earlier lookups.
void forget_name_answers_for_tests();

}  // namespace dodidod::base_utils
