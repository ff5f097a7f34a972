#include "base_utils/io_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base_utils/allowed_cpus.hpp"
#include "base_utils/fork_watch.hpp"

namespace dodidod::base_utils {

struct IoLoop::State {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<std::thread::id> thread;
  std::mutex posted_mutex;
  std::vector<std::function<void()>> posted;
  // Loop thread only. Shared, so running one copies no function: a copy
  // could fail for lack of memory.
  std::unordered_map<int, std::shared_ptr<ReadyFn>> watches;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers;
  std::unordered_map<TimerId, Clock::time_point> timer_times;
  TimerId next_timer = 1;
  Retry* retries = nullptr;
  Retry* last_retry = nullptr;
  // Handed over by other threads (retry_soon), for the loop's next turn.
  std::mutex handed_mutex;
  Retry* handed = nullptr;

  void run();
  int next_timeout_ms();
  void run_posted();
  void run_due_timers();
  void run_retries();
};

std::string os_error_text(int code) {
  std::string message = std::error_code(code, std::system_category()).message();
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] = static_cast<char>(message[0] + 32);
  return fmt::format("{} (os error {})", message, code);
}

namespace {

constexpr std::size_t kMostLoops = 8;

// Callbacks end their own waits' failures; one that lets an exception out
// (memory ran out where it did not look for that) costs nothing but itself:
// the loop, and every other wait on it, goes on. Told without allocating,
// and without the exception's own text, which could quote a secret that
// nothing here could mask.
template <typename Fn>
void guarded(Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "I/O loop: a callback failed: out of memory\n");
  } catch (...) {
    std::fprintf(stderr, "I/O loop: a callback failed\n");
  }
}

std::mutex g_start_mutex;
thread_local IoLoop::State* t_loop = nullptr;
std::atomic<IoLoop::State*> g_states[kMostLoops];
IoLoop* g_loops[kMostLoops] = {};

// In a forked child the loop threads are the parent's: the child forgets the
// loops (their memory is left, their callbacks never run) and closes its
// copies of the loops' own descriptors, so it neither wakes nor steers the
// parent's.
struct LoopForks final : ForkWatcher {
  void before_fork() override { g_start_mutex.lock(); }
  void after_fork_in_parent() override { g_start_mutex.unlock(); }
  void after_fork_in_child() override {
    renew_after_fork(g_start_mutex);
    IoLoop::State* closed[kMostLoops] = {};
    for (std::size_t i = 0; i < kMostLoops; ++i) {
      IoLoop::State* state = g_states[i].exchange(nullptr);
      // A loop that stands in for others is closed once.
      if (state != nullptr && std::find(closed, closed + i, state) == closed + i) {
        ::close(state->epoll_fd);
        ::close(state->wake_fd);
        closed[i] = state;
      }
      g_loops[i] = nullptr;
    }
  }
};

// Watching from load on: every fork settles the start lock.
[[maybe_unused]] const bool g_watching_at_load = (watch_forks(new LoopForks()), true);

}  // namespace

int IoLoop::State::next_timeout_ms() {
  {
    std::lock_guard hold(posted_mutex);
    if (!posted.empty()) return 0;
  }
  {
    std::lock_guard hold(handed_mutex);
    if (handed != nullptr) return 0;
  }
  const std::int64_t most = retries != nullptr ? 5 : 60'000;
  if (timers.empty()) return retries != nullptr ? static_cast<int>(most) : -1;
  const auto left = timers.begin()->first.first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a timer never fires early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, most));
}

void IoLoop::State::run_posted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard hold(posted_mutex);
    batch.swap(posted);
  }
  for (auto& fn : batch) guarded(fn);
}

void IoLoop::State::run_due_timers() {
  const auto now = Clock::now();
  while (!timers.empty() && timers.begin()->first.first <= now) {
    auto node = timers.extract(timers.begin());
    timer_times.erase(node.key().second);
    guarded(node.mapped());
  }
}

void IoLoop::State::run_retries() {
  Retry* from_others = nullptr;
  {
    std::lock_guard hold(handed_mutex);
    from_others = std::exchange(handed, nullptr);
  }
  while (from_others != nullptr) retry_here(*std::exchange(from_others, from_others->next));
  Retry* list = std::exchange(retries, nullptr);
  last_retry = nullptr;
  while (list != nullptr) {
    // Read first: work that is done may be gone.
    Retry* work = std::exchange(list, list->next);
    if (!work->attempt()) retry_here(*work);
  }
}

void IoLoop::State::run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  for (;;) {
    const int ready = ::epoll_wait(epoll_fd, events, kBatch, next_timeout_ms());
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "I/O loop: epoll_wait failed: %s\n", os_error_text(errno).c_str());
      std::abort();
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
        continue;
      }
      auto it = watches.find(fd);
      if (it == watches.end()) {
        // In epoll with no callback (never meant to be): it would wake the
        // loop for ever.
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      // The callback may stop watching its own descriptor.
      const std::shared_ptr<ReadyFn> fn = it->second;
      guarded([&] { (*fn)(events[i].events); });
    }
    run_posted();
    run_due_timers();
    run_retries();
  }
}

