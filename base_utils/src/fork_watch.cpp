#include "base_utils/fork_watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace dodidod::base_utils {
namespace {

// Held from before a fork to after it, so no watcher comes or goes meanwhile
// and the child copies a whole list. Constant-initialised and never
// destroyed: parts may stop watching while statics are torn down.
std::mutex g_mutex;
std::vector<ForkWatcher*>* g_watchers = nullptr;
std::once_flag g_handlers_once;

void before_fork() {
  g_mutex.lock();
  if (g_watchers == nullptr) return;
  for (ForkWatcher* watcher : *g_watchers) watcher->before_fork();
}

void after_fork_in_parent() {
  if (g_watchers != nullptr)
    for (auto it = g_watchers->rbegin(); it != g_watchers->rend(); ++it) (*it)->after_fork_in_parent();
  g_mutex.unlock();
}

void after_fork_in_child() {
  renew_after_fork(g_mutex);
  if (g_watchers == nullptr) return;
  for (ForkWatcher* watcher : *g_watchers) watcher->after_fork_in_child();
}

}  // namespace

void watch_forks(ForkWatcher* watcher) {
  // Not under g_mutex: a fork in progress holds the C library's lock of these
  // handlers while it waits for g_mutex.
  std::call_once(g_handlers_once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  std::lock_guard hold(g_mutex);
  if (g_watchers == nullptr) g_watchers = new std::vector<ForkWatcher*>();
  g_watchers->push_back(watcher);
}

void unwatch_forks(ForkWatcher* watcher) {
  std::lock_guard hold(g_mutex);
  if (g_watchers == nullptr) return;
  if (auto it = std::find(g_watchers->begin(), g_watchers->end(), watcher); it != g_watchers->end())
    g_watchers->erase(it);
}

}  // namespace dodidod::base_utils
