#include "base_utils/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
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

struct Kept {
  std::shared_ptr<const NameAnswer> answer;
  Clock::time_point until;
};

struct Registry final : ForkWatcher {
  std::mutex mutex;
  // Lookups queued or running, by key, and the queue in arrival order.
  std::unordered_map<std::string, std::shared_ptr<Lookup>> under_way;
  std::deque<std::shared_ptr<Lookup>> queued;
  std::size_t threads = 0;
  std::atomic<std::size_t> threads_seen{0};
  std::uint64_t next_id = 1;
  std::unordered_map<std::string, Kept> kept;
  NameLookupFunction function;

  // Held only around short changes of the lists, never across a lookup or a
  // callback, so a fork waits for no more than that and the child copies
  // whole lists.
  void before_fork() override { mutex.lock(); }
  void after_fork_in_parent() override { mutex.unlock(); }
  void after_fork_in_child() override {
    renew_after_fork(mutex);
    // The lookups and their waiters are the parent's; their memory is left,
    // as what their callbacks hold is the parent's too. The child's first
    // lookups start threads of its own.
    new std::unordered_map<std::string, std::shared_ptr<Lookup>>(std::move(under_way));
    new std::deque<std::shared_ptr<Lookup>>(std::move(queued));
    under_way.clear();
    queued.clear();
    threads = 0;
    threads_seen.store(0, std::memory_order_relaxed);
  }

  void set_threads(std::size_t count) {
    threads = count;
    threads_seen.store(count, std::memory_order_relaxed);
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
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (at->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
      if (at->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
      if (raw == nullptr || ::inet_ntop(at->ai_family, raw, text, sizeof text) == nullptr) continue;
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
  } catch (...) {
    ::freeaddrinfo(found);
    throw;
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return std::unexpected(std::string("No address associated with hostname"));
  return addresses;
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

std::unexpected<NameLookupError> no_thread(std::string why) {
  return std::unexpected(NameLookupError{NameLookupError::Kind::NoThread, std::move(why)});
}

// One lookup thread: takes queued lookups until none is left.
void work() {
  Registry& r = registry();
  for (;;) {
    std::shared_ptr<Lookup> lookup;
    NameLookupFunction function;
    {
      std::lock_guard hold(r.mutex);
      while (!r.queued.empty()) {
        std::shared_ptr<Lookup> next = std::move(r.queued.front());
        r.queued.pop_front();
        if (!next->waiters.empty()) {
          lookup = std::move(next);
          break;
        }
        // Nobody waits for it any more.
        r.under_way.erase(next->key);
      }
      if (!lookup) {
        r.set_threads(r.threads - 1);
        return;
      }
      try {
        function = r.function;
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
    Waiters waiters;
    {
      std::lock_guard hold(r.mutex);
      r.under_way.erase(lookup->key);
      waiters.swap(lookup->waiters);
      if (*outcome) {
        try {
          r.keep(lookup->key, **outcome);
        } catch (const std::bad_alloc&) {
          // Not kept: the next caller looks it up again.
        }
      }
    }
    run_waiters(waiters, *outcome);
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
  bool start = false;
  {
    std::lock_guard hold(r.mutex);
    if (auto answer = r.kept_answer(key)) return NameLookupBegun{NameLookupResult(std::move(answer)), {}};
    const auto it = r.under_way.find(key);
    const bool joined = it != r.under_way.end();
    if (joined) {
      lookup = it->second;
    } else {
      lookup = std::make_shared<Lookup>();
      lookup->name = std::move(host);
      lookup->key = key;
    }
    id = r.next_id++;
    lookup->waiters.emplace(id, std::move(on_done));
    if (!joined) {
      try {
        r.under_way.emplace(std::move(key), lookup);
        try {
          r.queued.push_back(lookup);
        } catch (...) {
          r.under_way.erase(lookup->key);
          throw;
        }
      } catch (...) {
        lookup->waiters.erase(id);
        throw;
      }
      start = r.threads < kMostNameLookups;
      if (start) r.set_threads(r.threads + 1);
    }
  }
  if (start) {
    std::string why;
    try {
      start_thread(work).detach();
    } catch (const ThreadStartError& error) {
      why = error.what();
    } catch (const std::bad_alloc&) {
      why = "out of memory";
    }
    if (!why.empty()) {
      // With no thread to run it, the lookup fails those who wait for it,
      // unless a running lookup thread takes it from the queue.
      Waiters waiters;
      {
        std::lock_guard hold(r.mutex);
        r.set_threads(r.threads - 1);
        if (r.threads == 0) {
          std::erase(r.queued, lookup);
          r.under_way.erase(lookup->key);
          waiters.swap(lookup->waiters);
        }
      }
      if (!waiters.empty()) {
        const NameLookupResult failed = no_thread("cannot start a name lookup: " + why);
        waiters.erase(id);
        run_waiters(waiters, failed);
        return NameLookupBegun{failed, {}};
      }
    }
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

std::size_t name_lookups_running() { return registry().threads_seen.load(std::memory_order_relaxed); }

void set_name_lookup_function_for_tests(NameLookupFunction function) {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  r.function = std::move(function);
}

void forget_name_answers_for_tests() {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  r.kept.clear();
}

}  // namespace dodidod::base_utils
