#pragma once
// The process's I/O loops: each a thread waiting in epoll on the sockets of
// the module's network and database waits it drives, with timers and a
// cross-thread wake-up (one eventfd). A wait costs its socket and a few bytes
// here, never a thread. Loop 0 takes every wait but the transfers of a burst,
// which are spread over one loop per four cores: setting up and tearing down
// a loopback connection costs the thread that does it tens of microseconds,
// so one thread alone ends thousands of timed-out transfers late. Each is
// created on first use; in a forked child the parent's loops are not there,
// and fresh ones start on first use there, without touching what the parent
// watches.
//
// watch, unwatch, add_timer and cancel_timer are for the loop thread only
// (run them through post); post is for any thread. post, watch and add_timer
// throw std::bad_alloc when memory runs out, having changed nothing. The
// callbacks the loop runs must end their own failures (complete what waits
// on them); one that throws anyway ends itself only, never the loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace dodidod::base_utils {

class IoLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;
  using ReadyFn = std::function<void(std::uint32_t events)>;

  // Loop `index` (below count()), started if need be. When it cannot be
  // started, another that runs stands in for it from then on; the error
  // names why none could be (the descriptor limit, no thread to be had).
  static std::expected<IoLoop*, std::string> get(std::size_t index = 0);
  // How many loops this process spreads its transfers over, at least one.
  static std::size_t count();

  // Runs fn on the loop thread soon, in the order posted.
  void post(std::function<void()> fn);

  // Calls on_ready with the epoll events each time fd is ready for `events`
  // (EPOLLIN / EPOLLOUT); watching an fd again replaces what it waits for.
  void watch(int fd, std::uint32_t events, ReadyFn on_ready);
  void unwatch(int fd);

  TimerId add_timer(Clock::time_point when, std::function<void()> fn);
  // False when the timer already fired or was cancelled.
  bool cancel_timer(TimerId id);

  bool on_loop_thread() const;

  // Work a loop's thread could not do for lack of memory, made ahead by its
  // owner, so that handing it over asks nothing more of memory: it is tried
  // again on the loop's later turns (every few milliseconds at least) until
  // attempt() says it is done, while the loop's timers and watches go on.
  // Waiting on the loop's thread for memory instead would stop the very
  // timers that end waits and give memory back.
  struct Retry {
    virtual bool attempt() noexcept = 0;
    Retry* next = nullptr;  // the loop's

   protected:
    ~Retry() = default;
  };
  // Hands `work` to the loop whose thread calls; false on any other thread.
  static bool retry_here(Retry& work) noexcept;
  // Hands `work` to a loop that runs, from any thread; false when none runs
  // (none is started for it). `work` must not be handed over again before
  // its attempt() says it is done.
  static bool retry_soon(Retry& work) noexcept;

  // Descriptors the loop itself holds (the epoll one and its wake-up).
  static constexpr int kOwnDescriptors = 2;

  struct State;

 private:
  explicit IoLoop(State* state) : state_(state) {}
  static std::expected<IoLoop*, std::string> start(std::size_t index);
  State* state_;
};

// A system error as texts show it: "too many open files (os error 24)".
std::string os_error_text(int code);

}  // namespace dodidod::base_utils
