#pragma once
// Idle threads of the process's pool, lent to one piece of work that can use
// more than one core. Nothing here starts a thread: work a pool cannot take at
// once runs on the caller's own thread, so a busy process pays nothing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace dodidod::base_utils {

// A pool that can lend its idle threads.
class HelperThreads {
 public:
  virtual ~HelperThreads() = default;
  // Starts `task` on a thread that is idle now and returns true; returns
  // false, leaving `task` as it is, when none is.
  virtual bool try_lend(std::function<void()>& task) = 0;
};

// The pool lent from, process-wide; it must outlive every later use. Until
// one is installed, nothing is lent.
void install_helper_threads(HelperThreads* pool);
HelperThreads* helper_threads();

// Tasks of one caller lent to idle helper threads, at most `max_helpers` at a
// time; a task no helper takes is left to the caller. A helper's core may be
// busy with other work, so a lent task may wait long to start: the caller
// never waits for one that no helper has started, but takes it back and runs
// it itself; a task a helper has started runs there to its end. The
// destructor does (or waits for) every lent task.
class TaskGroup {
 public:
  explicit TaskGroup(std::size_t max_helpers) : max_helpers_(max_helpers) {}
  ~TaskGroup() { wait_all(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a helper when one is idle and the group's limit allows,
  // and returns true; else returns false and leaves it unrun, as it was. What
  // a lent task throws (memory running out) ends that task and is kept for
  // rethrow_failure(); the group's waits still see it end.
  bool lend(std::function<void()>& task);
  // Waits until `done()` holds; it is asked again after every lent task ends.
  // Meanwhile the caller runs, oldest first, the lent tasks no helper has
  // started. Only the caller lends, so once none is left unstarted, the wait
  // is for started tasks alone.
  void wait_until(const std::function<bool()>& done);
  void wait_all();
  // Throws the first exception a lent task ended with, once.
  void rethrow_failure();
  // Lent tasks not yet ended.
  std::size_t running() const;

 private:
  struct Lent;

  bool take_slot();
  // Runs the oldest lent task that no helper has started, on the caller's
  // thread; false when there is none.
  bool run_unstarted();
  void run_lent(Lent& lent);

  std::size_t max_helpers_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
  std::exception_ptr failure_;
  // Lent tasks in lending order; those started by a helper are dropped from
  // the front as they are met.
  std::deque<std::shared_ptr<Lent>> lent_;
};

}  // namespace dodidod::base_utils
