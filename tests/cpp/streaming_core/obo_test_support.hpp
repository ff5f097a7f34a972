#pragma once
// Shared pieces of the OBO tests: configurations for the harness's cluster,
// shortened deadlines, a started processor and a scripted edge lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base_utils/log_capture.hpp"
#include "base_utils/task.hpp"
#include "pg_test_cluster.hpp"
#include "streaming_core/config/config.hpp"
#include "streaming_core/obo/edge_filter.hpp"
#include "streaming_core/obo/obo_operations.hpp"

namespace dodidod::streaming_core::obo::obo_test {

using base_utils::log::CaptureSink;
using base_utils::log::Level;
using test_support::PgClusterInfo;

inline constexpr std::string_view kTarget = "dodidod::obo_processor";

inline const PgClusterInfo& cluster() { return test_support::shared_pg_cluster(); }

inline config::ProcessorConfig obo_config(const PgClusterInfo& info) {
  config::ProcessorConfig config;
  config.obo.enable_obo = true;
  config.obo.postgres_host = info.host;
  config.obo.postgres_port = info.port;
  config.obo.postgres_user = info.login_user;
  config.obo.postgres_password = info.login_password;
  config.obo.postgres_database = info.database;
  return config;
}

// Deadlines short enough for tests that wait them out.
inline PoolSettings fast_settings() {
  PoolSettings s;
  s.acquire_timeout = std::chrono::milliseconds(1500);
  s.test_timeout = std::chrono::milliseconds(400);
  s.query_timeout = std::chrono::milliseconds(800);
  s.initial_acquire_timeout = std::chrono::milliseconds(1500);
  s.ping_timeout = std::chrono::milliseconds(400);
  s.diagnostic_timeout = std::chrono::milliseconds(400);
  return s;
}

inline OboProcessor started_processor(const config::ProcessorConfig& config,
                                      const PoolSettings& settings = PoolSettings{}) {
  OboProcessor processor;
  auto started = initialize(processor, config, settings);
  if (!started) ADD_FAILURE() << "start failed: " << started.error();
  return processor;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
inline std::string marker(std::uint64_t n) { return text(redaction_marker(n)); }

// Answers lookups from a script and records what it was asked.
class ScriptedLookup final : public EdgeLookup {
 public:
  bool configured = true;
  std::optional<backend::ApiError> failure;
  EdgeLookupResult answer;

  bool is_api_configured() const override { return configured; }
  std::expected<EdgeLookupResult, backend::ApiError> lookup(std::span<const std::uint64_t> nmers) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(nmers.begin(), nmers.end());
    if (failure) return std::unexpected(*failure);
    return answer;
  }
  std::vector<std::vector<std::uint64_t>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint64_t>> asked_;
};

// Installs a fresh scripted lookup for one test.
inline std::shared_ptr<ScriptedLookup> install_lookup() {
  auto lookup = std::make_shared<ScriptedLookup>();
  set_edge_lookup(lookup);
  return lookup;
}

// Runs task steps on a few threads of its own, in the order scheduled, so a
// task's steps land on whichever of them is free.
class Workers final : public base_utils::Executor {
 public:
  explicit Workers(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Workers() {
    {
      std::lock_guard hold(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void schedule(std::function<void()> step) override {
    {
      std::lock_guard hold(mutex_);
      steps_.push_back(std::move(step));
    }
    ready_.notify_one();
  }
  bool runs_here() const {
    return std::ranges::any_of(threads_, [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock hold(mutex_);
        ready_.wait(hold, [this] { return stopping_ || !steps_.empty(); });
        if (steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> steps_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Workers whose last owner may be a step on one of them (a task's context):
// they are then stopped from a thread of their own.
inline std::shared_ptr<Workers> workers(int count) {
  return std::shared_ptr<Workers>(new Workers(count), [](Workers* gone) {
    if (gone->runs_here())
      std::thread([gone] { delete gone; }).detach();
    else
      delete gone;
  });
}

// Waits until `done` holds, at most `limit`; true when it did.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ends a test's workers on its own thread once no task holds them, so their
// threads (and what libraries keep per thread) are gone before it returns.
inline void stop(std::shared_ptr<Workers>& executor) {
  EXPECT_TRUE(eventually([&] { return executor.use_count() == 1; }, std::chrono::milliseconds(5000)));
  executor.reset();
}

}  // namespace dodidod::streaming_core::obo::obo_test
