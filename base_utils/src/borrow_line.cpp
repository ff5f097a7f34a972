#include "base_utils/borrow_line.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base_utils/fork_watch.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/thread_owned.hpp"

namespace dodidod::base_utils {
namespace {

// The borrows this thread holds.
ThreadOwned<std::vector<BorrowNeed>>& held_by_thread() {
  static constinit ThreadOwned<std::vector<BorrowNeed>> held;
  return held;
}

const std::vector<BorrowNeed> g_none;

const std::vector<BorrowNeed>& held_here_all() {
  const std::vector<BorrowNeed>& none = g_none;
  const auto* held = held_by_thread().find();
  return held != nullptr ? *held : none;
}

// A call waiting for its borrows, on its own thread's stack.
struct Waiter {
  std::thread::id thread = std::this_thread::get_id();
  std::span<const BorrowNeed> needs;
  // Per need: it met a hold there, so a call that comes later and conflicts
  // with it there queues behind it. A call that only waits behind others
  // marks nothing: two loops could otherwise hand such marks to each other
  // for good.
  std::array<bool, Borrows::kMaxNeeds> queued{};
  bool woken = false;
  std::condition_variable wake;
};

// The calls waiting, and what a forked child must know: it has only the
// forking thread, so the holds and waits of the parent's other threads are
// not its own. Each child starts a new era; a cell first used in it keeps
// only the forking thread's holds.
struct Line {
  // Guards the cells and everything here. Its holders wait for nothing else
  // (no interpreter lock, no code of a caller), so it is settled around forks.
  std::mutex mutex;
  std::atomic<std::uint32_t> era{0};
  std::vector<BorrowNeed> forking_thread_holds;
  std::vector<Waiter*> waiters;  // in line order

  void lock_for_fork() { mutex.lock(); }
  void unlock_after_fork() { mutex.unlock(); }
  void renew_after_fork() {
    base_utils::renew_after_fork(mutex);
    era.fetch_add(1, std::memory_order_relaxed);
    forking_thread_holds = held_here_all();
    // A wait the forking thread was in (it forked from a signal handler run
    // inside it) stays and looks again; the others' stacks are gone.
    const auto me = std::this_thread::get_id();
    std::erase_if(waiters, [&](const Waiter* waiter) { return waiter->thread != me; });
    for (Waiter* waiter : waiters) {
      base_utils::renew_after_fork(waiter->wake);
      waiter->woken = true;
    }
  }

  void wake_all() {
    for (Waiter* waiter : waiters) {
      waiter->woken = true;
      waiter->wake.notify_one();
    }
  }

  void leave(const Waiter& self) {
    if (auto at = std::find(waiters.begin(), waiters.end(), &self); at != waiters.end()) waiters.erase(at);
    wake_all();  // calls behind it look again
  }
};

Line& line() {
  static constinit MadeOnce<Line> part;
  return part.get([] { return settled_around_forks(new Line()); });
}

// Made at load, so every fork settles it.
[[maybe_unused]] Line& g_line_at_load = line();

bool conflict(bool exclusive, bool other_exclusive) { return exclusive || other_exclusive; }

}  // namespace

struct BorrowLineAccess {
  enum class Try { kTaken, kWait, kRefused };
  using Flags = std::array<bool, Borrows::kMaxNeeds>;

  static BorrowCell& current(Line& line, BorrowCell& cell) {
    const std::uint32_t era = line.era.load(std::memory_order_relaxed);
    if (cell.era_ == era) return cell;
    cell.era_ = era;
    cell.holds_ = 0;
    for (const BorrowNeed& held : line.forking_thread_holds) {
      if (held.cell == &cell) cell.holds_ = held.exclusive ? -1 : cell.holds_ + 1;
    }
    return cell;
  }

  static bool held_in_conflict(Line& line, const BorrowNeed& need) {
    const BorrowCell& cell = current(line, *need.cell);
    return need.exclusive ? cell.holds_ != 0 : cell.holds_ < 0;
  }