std::size_t IoLoop::count() {
  // Read once: the loops a process has do not change with its affinity.
  // Threads that ask at once each read the same; no one-time guard, which
  // a fork could leave half taken.
  static constinit std::atomic<std::size_t> loops{0};
  std::size_t known = loops.load(std::memory_order_acquire);
  if (known == 0) {
    known = std::clamp<std::size_t>(allowed_cpu_count() / 4, 1, kMostLoops);
    loops.store(known, std::memory_order_release);
  }
  return known;
}

std::expected<IoLoop*, std::string> IoLoop::get(std::size_t index) {
  if (index >= count()) index = 0;
  if (g_states[index].load(std::memory_order_acquire) != nullptr) return g_loops[index];
  std::lock_guard hold(g_start_mutex);
  if (g_states[index].load(std::memory_order_acquire) != nullptr) return g_loops[index];
  auto started = start(index);
  if (started) return started;
  // No thread (or descriptor) for this one: a loop that runs takes its
  // calls, for good, so that what is bound to this loop always finds the
  // same thread. Calls fail only when none runs.
  for (std::size_t other = 0; other < count(); ++other) {
    IoLoop::State* running = g_states[other].load(std::memory_order_acquire);
    if (other == index || running == nullptr) continue;
    g_loops[index] = g_loops[other];
    g_states[index].store(running, std::memory_order_release);
    return g_loops[index];
  }
  return started;
}

// Called with g_start_mutex held.
std::expected<IoLoop*, std::string> IoLoop::start(std::size_t index) {
  auto* state = new State();
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll_fd < 0) {
    const int code = errno;
    delete state;
    return std::unexpected(fmt::format("cannot start the I/O loop: {}", os_error_text(code)));
  }
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = state->wake_fd;
  if (state->wake_fd < 0 || ::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, state->wake_fd, &wake) != 0) {
    const int code = errno;
    if (state->wake_fd >= 0) ::close(state->wake_fd);
    ::close(state->epoll_fd);
    delete state;
    return std::unexpected(fmt::format("cannot start the I/O loop: {}", os_error_text(code)));
  }
  try {
    std::thread thread([state] {
      state->thread.store(std::this_thread::get_id());
      t_loop = state;
      state->run();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    ::close(state->wake_fd);
    ::close(state->epoll_fd);
    delete state;
    return std::unexpected(fmt::format("cannot start the I/O loop: no thread: {}", error.what()));
  }
  g_loops[index] = new IoLoop(state);  // lives as long as the process (or until a fork)
  g_states[index].store(state, std::memory_order_release);
  return g_loops[index];
}

void IoLoop::post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard hold(state_->posted_mutex);
    wake = state_->posted.empty();
    state_->posted.push_back(std::move(fn));
  }
  if (wake && !on_loop_thread()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto put = ::write(state_->wake_fd, &one, sizeof one);
  }
}

void IoLoop::watch(int fd, std::uint32_t events, ReadyFn on_ready) {
  // What may fail for lack of memory comes first, so a failed watch changes
  // nothing.
  auto fn = std::make_shared<ReadyFn>(std::move(on_ready));
  auto [slot, added] = state_->watches.try_emplace(fd);
  const bool known = !added;
  slot->second = std::move(fn);
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (::epoll_ctl(state_->epoll_fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
    // A descriptor closed and reopened under the same number, unseen.
    const int code = errno;
    if (code == EEXIST) ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, fd, &event);
    if (code == ENOENT) ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }
}

void IoLoop::unwatch(int fd) {
  if (state_->watches.erase(fd) == 0) return;
  ::epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

IoLoop::TimerId IoLoop::add_timer(Clock::time_point when, std::function<void()> fn) {
  const TimerId id = state_->next_timer++;
  const auto slot = state_->timers.emplace(std::make_pair(when, id), std::move(fn)).first;
  try {
    state_->timer_times.emplace(id, when);
  } catch (...) {
    // A timer that cannot be cancelled must not fire: it was never added.
    state_->timers.erase(slot);
    throw;
  }
  return id;
}

bool IoLoop::cancel_timer(TimerId id) {
  auto it = state_->timer_times.find(id);
  if (it == state_->timer_times.end()) return false;
  state_->timers.erase(std::make_pair(it->second, id));
  state_->timer_times.erase(it);
  return true;
}

bool IoLoop::retry_here(Retry& work) noexcept {
  State* state = t_loop;
  if (state == nullptr) return false;
  work.next = nullptr;
  (state->last_retry != nullptr ? state->last_retry->next : state->retries) = &work;
  state->last_retry = &work;
  return true;
}

bool IoLoop::retry_soon(Retry& work) noexcept {
  // A loop that runs: starting one needs a thread and memory, which are
  // what may be short.
  State* state = nullptr;
  for (std::size_t i = 0; i < kMostLoops && state == nullptr; ++i) state = g_states[i].load(std::memory_order_acquire);
  if (state == nullptr) return false;
  {
    std::lock_guard hold(state->handed_mutex);
    work.next = state->handed;
    state->handed = &work;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto put = ::write(state->wake_fd, &one, sizeof one);
  return true;
}

bool IoLoop::on_loop_thread() const { return std::this_thread::get_id() == state_->thread.load(); }

}  // namespace dodidod::base_utils
