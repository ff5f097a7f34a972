#include "pyapi/object.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "base_utils/fork_watch.hpp"
#include "base_utils/made_once.hpp"
#include "pyapi/gil.hpp"

namespace dodidod::pyapi {
namespace {

// References let go of by threads without the interpreter lock. Holders of
// the mutex only add to the list or swap it, so a fork waits for no more
// than that, and a forked child (whose objects are copies) releases what the
// parent's threads had let go of.
struct PendingDecrefs {
  void lock_for_fork() { mutex.lock(); }
  void unlock_after_fork() { mutex.unlock(); }
  void renew_after_fork() { base_utils::renew_after_fork(mutex); }

  std::mutex mutex;
  std::vector<PyObject*> list;
};

// Never destroyed: threads may drop references while statics are torn down.
PendingDecrefs& pending() {
  static constinit base_utils::MadeOnce<PendingDecrefs> pending;
  return pending.get([] { return base_utils::settled_around_forks(new PendingDecrefs()); });
}

// Made at load, so every fork settles it.
[[maybe_unused]] PendingDecrefs& g_pending_at_load = pending();

// Whether the pool may hold any: tested before the lock, which every call
// that retakes the interpreter lock would otherwise take, on every thread.
std::atomic<bool> g_any_pending{false};

}  // namespace

void defer_decref(PyObject* object) noexcept {
  try {
    PendingDecrefs& p = pending();
    std::lock_guard lock(p.mutex);
    p.list.push_back(object);
    g_any_pending.store(true, std::memory_order_release);
  } catch (const std::exception&) {
    // Called from destructors: with no memory to queue it, the reference is
    // kept for good rather than the process ended.
  }
}

void drain_pending_decrefs() {
  if (!g_any_pending.load(std::memory_order_acquire)) return;
  PendingDecrefs& p = pending();
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(p.mutex);
    g_any_pending.store(false, std::memory_order_relaxed);
    if (p.list.empty()) return;
    batch.swap(p.list);
  }
  for (PyObject* object : batch) Py_DECREF(object);
}

void Object::reset() {
  PyObject* object = std::exchange(ptr_, nullptr);
  if (object == nullptr) return;
  // After finalisation has begun the reference is left to the process's end.
  if (finalizing()) return;
  if (gil_held()) {
    Py_DECREF(object);
  } else {
    defer_decref(object);
  }
}

Object import_module(const char* name) { return Object::steal(PyImport_ImportModule(name)); }

Object getattr(PyObject* object, const char* name) {
  return Object::steal(PyObject_GetAttrString(object, name));
}

Object call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs) {
  Object tuple = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return {};
  Py_ssize_t index = 0;
  for (PyObject* arg : args) {
    Py_INCREF(arg);
    PyTuple_SetItem(tuple.get(), index++, arg);
  }
  return Object::steal(PyObject_Call(callable, tuple.get(), kwargs));
}

Object call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args) {
  Object method = getattr(object, name);
  if (!method) return {};
  return call(method.get(), args);
}

Object str(std::string_view text) {
  return Object::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

bool type_name(PyObject* object, std::string& out) {
  Object name = Object::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

}  // namespace dodidod::pyapi