  static bool held_here(const BorrowCell* cell) {
    const auto& held_all = held_here_all();
    return std::any_of(held_all.begin(), held_all.end(), [&](const BorrowNeed& held) { return held.cell == cell; });
  }

  // Whether calls arriving now queue behind `waiter` at its need `i`: where
  // it met a hold, unless a later need of it (a merge's argument) is held in
  // conflict meanwhile. The merge cannot run before that one is free, so a
  // turn kept for it at its own value would only hold others up.
  static bool queued_at(Line& line, const Waiter& waiter, std::size_t i) {
    if (!waiter.queued[i]) return false;
    for (std::size_t j = i + 1; j < waiter.needs.size(); ++j) {
      if (held_in_conflict(line, waiter.needs[j])) return false;
    }
    return true;
  }

  // Takes every need when none is held in conflict and no call ahead of this
  // one in line waits there in conflict; else marks in `blocked` the needs
  // held in conflict, or refuses what waiting cannot end.
  static Try try_take(Line& line, Borrows& borrows, const Waiter* self, Flags& blocked, BorrowRefusal& refusal) {
    const auto me = std::this_thread::get_id();
    // A thread that holds a borrow never waits, so no waiting call holds
    // what another waits for.
    const bool holds_any = !held_here_all().empty();
    // The place in line: its own wait's, or for a call made while its
    // thread already waits, that wait's. The calls behind it cannot go
    // before the thread's wait ends, and that cannot end before this call.
    const auto place = std::find_if(line.waiters.begin(), line.waiters.end(),
                                    [&](const Waiter* waiter) { return waiter == self || waiter->thread == me; });
    bool wait = false;
    for (std::size_t i = 0; i < borrows.count_; ++i) {
      const BorrowNeed& need = borrows.needs_[i];
      const bool twice = std::any_of(borrows.needs_.begin(), borrows.needs_.begin() + static_cast<std::ptrdiff_t>(i),
                                     [&](const BorrowNeed& e) { return e.cell == need.cell; });
      blocked[i] = twice || held_in_conflict(line, need);
      if (blocked[i] && (twice || held_here(need.cell) || holds_any)) {
        refusal = need.exclusive ? BorrowRefusal::kAlreadyBorrowed : BorrowRefusal::kAlreadyMutablyBorrowed;
        return Try::kRefused;
      }
      bool behind = false;
      for (auto at = line.waiters.begin(); !holds_any && !blocked[i] && !behind && at != place; ++at) {
        const Waiter& earlier = **at;
        if (earlier.thread == me) continue;
        for (std::size_t j = 0; j < earlier.needs.size(); ++j) {
          const BorrowNeed& theirs = earlier.needs[j];
          if (theirs.cell == need.cell && conflict(theirs.exclusive, need.exclusive) && queued_at(line, earlier, j))
            behind = true;
        }
      }
      wait = wait || blocked[i] || behind;
    }
    if (wait) return Try::kWait;
    auto& mine = held_by_thread().get();
    mine.reserve(mine.size() + borrows.count_);
    for (std::size_t i = 0; i < borrows.count_; ++i) {
      BorrowCell& cell = *borrows.needs_[i].cell;
      cell.holds_ = borrows.needs_[i].exclusive ? -1 : cell.holds_ + 1;
      mine.push_back(borrows.needs_[i]);
    }
    borrows.held_ = true;
    // A waiting merge whose argument this took keeps no turn at its own
    // value meanwhile: the calls behind it there look again.
    const auto argument_taken = [&](const Waiter* waiter) {
      for (std::size_t j = 1; j < waiter->needs.size(); ++j) {
        for (std::size_t i = 0; i < borrows.count_; ++i) {
          if (waiter->needs[j].cell == borrows.needs_[i].cell) return true;
        }
      }
      return false;
    };
    if (std::any_of(line.waiters.begin(), line.waiters.end(), argument_taken)) line.wake_all();
    return Try::kTaken;
  }

