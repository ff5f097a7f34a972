#pragma once
// A reader-writer lock around a value that is poisoned when a failure (an
// exception) unwinds through a holder of its write lock. Every later
// acquisition of a poisoned lock, read or write, fails.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base_utils/fork_watch.hpp"

namespace dodidod::base_utils {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

struct PoisonError {
  std::string_view text() const { return kPoisonedLockText; }
};

template <typename T>
class PoisonableRwLock {
 public:
  PoisonableRwLock() = default;
  explicit PoisonableRwLock(T value) : value_(std::move(value)) {}
  PoisonableRwLock(const PoisonableRwLock&) = delete;
  PoisonableRwLock& operator=(const PoisonableRwLock&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisonableRwLock;
    explicit ReadGuard(const PoisonableRwLock* lock) : lock_(lock), hold_(lock->mutex_) {}
    const PoisonableRwLock* lock_;
    std::shared_lock<std::shared_mutex> hold_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)),
          hold_(std::move(other.hold_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_ && std::uncaught_exceptions() > exceptions_at_entry_)
        lock_->poisoned_.store(true, std::memory_order_release);
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisonableRwLock;
    explicit WriteGuard(PoisonableRwLock* lock)
        : lock_(lock), hold_(lock->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    PoisonableRwLock* lock_;
    std::unique_lock<std::shared_mutex> hold_;
    int exceptions_at_entry_;
  };

  std::expected<ReadGuard, PoisonError> read() const {
    ReadGuard guard(this);
    if (is_poisoned()) return std::unexpected(PoisonError{});
    return guard;
  }

  std::expected<WriteGuard, PoisonError> write() {
    WriteGuard guard(this);
    if (is_poisoned()) return std::unexpected(PoisonError{});
    return guard;
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Around a fork (fork_watch.hpp): the lock is taken just before it and let
  // go of in the parent after it; in the child it starts unlocked, whoever
  // held it in the parent.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void renew_after_fork() { base_utils::renew_after_fork(mutex_); }

  // Test hook: behave as if a holder of the write lock had failed.
  void poison_for_test() {
    std::unique_lock hold(mutex_);
    poisoned_.store(true, std::memory_order_release);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace dodidod::base_utils
