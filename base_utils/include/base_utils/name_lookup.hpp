#pragma once
// Host names looked up off the I/O loops, a few at a time. The C library's
// lookup blocks its thread for as long as the name server keeps it (seconds
// per try, and a silent one is tried again), and nothing can stop it early:
// so lookups run on threads of their own, at most kMostNameLookups at once,
// the rest queued; callers that ask for a name already being looked up join
// that lookup; a caller gives up on its own deadline and leaves the lookup
// to end on its thread, where it still counts against the bound. A name
// that answered is kept for a minute. A lookup no caller waits for any more
// is dropped before it starts.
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

inline constexpr std::size_t kMostNameLookups = 4;

// A name's addresses, in the C library's order, each once: numeric texts,
// IPv6 ones without brackets.
struct NameAnswer {
  std::vector<std::string> addresses;
};

struct NameLookupError {
  // NotFound: the name has no address, or the name server failed or gave up;
  // TimedOut: the caller's deadline passed first; Cancelled: its task was;
  // NoThread: no lookup could be started (thread or memory limits).
  enum class Kind { NotFound, TimedOut, Cancelled, NoThread };
  Kind kind;
  std::string text;  // the C library's reason, or what stopped the lookup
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
// once, on a lookup thread, with its outcome, unless the ticket was dropped
// first. Throws std::bad_alloc having changed nothing.
NameLookupBegun begin_name_lookup(std::string host, std::function<void(const NameLookupResult&)> on_done);

// The same for a task: its outcome, or TimedOut once `deadline` passed, or
// Cancelled when the task is cancelled first.
Task<NameLookupResult> look_up_name(std::string host, std::chrono::steady_clock::time_point deadline);

// Lookups running now, each on a thread of its own.
std::size_t name_lookups_running();

// How a lookup is done: the C library's getaddrinfo unless a test puts its
// own (given the name, gives its addresses or the reason there are none).
using NameLookupFunction = std::function<std::expected<std::vector<std::string>, std::string>(const std::string&)>;
void set_name_lookup_function_for_tests(NameLookupFunction function);
// Forgets the names kept from earlier lookups.
void forget_name_answers_for_tests();

}  // namespace dodidod::base_utils