  static std::expected<Borrows, BorrowRefusal> take(Borrows borrows, BorrowWait& wait) {
    Line& line = base_utils::line();
    Flags blocked{};
    BorrowRefusal refusal{};
    Waiter self;
    self.needs = {borrows.needs_.data(), borrows.count_};
    {
      std::lock_guard lock(line.mutex);
      switch (try_take(line, borrows, nullptr, blocked, refusal)) {
        case Try::kTaken:
          return borrows;
        case Try::kRefused:
          return std::unexpected(refusal);
        case Try::kWait:
          break;
      }
      self.queued = blocked;
      const auto me = std::this_thread::get_id();
      line.waiters.insert(std::find_if(line.waiters.begin(), line.waiters.end(),
                                       [&](const Waiter* waiter) { return waiter->thread == me; }),
                          &self);
    }
    // Leaves the line however the wait ends.
    bool left = false;
    struct Leave {
      Line& line;
      Waiter& self;
      bool& left;
      ~Leave() {
        if (left) return;
        std::lock_guard lock(line.mutex);
        line.leave(self);
      }
    } leave{line, self, left};

    Try outcome = Try::kWait;
    bool stopped = false;
    wait.let_go_around([&] {
      const auto interval = wait.poll_interval();
      const auto next = [&] { return std::chrono::steady_clock::now() + interval.value_or(std::chrono::milliseconds(0)); };
      auto poll_at = next();
      std::unique_lock lock(line.mutex);
      while (!stopped) {
        self.woken = false;
        Flags still{};
        outcome = try_take(line, borrows, &self, still, refusal);
        if (outcome != Try::kWait) break;
        for (std::size_t i = 0; i < borrows.count_; ++i) self.queued[i] = self.queued[i] || still[i];
        while (!self.woken && !stopped) {
          if (!interval) {
            self.wake.wait(lock);
          } else if (self.wake.wait_until(lock, poll_at) == std::cv_status::timeout) {
            // Code it runs (a signal handler) may take borrows itself.
            lock.unlock();
            stopped = wait.stop();
            lock.lock();
            poll_at = next();
          }
        }
      }
      line.leave(self);
      left = true;
    });
    if (stopped) return std::unexpected(BorrowRefusal::kStopped);
    if (outcome == Try::kRefused) return std::unexpected(refusal);
    return borrows;
  }

  static void release(Borrows& borrows) {
    Line& line = base_utils::line();
    std::lock_guard lock(line.mutex);
    bool freed = false;
    for (std::size_t i = borrows.count_; i-- > 0;) {
      const BorrowNeed& need = borrows.needs_[i];
      BorrowCell& cell = current(line, *need.cell);
      cell.holds_ = need.exclusive ? 0 : cell.holds_ - 1;
      if (auto* mine = held_by_thread().find()) {
        auto held = std::find_if(mine->rbegin(), mine->rend(), [&](const BorrowNeed& h) { return h.cell == need.cell; });
        if (held != mine->rend()) mine->erase(std::next(held).base());
      }
      freed = freed || cell.holds_ == 0;
    }
    if (freed && !line.waiters.empty()) line.wake_all();
  }
};

BorrowCell::BorrowCell() : era_(line().era.load(std::memory_order_relaxed)) {}

Borrows::Borrows(std::initializer_list<BorrowNeed> needs) : count_(needs.size()) {
  std::copy(needs.begin(), needs.end(), needs_.begin());
}

Borrows::Borrows(Borrows&& other) noexcept
    : needs_(other.needs_), count_(other.count_), held_(std::exchange(other.held_, false)) {}

Borrows::~Borrows() {
  if (held_) BorrowLineAccess::release(*this);
}

std::expected<Borrows, BorrowRefusal> Borrows::take(std::initializer_list<BorrowNeed> needs, BorrowWait& wait) {
  if (needs.size() == 0 || needs.size() > kMaxNeeds) throw std::invalid_argument("Borrows::take: 1 or 2 needs");
  return BorrowLineAccess::take(Borrows(needs), wait);
}

}  // namespace dodidod::base_utils
