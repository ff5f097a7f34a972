#pragma once
// The interpreter lock. Native threads take it only through Gil::acquire, which
// refuses once interpreter finalisation has begun: a thread blocked on the lock
// at that point would be ended by the interpreter in the middle of native code.
// The lock is never taken in a destructor, and never while a native lock is held.

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "pyapi/python.hpp"

namespace dodidod::pyapi {

// Our own count of the interpreter lock held by this thread (the limited API
// cannot ask). Every entry from Python (boundary) and every Gil counts; an
// Object dropped while the count is zero defers its release.
bool gil_held();

// Marks a scope entered from Python with the lock held.
class HeldScope {
 public:
  HeldScope();
  ~HeldScope();
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;
};

namespace detail {
long swap_gil_count(long count);
// Around without_gil's release and retaking of the lock: a thread taking it
// back may first wait awake, briefly, for another that took it back there.
void let_lock_go();
void before_retaking_lock();
void lock_retaken();
void destroy_kept();
}

// Keeps the destruction of a native object that holds no Python object for
// a stretch without the interpreter lock, instead of lengthening the hold the
// caller is in: the next without_gil of any thread, or else, within a few
// milliseconds, a thread that frees such objects, so what is dropped comes
// back even when the dropping thread never calls in again. `weight` is about
// the memory it frees: past a few dozen MiB waiting, it is destroyed at once.
void destroy_without_gil(void* object, void (*destroy)(void*), std::size_t weight);

class Gil {
 public:
  // Takes the interpreter lock on the calling thread (re-entrant), or nothing
  // once finalisation has begun, or when the thread has no thread state yet
  // and memory for one cannot be had.
  [[nodiscard]] static std::optional<Gil> acquire();

  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  Gil(Gil&& other) noexcept : state_(other.state_), active_(std::exchange(other.active_, false)) {}
  Gil& operator=(Gil&&) = delete;
  // Releasing is safe anywhere; only taking the lock is kept out of destructors.
  ~Gil();

 private:
  explicit Gil(PyGILState_STATE state) : state_(state), active_(true) {}
  PyGILState_STATE state_;
  bool active_;
};

// True once the exit hook has run; from then on no native thread takes the lock.
bool finalizing();

// Registers (once per loaded library) an atexit hook that sets the finalising
// flag, stops log forwarding and waits, with the lock released, until native
// threads inside a locked section have left it. The caller holds the lock.
// Returns false with a Python error set when registration fails.
bool install_exit_hook();

// Runs f with the calling thread's interpreter lock released and takes it back
// afterwards, in ordinary code rather than a destructor; exceptions from f are
// passed on once the lock is held again.
template <typename F>
void without_gil(F&& f) {
  long count = detail::swap_gil_count(0);
  PyThreadState* saved = PyEval_SaveThread();
  detail::let_lock_go();
  detail::destroy_kept();
  const auto retake = [&] {
    detail::before_retaking_lock();
    PyEval_RestoreThread(saved);
    detail::lock_retaken();
    detail::swap_gil_count(count);
  };
  try {
    std::forward<F>(f)();
  } catch (...) {
    retake();
    throw;
  }
  retake();
}

}  // namespace dodidod::pyapi
