#pragma once
// What the process-wide parts do when the process forks. A forked child has
// one thread: a lock another thread of the parent held stays locked, a pool
// counts workers that are not there, and a connection is shared with a parent
// that goes on using it. So each such part watches forks: just before one it
// may settle (take its lock, so the child copies a whole structure); after it
// the parent goes on unchanged, and the child renews the part's locks, forgets
// the parent's threads and leaves the parent's connections alone, without a
// byte sent on them (new ones open when needed).

#include <cstdint>
#include <new>

namespace dodidod::base_utils {

class ForkWatcher {
 public:
  // In the parent, on the forking thread, just before the fork. Only a lock
  // whose holders never wait for anything else (least of all the Python
  // interpreter lock, which the forking thread holds) may be taken here.
  virtual void before_fork() {}
  // In the parent after the fork: lets go of what before_fork took.
  virtual void after_fork_in_parent() {}
  // In the child, on its only thread.
  virtual void after_fork_in_child() = 0;

 protected:
  ~ForkWatcher() = default;
};

// Watching starts once the watcher is whole and ends before its destruction
// begins; watchers are called in the order they started. Starting never
// waits, not even for a fork under way: a watcher that starts while one is
// under way hears only the child's side of it. So a part whose lock must be
// settled around every fork is made at load, before any fork can come.
void watch_forks(ForkWatcher* watcher);
void unwatch_forks(ForkWatcher* watcher);

// How many forks made this process: 0 in the first, one more in each child.
std::uint32_t fork_generation();

// A lock or condition variable made new in a forked child. The old one is not
// destroyed: it may be held, or waited on, by threads the child does not have.
template <typename T>
void renew_after_fork(T& object) {
  ::new (static_cast<void*>(&object)) T();
}

// Watches forks for a part that lives as long as the process and renews it in
// every forked child with its `renew_after_fork()`; gives the part back.
template <typename Part>
Part* renewed_in_forked_children(Part* part) {
  struct Renew final : ForkWatcher {
    explicit Renew(Part* p) : part(p) {}
    void after_fork_in_child() override { part->renew_after_fork(); }
    Part* part;
  };
  watch_forks(new Renew(part));  // lives as long as the part
  return part;
}

// The same for a part whose lock is also taken around every fork, with its
// `lock_for_fork()` and `unlock_after_fork()`, so that the child copies what
// the lock guards whole: for a lock whose holders never wait for anything else.
template <typename Part>
Part* settled_around_forks(Part* part) {
  struct Settle final : ForkWatcher {
    explicit Settle(Part* p) : part(p) {}
    void before_fork() override { part->lock_for_fork(); }
    void after_fork_in_parent() override { part->unlock_after_fork(); }
    void after_fork_in_child() override { part->renew_after_fork(); }
    Part* part;
  };
  watch_forks(new Settle(part));  // lives as long as the part
  return part;
}

}  // namespace dodidod::base_utils
