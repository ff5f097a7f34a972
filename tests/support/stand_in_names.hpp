#pragma once
// A stand-in for the name server behind the process's name lookups, while
// it lives: names beginning "held." wait until released (a name server that
// never answers), "missing." ones have no address, and any other name is
// this machine, ::1 first. It counts the lookups per name and those running
// at once. The lookups are process-wide: one stand-in at a time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/name_lookup.hpp"

namespace dodidod::testing {

class StandInNames {
 public:
  StandInNames() {
    base_utils::forget_name_answers_for_tests();
    base_utils::set_name_lookup_function_for_tests([this](const std::string& name) { return look_up(name); });
  }
  ~StandInNames() {
    release();
    wait_idle();
    base_utils::set_name_lookup_function_for_tests(nullptr);
    base_utils::forget_name_answers_for_tests();
  }
  StandInNames(const StandInNames&) = delete;
  StandInNames& operator=(const StandInNames&) = delete;

  static inline const std::vector<std::string> kAnswer{"::1", "127.0.0.1"};

  void release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int asked(const std::string& name) {
    std::lock_guard hold(mutex_);
    return asked_[name];
  }
  int most_at_once() {
    std::lock_guard hold(mutex_);
    return most_;
  }
  // Until `count` lookups run at once (false after 5 s).
  bool wait_running(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(5), [&] { return running_ == count; });
  }
  void wait_idle() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         base_utils::name_lookups_running() != 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::expected<std::vector<std::string>, std::string> look_up(const std::string& name) {
    std::unique_lock hold(mutex_);
    ++asked_[name];
    most_ = std::max(most_, ++running_);
    changed_.notify_all();
    if (name.starts_with("held.")) changed_.wait(hold, [&] { return released_; });
    --running_;
    changed_.notify_all();
    if (name.starts_with("missing.")) return std::unexpected(std::string("Name or service not known"));
    return kAnswer;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> asked_;
  int running_ = 0;
  int most_ = 0;
  bool released_ = false;
};

}  // namespace dodidod::testing
