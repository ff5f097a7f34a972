#include "pyapi/gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace

bool gil_held() { return t_gil_count > 0; }

HeldScope::HeldScope() { ++t_gil_count; }
HeldScope::~HeldScope() { --t_gil_count; }

long detail::swap_gil_count(long count) { return std::exchange(t_gil_count, count); }

bool finalizing() { return g_finalizing.load(std::memory_order_acquire); }

std::optional<Gil> Gil::acquire() {
  g_locked_sections.fetch_add(1, std::memory_order_seq_cst);
  if (g_finalizing.load(std::memory_order_seq_cst)) {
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
