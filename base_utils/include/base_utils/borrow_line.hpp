#pragma once
// Borrows of values that several threads share: any number of shared borrows
// of a value, or one exclusive one. A call takes every borrow it needs at once
// or none; one that meets another thread's conflicting hold waits for it, in
// arrival order, asleep with whatever it lets go of (the interpreter lock).
//
// The rules that keep every wait finite:
// - a thread that holds a borrow never waits: a conflict is refused;
// - a call on a thread that already waits (a signal handler run inside the
//   wait) keeps that wait's place in line, so it never queues behind a call
//   that came after it, which could not end before it;
// - asking for what its own thread holds in conflict is refused.
// A forked child keeps the holds and waits of the forking thread only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>

namespace dodidod::base_utils {

// The borrow state of one value; lives inside it. A value is dropped only
// when no call holds or waits for it.
class BorrowCell {
 public:
  BorrowCell();
  BorrowCell(const BorrowCell&) = delete;
  BorrowCell& operator=(const BorrowCell&) = delete;

 private:
  friend struct BorrowLineAccess;
  std::int64_t holds_ = 0;  // shared borrows, or -1: the exclusive one
  std::uint32_t era_ = 0;   // the fork generation its holds belong to
};

struct BorrowNeed {
  BorrowCell* cell;
  bool exclusive;
};

enum class BorrowRefusal {
  kAlreadyBorrowed,         // an exclusive borrow asked while one is held
  kAlreadyMutablyBorrowed,  // a shared borrow asked while the exclusive one is held
  kStopped,                 // the wait was given up (BorrowWait::stop)
};

// How a call waits.
class BorrowWait {
 public:
  // Runs `sleep` with what other threads may need meanwhile let go of.
  virtual void let_go_around(const std::function<void()>& sleep) { sleep(); }
  // How often stop() is asked while waiting; none: never.
  virtual std::optional<std::chrono::milliseconds> poll_interval() const { return std::nullopt; }
  // Asked on the waiting thread with no lock of the line held, so it may
  // run code that takes borrows itself; true gives the wait up.
  virtual bool stop() { return false; }

 protected:
  ~BorrowWait() = default;
};

// The borrows one call holds, let go of when it ends.
class Borrows {
 public:
  static constexpr std::size_t kMaxNeeds = 2;

  // At most kMaxNeeds needs, in the order the call names them (its own
  // value first): a refusal names the first need that cannot be had.
  static std::expected<Borrows, BorrowRefusal> take(std::initializer_list<BorrowNeed> needs, BorrowWait& wait);

  Borrows(Borrows&& other) noexcept;
  Borrows(const Borrows&) = delete;
  Borrows& operator=(const Borrows&) = delete;
  Borrows& operator=(Borrows&&) = delete;
  ~Borrows();

 private:
  explicit Borrows(std::initializer_list<BorrowNeed> needs);
  friend struct BorrowLineAccess;

  std::array<BorrowNeed, kMaxNeeds> needs_{};
  std::size_t count_ = 0;
  bool held_ = false;
};

}  // namespace dodidod::base_utils
