#include "pyapi/gil.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base_utils/allowed_cpus.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/log.hpp"
#include "pyapi/object.hpp"

namespace dodidod::pyapi {
namespace {

std::atomic<bool> g_finalizing{false};
// Threads between the finalising test and the release of the lock.
std::atomic<long> g_locked_sections{0};
thread_local long t_locked_depth = 0;
thread_local long t_gil_count = 0;
std::atomic<bool> g_hook_installed{false};

// How long the exit hook waits for native threads to leave their locked
// sections; a thread that stays longer is left to the interpreter.
constexpr auto kExitWait = std::chrono::seconds(5);

PyObject* on_exit(PyObject*, PyObject*) {
  g_finalizing.store(true, std::memory_order_seq_cst);
  base_utils::log::shut_down();
  auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (g_locked_sections.load(std::memory_order_seq_cst) > t_locked_depth &&
         std::chrono::steady_clock::now() < deadline) {
    PyThreadState* saved = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(saved);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_dodidod_exit_hook", on_exit, METH_NOARGS, nullptr};

// Set while a thread holds the lock that it took back in without_gil and has
// not let go of there since. A thread asleep in the interpreter's wait for the
// lock is woken when the lock is let go, which takes tens of microseconds on a
// virtual machine: longer than a caller usually holds the lock between two
// calls, so with many threads calling in, the lock sat free while waking
// threads were on their way. A thread that wants the lock back while such a
// holder has it now first waits awake, for a bounded time, and takes the lock
// over as soon as the holder lets go, one such thread at a time. Few threads
// wait awake at once, and none where the process may use fewer than four
// cores, so that waiting takes no core a thread needs.
std::atomic<bool> g_retaken{false};
std::atomic<unsigned> g_awake_waiters{0};
const unsigned kMostAwakeWaiters = std::min(2u, base_utils::allowed_cpu_count() / 4);
// About two holds between calls: the holder may have let the lock go in
// Python instead, which no one here sees.
constexpr auto kMostAwakeWait = std::chrono::microseconds(30);

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Claims the next hold when no holder that took the lock back is left.
bool claim_lock() {
  return !g_retaken.load(std::memory_order_relaxed) && !g_retaken.exchange(true, std::memory_order_acquire);
}

// A forked child has only the forking thread: the counts of the parent's
// other threads are not its own, and the exit hook would wait for them.
struct GilCounts {
  void renew_after_fork() {
    g_locked_sections.store(t_locked_depth, std::memory_order_relaxed);
    g_retaken.store(false, std::memory_order_relaxed);
    g_awake_waiters.store(0, std::memory_order_relaxed);
  }
};

}  // namespace

bool gil_held() { return t_gil_count > 0; }

HeldScope::HeldScope() { ++t_gil_count; }
HeldScope::~HeldScope() { --t_gil_count; }

long detail::swap_gil_count(long count) { return std::exchange(t_gil_count, count); }

void detail::let_lock_go() { g_retaken.store(false, std::memory_order_release); }

void detail::before_retaking_lock() {
  if (claim_lock()) return;
  if (g_awake_waiters.fetch_add(1, std::memory_order_relaxed) >= kMostAwakeWaiters) {
    g_awake_waiters.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kMostAwakeWait;
  for (unsigned round = 1;; ++round) {
    for (int i = 0; i < 32; ++i) cpu_pause();
    if (claim_lock()) break;
    if (round % 8 == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  g_awake_waiters.fetch_sub(1, std::memory_order_relaxed);
}

void detail::lock_retaken() { g_retaken.store(true, std::memory_order_relaxed); }

namespace {

// Destructions kept for a stretch without the interpreter lock, of whichever
// thread comes first: a calling thread's next without_gil, or the process's
// freeing thread. That one looks every round while objects keep coming, and
// sleeps once a second has brought none, so a thread that drops an object
// wakes it (a system call, in the hold) only after such a quiet second.
class DeferredFrees {
 public:
  struct Item {
    void* object;
    void (*destroy)(void*);
  };

  // False when the object is better destroyed at once: too much waits, or
  // there is no freeing thread.
  bool keep(Item item, std::size_t weight) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (weight_ + weight > kMostKeptWeight || !started_locked()) return false;
      try {
        items_.push_back(item);
      } catch (const std::bad_alloc&) {
        return false;
      }
      weight_ += weight;
      pending_.store(true, std::memory_order_relaxed);
      wake = asleep_;
    }
    if (wake) wake_.notify_one();
    return true;
  }

  // Destroys what waits, when anything does; the interpreter lock is let go.
  void destroy_waiting() {
    if (!pending_.load(std::memory_order_relaxed)) return;
    std::vector<Item> taken;
    {
      std::lock_guard lock(mutex_);
      taken = take_locked();
    }
    destroy(taken);
  }

  // Nobody waits on the lock for anything else while holding it, so it may
  // be held across a fork: the child's list is whole. The child has no
  // freeing thread: a new one starts with its first kept object.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void renew_after_fork() {
    base_utils::renew_after_fork(mutex_);
    base_utils::renew_after_fork(wake_);
    started_ = false;
    asleep_ = false;
  }

 private:
  // Waiting destructions past this are done at once, in the caller's hold.
  static constexpr std::size_t kMostKeptWeight = std::size_t{32} << 20;
  static constexpr auto kRound = std::chrono::milliseconds(10);
  static constexpr int kQuietRounds = 100;

  std::vector<Item> take_locked() {
    std::vector<Item> taken;
    taken.swap(items_);
    weight_ = 0;
    pending_.store(false, std::memory_order_relaxed);
    return taken;
  }

  static void destroy(const std::vector<Item>& items) {
    for (const Item& item : items) item.destroy(item.object);
  }

  // The thread is ready once the C allocator has given it an arena of its
  // own: made later, the arena's transient mappings could meet a caller's
  // measure of its address space, or its limit.
  bool started_locked() {
    if (started_) return true;
    try {
      std::promise<void> ready;
      std::future<void> readied = ready.get_future();
      std::thread([this, ready = std::move(ready)]() mutable {
        void* volatile first = std::malloc(64);
        std::free(first);
        ready.set_value();
        run();
      }).detach();
      readied.wait();
    } catch (const std::exception&) {
      // No thread or no memory for one: the object is destroyed at once.
      return false;
    }
    started_ = true;
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (int quiet = 0;;) {
      if (items_.empty() && quiet >= kQuietRounds) {
        asleep_ = true;
        wake_.wait(lock, [this] { return !items_.empty(); });
        asleep_ = false;
      } else if (items_.empty()) {
        wake_.wait_for(lock, kRound);
      }
      if (items_.empty()) {
        ++quiet;
        continue;
      }
      quiet = 0;
      std::vector<Item> taken = take_locked();
      lock.unlock();
      destroy(taken);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Item> items_;
  std::size_t weight_ = 0;
  std::atomic<bool> pending_{false};
  bool started_ = false;  // in this process
  bool asleep_ = false;   // waits for a wake rather than a round's end
};

// Made on first use and never destroyed: its thread outlives every static.
std::atomic<DeferredFrees*> g_deferred_frees{nullptr};

DeferredFrees& deferred_frees() {
  static constinit base_utils::MadeOnce<DeferredFrees> frees;
  return frees.get([] {
    auto* made = base_utils::settled_around_forks(new DeferredFrees());
    g_deferred_frees.store(made, std::memory_order_release);
    return made;
  });
}

// Made at load, so every fork settles it.
[[maybe_unused]] DeferredFrees& g_frees_at_load = deferred_frees();

}  // namespace

void detail::destroy_kept() {
  if (DeferredFrees* frees = g_deferred_frees.load(std::memory_order_acquire)) frees->destroy_waiting();
}

void destroy_without_gil(void* object, void (*destroy)(void*), std::size_t weight) {
  if (!deferred_frees().keep({object, destroy}, weight)) destroy(object);
}

bool finalizing() { return g_finalizing.load(std::memory_order_acquire); }

namespace {

// A thread state, with room to spare for what other threads allocate
// meanwhile (a crowd of finishing calls allocates on every thread); small
// enough that giving it back never makes the allocator return memory to the
// system.
constexpr std::size_t kThreadStateRoom = std::size_t{64} << 10;

// The interpreter makes a thread state for a thread that has none when it
// first takes the lock, and ends the process when it cannot (3.11 crashes on
// the failed allocation). So the memory is asked for first: when it cannot
// be had, the lock is refused and the caller fails as on any lack of memory.
// What was freed is what the thread state's allocation then finds.
bool thread_state_can_be_made() {
  if (PyGILState_GetThisThreadState() != nullptr) return true;
  void* room = std::malloc(kThreadStateRoom);
  if (room == nullptr) return false;
  std::free(room);
  return true;
}

}  // namespace

std::optional<Gil> Gil::acquire() {
  g_locked_sections.fetch_add(1, std::memory_order_seq_cst);
  if (g_finalizing.load(std::memory_order_seq_cst) || !thread_state_can_be_made()) {
    g_locked_sections.fetch_sub(1, std::memory_order_seq_cst);
    return std::nullopt;
  }
  PyGILState_STATE state = PyGILState_Ensure();
  ++t_locked_depth;
  ++t_gil_count;
  drain_pending_decrefs();
  return Gil(state);
}

Gil::~Gil() {
  if (!active_) return;
  --t_locked_depth;
  --t_gil_count;
  PyGILState_Release(state_);
  g_locked_sections.fetch_sub(1, std::memory_order_seq_cst);
}

bool install_exit_hook() {
  if (g_hook_installed.load()) return true;
  static constinit base_utils::MadeOnce<GilCounts> counts;
  counts.get([] { return base_utils::renewed_in_forked_children(new GilCounts()); });
  Object atexit = import_module("atexit");
  if (!atexit) return false;
  Object hook = Object::steal(PyCFunction_NewEx(&g_exit_def, nullptr, nullptr));
  if (!hook) return false;
  Object result = call_method(atexit.get(), "register", {hook.get()});
  if (!result) return false;
  g_hook_installed.store(true);
  return true;
}

}  // namespace dodidod::pyapi
