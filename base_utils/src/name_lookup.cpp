#include "base_utils/name_lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base_utils/ascii.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/io_loop.hpp"
#include "base_utils/thread_start.hpp"

namespace dodidod::base_utils {

using Clock = std::chrono::steady_clock;
using Waiter = std::function<void(const NameLookupResult&)>;
// By the waiter's id: thousands of calls may wait for one name, and each
// leaves on its own.
using Waiters = std::unordered_map<std::uint64_t, Waiter>;

struct NameLookupTicket::Lookup {
  std::string name;  // as the caller wrote it
  std::string key;   // in lower case: names are compared so
  Waiters waiters;
};

namespace {

using Lookup = NameLookupTicket::Lookup;

// As long as libcurl keeps an answer by default.
constexpr auto kKeepFor = std::chrono::seconds(60);
constexpr std::size_t kMostKept = 64;

// The C library's words for what went wrong, as its callers show them.
constexpr std::string_view kNoSuchName = "Name or service not known";
constexpr std::string_view kNoAddress = "No address associated with hostname";
constexpr std::string_view kTryAgain = "Temporary failure in name resolution";

struct Kept {
  std::shared_ptr<const NameAnswer> answer;
  Clock::time_point until;
};

// Where the name servers' lookups are asked, set by tests.
struct ServersForTests {
  std::string servers;
  std::chrono::milliseconds timeout{5000};
  int tries = 1;
};

struct Registry final : ForkWatcher {
  std::mutex mutex;
  // Lookups under way, by key.
  std::unordered_map<std::string, std::shared_ptr<Lookup>> under_way;
  std::atomic<std::size_t> running{0};
  std::uint64_t next_id = 1;
  std::unordered_map<std::string, Kept> kept;
  // The C library's lookups queued, in arrival order, and the threads that
  // run them.
  std::deque<std::shared_ptr<Lookup>> system_queued;
  std::size_t system_threads = 0;
  std::atomic<std::size_t> system_threads_seen{0};
  NameLookupFunction system_function;
  // Seams; `servers_set` counts changes, so the resolver knows its channel
  // is out of date.
  std::optional<ServersForTests> servers;
  std::uint64_t servers_set = 0;
  std::optional<std::vector<std::string>> sources;

  // Held only around short changes of the lists, never across a lookup or a
  // callback, so a fork waits for no more than that and the child copies
  // whole lists.
  void before_fork() override { mutex.lock(); }
  void after_fork_in_parent() override { mutex.unlock(); }
  void after_fork_in_child() override {
    renew_after_fork(mutex);
    // The lookups and their waiters are the parent's; their memory is left,
    // as what their callbacks hold is the parent's too. The child's first
    // lookups start afresh: its own queries, its own threads.
    new std::unordered_map<std::string, std::shared_ptr<Lookup>>(std::move(under_way));
    new std::deque<std::shared_ptr<Lookup>>(std::move(system_queued));
    under_way.clear();
    system_queued.clear();
    running.store(0, std::memory_order_relaxed);
    set_system_threads(0);
  }

  void set_system_threads(std::size_t count) {
    system_threads = count;
    system_threads_seen.store(count, std::memory_order_relaxed);
  }

  // Under the lock: a fresh answer kept for `key`.
  std::shared_ptr<const NameAnswer> kept_answer(const std::string& key) {
    const auto it = kept.find(key);
    if (it == kept.end()) return nullptr;
    if (Clock::now() < it->second.until) return it->second.answer;
    kept.erase(it);
    return nullptr;
  }

  void keep(const std::string& key, std::shared_ptr<const NameAnswer> answer) {
    const auto now = Clock::now();
    if (kept.size() >= kMostKept && !kept.contains(key)) {
      std::erase_if(kept, [&](const auto& entry) { return entry.second.until <= now; });
      if (kept.size() >= kMostKept) {
        kept.erase(std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
          return a.second.until < b.second.until;
        }));
      }
    }
    kept.insert_or_assign(key, Kept{std::move(answer), now + kKeepFor});
  }
};

Registry& registry() {
  static Registry* const made = [] {
    auto* r = new Registry();  // lives as long as the process
    watch_forks(r);
    return r;
  }();
  return *made;
}

// Made at load, with the other one-time parts of this file below: a fork may
// land inside any first use, and a child would wait for good on a one-time
// guard that a thread of its parent held.
[[maybe_unused]] Registry& g_registry_at_load = registry();

