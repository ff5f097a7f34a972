#pragma once
// An object of each thread that the C library never allocates for on its
// own. A thread_local with a destructor has the C library allocate its
// destructor's registration on the thread's first touch, and ends the process
// when that fails; this one is made with the caller's allocation, which fails
// as an exception, and is destroyed through one thread-specific key.

#include <pthread.h>

#include <atomic>
#include <new>
#include <type_traits>

namespace dodidod::base_utils {

template <class T>
class ThreadOwned {
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  // Constant-initialised, so a static one is made without a one-time guard
  // (which a fork can leave half taken); its key is made on first use.
  // Never deleted, so a thread that outlives the static destructors still
  // finds it.
  constexpr ThreadOwned() noexcept = default;
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  // This thread's object, or nullptr while it has none.
  T* find() const noexcept {
    const long long key = key_.load(std::memory_order_acquire);
    return key >= 0 ? static_cast<T*>(::pthread_getspecific(static_cast<pthread_key_t>(key))) : nullptr;
  }

  // This thread's object, made on first use; nullptr when it cannot be made.
  T* try_get() noexcept {
    if (T* found = find()) return found;
    const long long key = ensure_key();
    if (key < 0) return nullptr;
    T* made = new (std::nothrow) T();
    if (made == nullptr) return nullptr;
    if (::pthread_setspecific(static_cast<pthread_key_t>(key), made) != 0) {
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
  static constexpr long long kNoKey = -1;

  static void destroy(void* object) noexcept { delete static_cast<T*>(object); }

  // The key, made by the first thread that needs one; threads that make
  // one at once keep the first stored. Negative when none can be had now.
  long long ensure_key() noexcept {
    long long key = key_.load(std::memory_order_acquire);
    if (key >= 0) return key;
    pthread_key_t made{};
    if (::pthread_key_create(&made, &destroy) != 0) return kNoKey;
    if (key_.compare_exchange_strong(key, static_cast<long long>(made), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      return static_cast<long long>(made);
    ::pthread_key_delete(made);
    return key;
  }

  std::atomic<long long> key_{kNoKey};
};

}  // namespace dodidod::base_utils
