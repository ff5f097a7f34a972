#pragma once
// Idle threads of the process's pool, lent to one piece of work that can use
// more than one core. Nothing here starts a thread: work a pool cannot take at
// once runs on the caller's own thread, so a busy process pays nothing.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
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
// time; a task no helper takes is left to the caller. The destructor waits
// for every lent task.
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
  void wait_until(const std::function<bool()>& done);
  void wait_all();
  // Throws the first exception a lent task ended with, once.
  void rethrow_failure();
  // Lent tasks not yet ended.
  std::size_t running() const;

 private:
  bool take_slot();

  std::size_t max_helpers_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
  std::exception_ptr failure_;
};

}  // namespace dodidod::base_utils