std::unexpected<NameLookupError> failure(NameLookupError::Kind kind, std::string_view why) {
  return std::unexpected(NameLookupError{kind, std::string(why)});
}

std::unexpected<NameLookupError> no_thread(std::string why) {
  return std::unexpected(NameLookupError{NameLookupError::Kind::NoThread, std::move(why)});
}

void run_waiters(Waiters& waiters, const NameLookupResult& outcome) noexcept {
  for (auto& [id, waiter] : waiters) {
    // A waiter ends its own failures; one that throws costs only itself.
    try {
      waiter(outcome);
    } catch (...) {
    }
  }
}

// The lookup is over: its waiters get the outcome, and an answer is kept.
void finish(const std::shared_ptr<Lookup>& lookup, const NameLookupResult& outcome) noexcept {
  Registry& r = registry();
  Waiters waiters;
  {
    std::lock_guard hold(r.mutex);
    if (const auto it = r.under_way.find(lookup->key); it != r.under_way.end() && it->second == lookup) {
      r.under_way.erase(it);
      r.running.fetch_sub(1, std::memory_order_relaxed);
    }
    waiters.swap(lookup->waiters);
    if (outcome) {
      try {
        r.keep(lookup->key, *outcome);
      } catch (const std::bad_alloc&) {
        // Not kept: the next caller looks it up again.
      }
    }
  }
  run_waiters(waiters, outcome);
}

// Whether anyone still waits for the lookup; one nobody waits for is
// dropped.
bool wanted(const std::shared_ptr<Lookup>& lookup) {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  if (!lookup->waiters.empty()) return true;
  if (const auto it = r.under_way.find(lookup->key); it != r.under_way.end() && it->second == lookup) {
    r.under_way.erase(it);
    r.running.fetch_sub(1, std::memory_order_relaxed);
  }
  return false;
}

// Adds a resolver's address in its numeric form, unless it is there already
// (both resolvers give an address once per socket type asked).
void add_address(std::vector<std::string>& addresses, int family, const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  if (family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (raw == nullptr || ::inet_ntop(family, raw, text, sizeof text) == nullptr) return;
  if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
}

// ---- the C library's lookups, on threads of their own ----

std::expected<std::vector<std::string>, std::string> system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(errno)));
    if (rc == EAI_MEMORY) throw std::bad_alloc();
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  try {
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) add_address(addresses, at->ai_family, at->ai_addr);
  } catch (...) {
    ::freeaddrinfo(found);
    throw;
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return std::unexpected(std::string(kNoAddress));
  return addresses;
}

// One lookup thread: takes queued lookups until none is left.
void system_work() {
  Registry& r = registry();
  for (;;) {
    std::shared_ptr<Lookup> lookup;
    NameLookupFunction function;
    {
      std::lock_guard hold(r.mutex);
      while (!r.system_queued.empty()) {
        std::shared_ptr<Lookup> next = std::move(r.system_queued.front());
        r.system_queued.pop_front();
        if (!next->waiters.empty()) {
          lookup = std::move(next);
          break;
        }
        // Nobody waits for it any more.
        if (const auto it = r.under_way.find(next->key); it != r.under_way.end() && it->second == next) {
          r.under_way.erase(it);
          r.running.fetch_sub(1, std::memory_order_relaxed);
        }
      }
      if (!lookup) {
        r.set_system_threads(r.system_threads - 1);
        return;
      }
      try {
        function = r.system_function;
      } catch (const std::bad_alloc&) {
      }
    }
    std::optional<NameLookupResult> outcome;
    try {
      auto found = function ? function(lookup->name) : system_lookup(lookup->name);
      if (found) {
        outcome.emplace(std::make_shared<const NameAnswer>(NameAnswer{std::move(*found)}));
      } else {
        outcome.emplace(std::unexpected(NameLookupError{NameLookupError::Kind::NotFound, std::move(found.error())}));
      }
    } catch (const std::bad_alloc&) {
      // The text fits the string itself: nothing is allocated for it.
      outcome.emplace(no_thread("out of memory"));
    }
    finish(lookup, *outcome);
  }
}

