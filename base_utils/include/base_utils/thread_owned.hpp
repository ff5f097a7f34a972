#pragma once
// An object of each thread that the C library never allocates for on its
// own. A thread_local with a destructor has the C library allocate its
// destructor's registration on the thread's first touch, and ends the process
// when that fails; this one is made with the caller's allocation, which fails
// as an exception, and is destroyed through one thread-specific key.

#include <pthread.h>

#include <new>
#include <type_traits>

namespace dodidod::base_utils {

template <class T>
class ThreadOwned {
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  // Made once, before any thread can ask for its object; never deleted, so a
  // thread that outlives the static destructors still finds it.
  ThreadOwned() noexcept { keyed_ = ::pthread_key_create(&key_, &destroy) == 0; }
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  // This thread's object, or nullptr while it has none.
  T* find() const noexcept { return keyed_ ? static_cast<T*>(::pthread_getspecific(key_)) : nullptr; }

  // This thread's object, made on first use; nullptr when it cannot be made.
  T* try_get() noexcept {
    if (T* found = find()) return found;
    if (!keyed_) return nullptr;
    T* made = new (std::nothrow) T();
    if (made == nullptr) return nullptr;
    if (::pthread_setspecific(key_, made) != 0) {
      delete made;
      return nullptr;
    }
    return made;
  }

  // As try_get; std::bad_alloc when it cannot be made.
  T& get() {
    T* object = try_get();
    if (object == nullptr) throw std::bad_alloc();
    return *object;
  }

 private:
  static void destroy(void* object) noexcept { delete static_cast<T*>(object); }

  pthread_key_t key_{};
  bool keyed_ = false;
};

}  // namespace dodidod::base_utils
