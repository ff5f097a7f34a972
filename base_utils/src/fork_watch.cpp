#include "base_utils/fork_watch.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace dodidod::base_utils {
namespace {

struct Entry {
  ForkWatcher* watcher;
  Entry* next;
  Entry* previous;
};

// Everything here is constant-initialised and never destroyed: parts may
// start or stop watching while statics are made or torn down.

// Watchers that started since the list below last took them in, newest
// first. Starting to watch takes no lock: a fork under way holds the lock
// below, and a part made meanwhile (a first use) must not wait inside its
// making, where the child would find it half made.
std::atomic<Entry*> g_arrived{nullptr};
// Held from before a fork to after it, so no watcher goes meanwhile and the
// child copies a whole list. Guards the list.
std::mutex g_mutex;
Entry* g_first = nullptr;  // in the order they started watching
Entry* g_last = nullptr;
std::atomic<std::uint32_t> g_generation{0};
std::atomic<bool> g_handlers{false};

// g_mutex held: the arrivals join the list, in the order they came.
void take_arrivals() {
  Entry* newest = g_arrived.exchange(nullptr, std::memory_order_acquire);
  Entry* oldest = nullptr;
  Entry* const last = newest;
  while (newest != nullptr) {
    Entry* next = newest->next;
    newest->next = oldest;
    if (oldest != nullptr) oldest->previous = newest;
    oldest = newest;
    newest = next;
  }
  if (oldest == nullptr) return;
  oldest->previous = g_last;
  (g_last != nullptr ? g_last->next : g_first) = oldest;
  g_last = last;
}

void before_fork() {
  g_mutex.lock();
  take_arrivals();
  for (Entry* e = g_first; e != nullptr; e = e->next) e->watcher->before_fork();
}

// Only those that heard of the fork before it: one that arrived meanwhile
// took nothing.
void after_fork_in_parent() {
  for (Entry* e = g_last; e != nullptr; e = e->previous) e->watcher->after_fork_in_parent();
  g_mutex.unlock();
}

void after_fork_in_child() {
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  renew_after_fork(g_mutex);
  take_arrivals();
  for (Entry* e = g_first; e != nullptr; e = e->next) e->watcher->after_fork_in_child();
}

void install_handlers() {
  if (g_handlers.load(std::memory_order_acquire) || g_handlers.exchange(true, std::memory_order_acq_rel)) return;
  ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// At load, before any thread can fork or start a part: installing handlers
// later would wait for a fork under way, inside some part's first use.
[[maybe_unused]] const bool g_installed_at_load = (install_handlers(), true);

}  // namespace

void watch_forks(ForkWatcher* watcher) {
  install_handlers();
  auto* entry = new Entry{watcher, nullptr, nullptr};
  entry->next = g_arrived.load(std::memory_order_relaxed);
  while (!g_arrived.compare_exchange_weak(entry->next, entry, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void unwatch_forks(ForkWatcher* watcher) {
  std::lock_guard hold(g_mutex);
  take_arrivals();
  for (Entry* e = g_first; e != nullptr; e = e->next) {
    if (e->watcher != watcher) continue;
    (e->previous != nullptr ? e->previous->next : g_first) = e->next;
    (e->next != nullptr ? e->next->previous : g_last) = e->previous;
    delete e;
    return;
  }
}

std::uint32_t fork_generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace dodidod::base_utils