// Queues the lookup for the C library; a thread is started for it while
// fewer than the bound run.
void ask_system(const std::shared_ptr<Lookup>& lookup) noexcept {
  Registry& r = registry();
  bool queued = false;
  bool start = false;
  {
    std::lock_guard hold(r.mutex);
    try {
      r.system_queued.push_back(lookup);
      queued = true;
      start = r.system_threads < kMostSystemLookups;
      if (start) r.set_system_threads(r.system_threads + 1);
    } catch (const std::bad_alloc&) {
    }
  }
  if (!queued) return finish(lookup, no_thread("out of memory"));
  if (!start) return;
  const char* why = nullptr;
  std::string detail;
  try {
    start_thread(system_work).detach();
    return;
  } catch (const ThreadStartError& error) {
    why = "cannot start a name lookup";
    try {
      detail = error.what();
    } catch (const std::bad_alloc&) {
    }
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  }
  // With no thread to run it, the lookup fails those who wait for it,
  // unless a running lookup thread takes it from the queue.
  bool alone = false;
  {
    std::lock_guard hold(r.mutex);
    r.set_system_threads(r.system_threads - 1);
    if (r.system_threads == 0) {
      std::erase(r.system_queued, lookup);
      alone = true;
    }
  }
  if (!alone) return;
  std::string text;
  try {
    text = detail.empty() ? std::string(why) : std::string(why) + ": " + detail;
  } catch (const std::bad_alloc&) {
  }
  finish(lookup, no_thread(std::move(text)));
}

// ---- nsswitch.conf ----

// The sources of the hosts line (glibc's own default when there is none).
std::vector<std::string> hosts_sources() {
  std::ifstream file("/etc/nsswitch.conf");
  std::string line;
  while (std::getline(file, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, 6, "hosts:") != 0) continue;
    at += 6;
    std::vector<std::string> sources;
    bool in_action = false;
    std::string word;
    const auto flush = [&] {
      if (!word.empty() && !in_action) sources.push_back(ascii_lower(word));
      word.clear();
    };
    for (; at < line.size(); ++at) {
      const char c = line[at];
      if (c == '[') {
        flush();
        in_action = true;
      } else if (c == ']') {
        word.clear();
        in_action = false;
      } else if (c == ' ' || c == '\t') {
        flush();
      } else {
        word += c;
      }
    }
    flush();
    return sources;
  }
  return {"dns", "files"};
}

// Whether the C library knows names from more than the hosts file and the
// name servers. Read once, at load: nsswitch.conf does not change under a
// process.
const bool g_other_sources = [] {
  const std::vector<std::string> sources = hosts_sources();
  return std::any_of(sources.begin(), sources.end(), [](const std::string& s) { return s != "files" && s != "dns"; });
}();

bool other_sources() {
  Registry& r = registry();
  {
    std::lock_guard hold(r.mutex);
    if (r.sources) {
      return std::any_of(r.sources->begin(), r.sources->end(),
                         [](const std::string& s) { return s != "files" && s != "dns"; });
    }
  }
  return g_other_sources;
}

// ---- the name servers, through c-ares on I/O loop 0 ----

// Newer c-ares marks some calls of its older interface deprecated; these are
// the calls both the older and the newer library have.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Loop thread only, but for `sockets`, which a forked child closes.
struct Resolver {
  IoLoop* io = nullptr;
  ares_channel channel = nullptr;
  bool broken = false;  // no channel could be made: the C library answers
  std::uint64_t servers_set = 0;
  IoLoop::TimerId timer = 0;
  std::size_t asking = 0;
  std::deque<std::shared_ptr<Lookup>> waiting;  // beyond kMostNameQueries
  std::mutex sockets_mutex;
  std::unordered_set<int> sockets;

  void start(const std::shared_ptr<Lookup>& lookup);
  void ask(const std::shared_ptr<Lookup>& lookup);
  bool ensure_channel();
  void drop_channel();
  void rearm() noexcept;
  void answered(const std::shared_ptr<Lookup>& lookup, int status, ares_addrinfo* found) noexcept;
  void next_turns() noexcept;
};

std::mutex g_resolver_mutex;
Resolver* g_resolver = nullptr;

// In a forked child the loop that drove the resolver is the parent's: the
// child forgets it (its memory is left, its callbacks never run), closes its
// copies of the queries' sockets without a byte sent, and makes its own on
// first use.
struct ResolverForks final : ForkWatcher {
  void before_fork() override {
    g_resolver_mutex.lock();
    if (g_resolver != nullptr) g_resolver->sockets_mutex.lock();
  }
  void after_fork_in_parent() override {
    if (g_resolver != nullptr) g_resolver->sockets_mutex.unlock();
    g_resolver_mutex.unlock();
  }
  void after_fork_in_child() override {
    renew_after_fork(g_resolver_mutex);
    if (g_resolver == nullptr) return;
    for (const int fd : g_resolver->sockets) ::close(fd);
    g_resolver = nullptr;
  }
};

