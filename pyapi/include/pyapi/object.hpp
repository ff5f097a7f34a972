#pragma once
// Owned references. An Object may be dropped on any thread: without the
// interpreter lock its reference goes to a pending pool that is released the
// next time this layer takes the lock, so no destructor ever takes it.

#include <cstddef>
#include <string_view>
#include <utility>

#include "pyapi/python.hpp"

namespace dodidod::pyapi {

// Queues one reference for release under the interpreter lock.
void defer_decref(PyObject* object) noexcept;
// Releases the queued references; the caller holds the interpreter lock.
void drain_pending_decrefs();

class Object {
 public:
  Object() = default;
  // Takes ownership of a new reference (may be null).
  static Object steal(PyObject* object) { return Object(object); }
  // Adds a reference to a borrowed one (may be null).
  static Object borrow(PyObject* object) {
    Py_XINCREF(object);
    return Object(object);
  }

  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Object& operator=(Object&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~Object() { reset(); }

  PyObject* get() const { return ptr_; }
  PyObject* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset();

  // A new reference to the same object; the interpreter lock is held.
  Object clone() const { return borrow(ptr_); }

 private:
  explicit Object(PyObject* object) : ptr_(object) {}
  PyObject* ptr_ = nullptr;
};

// Small helpers that return null Objects with the Python error set.
Object import_module(const char* name);
Object getattr(PyObject* object, const char* name);
// Calls with positional arguments (borrowed) and optional keyword dict.
Object call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr);
Object call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args);
// The same by a name interned once into `name` (a slot the caller keeps for
// the process): no name, bound method or argument tuple is made per call,
// which code called for every record or completion would each pay.
template <typename... Args>
Object call_method_named(PyObject* object, PyObject*& name, const char* text, Args... args) {
  if (name == nullptr) name = PyUnicode_InternFromString(text);
  if (name == nullptr) return {};
  return Object::steal(PyObject_CallMethodObjArgs(object, name, args..., nullptr));
}
Object str(std::string_view text);

// The object's type's __name__, or nothing when it cannot be read (no error left set).
bool type_name(PyObject* object, std::string& out);

}  // namespace dodidod::pyapi