[[maybe_unused]] const bool g_resolver_watched_at_load = (watch_forks(new ResolverForks()), true);
// The library's own set-up, once for the process.
const int g_ares_library = ares_library_init(ARES_LIB_INIT_ALL);

std::expected<Resolver*, std::string> resolver() {
  auto loop = IoLoop::get(0);
  if (!loop) return std::unexpected(std::move(loop.error()));
  std::lock_guard hold(g_resolver_mutex);
  if (g_resolver == nullptr) {
    g_resolver = new Resolver();  // lives as long as the process (or until a fork)
    g_resolver->io = *loop;
  }
  return g_resolver;
}

void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<Resolver*>(data);
  try {
    if (readable == 0 && writable == 0) {
      self->io->unwatch(fd);
      std::lock_guard hold(self->sockets_mutex);
      self->sockets.erase(fd);
      return;
    }
    {
      std::lock_guard hold(self->sockets_mutex);
      self->sockets.insert(fd);
    }
    const std::uint32_t events = (readable != 0 ? EPOLLIN : 0u) | (writable != 0 ? EPOLLOUT : 0u);
    self->io->watch(fd, events, [self, fd](std::uint32_t got) {
      const bool in = (got & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
      const bool out = (got & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
      ares_process_fd(self->channel, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
      self->rearm();
    });
  } catch (const std::bad_alloc&) {
    // Unwatched, its queries end by c-ares's own timeouts.
  }
}

bool Resolver::ensure_channel() {
  Registry& r = registry();
  std::optional<ServersForTests> servers;
  std::uint64_t set = 0;
  {
    std::lock_guard hold(r.mutex);
    servers = r.servers;
    set = r.servers_set;
  }
  if (channel != nullptr && set == servers_set) return true;
  if (channel != nullptr) drop_channel();
  if (g_ares_library != ARES_SUCCESS) return false;
  ares_options options{};
  int mask = ARES_OPT_SOCK_STATE_CB;
  options.sock_state_cb = on_socket_state;
  options.sock_state_cb_data = this;
  if (servers) {
    mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    options.timeout = static_cast<int>(servers->timeout.count());
    options.tries = servers->tries;
  }
#ifdef ARES_OPT_QUERY_CACHE
  // Its answers would outlive a minute, and its failures would be kept.
  mask |= ARES_OPT_QUERY_CACHE;
  options.qcache_max_ttl = 0;
#endif
  if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) {
    channel = nullptr;
    return false;
  }
  if (servers && !servers->servers.empty() &&
      ares_set_servers_ports_csv(channel, servers->servers.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    channel = nullptr;
    return false;
  }
  servers_set = set;
  return true;
}

void Resolver::drop_channel() {
  // Its lookups end as failed, through `answered`.
  ares_channel old = std::exchange(channel, nullptr);
  ares_destroy(old);
  if (timer != 0) io->cancel_timer(std::exchange(timer, 0));
}

void Resolver::rearm() noexcept {
  if (timer != 0) io->cancel_timer(std::exchange(timer, 0));
  if (channel == nullptr) return;
  timeval left{};
  if (ares_timeout(channel, nullptr, &left) == nullptr) return;
  const auto when = Clock::now() + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
  try {
    timer = io->add_timer(when, [this] {
      timer = 0;
      if (channel != nullptr) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      rearm();
    });
  } catch (const std::bad_alloc&) {
    // The next socket event or lookup arms it again; the callers' own
    // deadlines end their waits meanwhile.
  }
}

struct Asked {
  Resolver* resolver;
  std::shared_ptr<Lookup> lookup;
};

void on_answer(void* data, int status, int /*timeouts*/, ares_addrinfo* found) {
  std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
  asked->resolver->answered(asked->lookup, status, found);
}

void Resolver::start(const std::shared_ptr<Lookup>& lookup) {
  if (asking >= kMostNameQueries) {
    try {
      waiting.push_back(lookup);
      return;
    } catch (const std::bad_alloc&) {
      return finish(lookup, no_thread("out of memory"));
    }
  }
  ask(lookup);
}

void Resolver::ask(const std::shared_ptr<Lookup>& lookup) {
  if (broken || !ensure_channel()) {
    // c-ares could not be set up here (its library or resolv.conf): the C
    // library answers instead.
    broken = true;
    return ask_system(lookup);
  }
  Asked* asked = nullptr;
  try {
    asked = new Asked{this, lookup};
  } catch (const std::bad_alloc&) {
    return finish(lookup, no_thread("out of memory"));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ++asking;
  // May answer at once (the hosts file), calling on_answer before it returns.
  ares_getaddrinfo(channel, lookup->name.c_str(), nullptr, &hints, on_answer, asked);
  rearm();
}

void Resolver::answered(const std::shared_ptr<Lookup>& lookup, int status, ares_addrinfo* found) noexcept {
  --asking;
  std::optional<NameLookupResult> outcome;
  try {
    if (status == ARES_SUCCESS) {
      std::vector<std::string> addresses;
      for (const ares_addrinfo_node* at = found != nullptr ? found->nodes : nullptr; at != nullptr; at = at->ai_next)
        add_address(addresses, at->ai_family, at->ai_addr);
      if (addresses.empty()) {
        status = ARES_ENODATA;
      } else {
        outcome.emplace(std::make_shared<const NameAnswer>(NameAnswer{std::move(addresses)}));
      }
    }
  } catch (const std::bad_alloc&) {
    outcome.emplace(no_thread("out of memory"));
  }
  if (found != nullptr) ares_freeaddrinfo(found);
  if (!outcome) {
    using Kind = NameLookupError::Kind;
    switch (status) {
      case ARES_ENOTFOUND:
      case ARES_ENODATA:
        // The name servers know no such name; the C library's other
        // sources may.
        if (other_sources()) {
          ask_system(lookup);
          return next_turns();
        }
        outcome.emplace(failure(Kind::NotFound, status == ARES_ENODATA ? kNoAddress : kNoSuchName));
        break;
      case ARES_EBADNAME:
      case ARES_EBADFAMILY: outcome.emplace(failure(Kind::NotFound, kNoSuchName)); break;
      case ARES_ENOMEM: outcome.emplace(no_thread("out of memory")); break;
      case ARES_ECANCELLED:
      case ARES_EDESTRUCTION: outcome.emplace(failure(Kind::Cancelled, "cancelled")); break;
      default: outcome.emplace(failure(Kind::NotFound, kTryAgain)); break;
    }
  }
  finish(lookup, *outcome);
  // A channel being dropped asks nothing until it is gone.
  if (status != ARES_EDESTRUCTION) next_turns();
}

// Lookups that waited for room among the queries, each asked once one
// ended; those nobody waits for any more are dropped.
void Resolver::next_turns() noexcept {
  while (asking < kMostNameQueries && !waiting.empty()) {
    std::shared_ptr<Lookup> next = std::move(waiting.front());
    waiting.pop_front();
    if (wanted(next)) ask(next);
  }
}

}  // namespace

bool is_address_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

NameLookupTicket::NameLookupTicket(NameLookupTicket&& other) noexcept
    : lookup_(std::move(other.lookup_)), id_(other.id_) {}

NameLookupTicket& NameLookupTicket::operator=(NameLookupTicket&& other) noexcept {
  if (this != &other) {
    withdraw();
    lookup_ = std::move(other.lookup_);
    id_ = other.id_;
  }
  return *this;
}

NameLookupTicket::~NameLookupTicket() { withdraw(); }

void NameLookupTicket::withdraw() noexcept {
  if (!lookup_) return;
  std::shared_ptr<Lookup> lookup = std::move(lookup_);
  Waiter dropped;  // what it holds goes outside the lock
  {
    Registry& r = registry();
    std::lock_guard hold(r.mutex);
    const auto it = lookup->waiters.find(id_);
    if (it != lookup->waiters.end()) {
      dropped = std::move(it->second);
      lookup->waiters.erase(it);
    }
  }
}

void NameLookupTicket::abandon() noexcept {
  // No lock is taken: the lookup is the parent's, and its waiter stays. A
  // lookup still under way is held by the lists the child left, so this is
  // never the last hold of a waiter's callback.
  lookup_.reset();
}

NameLookupBegun begin_name_lookup(std::string host, Waiter on_done) {
  Registry& r = registry();
  std::string key = ascii_lower(host);
  std::shared_ptr<Lookup> lookup;
  std::uint64_t id = 0;
  {
    std::lock_guard hold(r.mutex);
    if (auto answer = r.kept_answer(key)) return NameLookupBegun{NameLookupResult(std::move(answer)), {}};
    const auto it = r.under_way.find(key);
    const bool joined = it != r.under_way.end();
    if (joined) {
      lookup = it->second;
      id = r.next_id++;
      lookup->waiters.emplace(id, std::move(on_done));
      return NameLookupBegun{std::nullopt, NameLookupTicket(std::move(lookup), id)};
    }
  }
  // A new lookup: made whole before anyone can join it.
  lookup = std::make_shared<Lookup>();
  lookup->name = std::move(host);
  lookup->key = key;
  auto found = resolver();
  if (!found) return NameLookupBegun{no_thread(std::move(found.error())), {}};
  Resolver* res = *found;
  {
    std::lock_guard hold(r.mutex);
    // Another caller may have begun the same name meanwhile.
    if (const auto it = r.under_way.find(key); it != r.under_way.end()) {
      std::shared_ptr<Lookup> other = it->second;
      id = r.next_id++;
      other->waiters.emplace(id, std::move(on_done));
      return NameLookupBegun{std::nullopt, NameLookupTicket(std::move(other), id)};
    }
    id = r.next_id++;
    lookup->waiters.emplace(id, std::move(on_done));
    try {
      r.under_way.emplace(std::move(key), lookup);
    } catch (...) {
      lookup->waiters.erase(id);
      throw;
    }
    r.running.fetch_add(1, std::memory_order_relaxed);
  }
  try {
    res->io->post([res, lookup] { res->start(lookup); });
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard hold(r.mutex);
      r.under_way.erase(lookup->key);
      r.running.fetch_sub(1, std::memory_order_relaxed);
      lookup->waiters.erase(id);
    }
    throw;
  }
  return NameLookupBegun{std::nullopt, NameLookupTicket(std::move(lookup), id)};
}

namespace {

// The deadline of one task's lookup, known to the loop thread only.
struct LookupTimer {
  IoLoop::TimerId id = 0;
};

}  // namespace

Task<NameLookupResult> look_up_name(std::string host, Clock::time_point deadline) {
  using Kind = NameLookupError::Kind;
  if (const auto* context = current_task_context(); context != nullptr && context->cancel->cancelled())
    co_return std::unexpected(NameLookupError{Kind::Cancelled, "cancelled"});
  if (Clock::now() >= deadline) co_return std::unexpected(NameLookupError{Kind::TimedOut, "timed out"});
  auto loop = IoLoop::get();
  if (!loop) co_return no_thread(std::move(loop.error()));
  IoLoop* io = *loop;
  NameLookupTicket ticket;
  auto timer = std::make_shared<LookupTimer>();
  bool timed = false;
  // A named awaiter: g++ 12 destroys a closure made inside a co_await
  // expression twice.
  auto waiting = wait_for<NameLookupResult>([&](Completion<NameLookupResult> done) {
    NameLookupBegun begun = begin_name_lookup(host, [done](const NameLookupResult& outcome) { done(outcome); });
    if (begun.outcome) {
      done(std::move(*begun.outcome));
      return;
    }
    ticket = std::move(begun.ticket);
    done.on_cancel([done] { done(std::unexpected(NameLookupError{Kind::Cancelled, "cancelled"})); });
    io->post([io, deadline, timer, done] {
      try {
        timer->id = io->add_timer(deadline, [done] { done(std::unexpected(NameLookupError{Kind::TimedOut, "timed out"})); });
      } catch (const std::bad_alloc&) {
        // A wait with no deadline could last as long as the name server.
        done(no_thread("out of memory"));
      }
    });
    timed = true;
  });
  NameLookupResult outcome = co_await waiting;
  ticket = NameLookupTicket();
  if (timed) {
    try {
      io->post([io, timer] { io->cancel_timer(timer->id); });
    } catch (const std::bad_alloc&) {
      // The timer fires in its time and finds the wait over.
    }
  }
  co_return outcome;
}

std::size_t name_lookups_running() { return registry().running.load(std::memory_order_relaxed); }

std::size_t name_lookup_threads() { return registry().system_threads_seen.load(std::memory_order_relaxed); }

void set_name_servers_for_tests(std::string servers, std::chrono::milliseconds timeout, int tries) {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  if (servers.empty()) {
    r.servers.reset();
  } else {
    r.servers = ServersForTests{std::move(servers), timeout, tries};
  }
  ++r.servers_set;
}

void set_hosts_sources_for_tests(std::optional<std::vector<std::string>> sources) {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  r.sources = std::move(sources);
}

void set_system_lookup_for_tests(NameLookupFunction function) {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  r.system_function = std::move(function);
}

void forget_name_answers_for_tests() {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  r.kept.clear();
}

}  // namespace dodidod::base_utils

#pragma GCC diagnostic pop
