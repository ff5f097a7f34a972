// The process-wide fallback processor of decisions that find no installed
// one: a start that cannot reach its database runs once at a time, shared by
// the callers that come meanwhile, each of which ends by its own wait; a
// failed start is tried again only after a back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/log_capture.hpp"
#include "obo_test_support.hpp"
#include "os_threads.hpp"
#include "second_address.hpp"
#include "streaming_core/pipeline/pipeline_core.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Started = std::expected<OboProcessor, std::string>;

using test_support::threads_now;

std::size_t starts(const base_utils::log::CaptureSink& sink) {
  const auto lines = sink.messages("dodidod::obo_processor");
  return static_cast<std::size_t>(
      std::count(lines.begin(), lines.end(), "initialize: Starting OBO processor initialization"));
}

TEST(OboFallbackStart, AFailingStartRunsOnceAtATimeAndAgainOnlyAfterABackOff) {
  constexpr auto kWait = 300ms;
  ASSERT_EQ(::setenv("DODIDOD_OBO_MAX_WAIT_MS", "300", 1), 0);
  pipeline::forget_fallback_obo_processor_for_tests();
  testing::SecondAddress database(0, true);  // never answers
  config::ProcessorConfig config;
  config.obo.enable_obo = true;
  config.obo.postgres_host = "127.0.0.2";
  config.obo.postgres_port = std::to_string(database.port());
  config.obo.postgres_user = "u";
  config.obo.postgres_password = "p";
  auto& sink = base_utils::log::capture();

  // Two hundred callers at once, as tasks on one worker.
  constexpr int kCallers = 200;
  auto executor = obo_test::workers(1);
  const std::size_t threads_before = threads_now();
  std::atomic<std::size_t> most_threads{0};
  std::vector<std::future<std::pair<bool, Clock::duration>>> ended;
  for (int i = 0; i < kCallers; ++i) {
    auto promise = std::make_shared<std::promise<std::pair<bool, Clock::duration>>>();
    ended.push_back(promise->get_future());
    const auto called = Clock::now();
    base_utils::start_detached<Started>(
        pipeline::fallback_obo_processor_async(config, called + kWait),
        {executor, std::make_shared<base_utils::TaskCancel>()},
        [promise, called](std::optional<Started> out, std::exception_ptr) {
          promise->set_value({out && *out, Clock::now() - called});
        });
    most_threads = std::max(most_threads.load(), threads_now());
  }
  for (auto& one : ended) {
    ASSERT_EQ(one.wait_for(5s), std::future_status::ready);
    const auto [started, took] = one.get();
    EXPECT_FALSE(started);
    EXPECT_LT(took, kWait + 1500ms);
  }
  EXPECT_LT(most_threads.load(), threads_before + 5);
  EXPECT_EQ(starts(sink), 1u);

  // Within the back-off: the start's error at once, and no start.
  const auto start = Clock::now();
  for (int once = 0; once < 2; ++once) {
    auto again = pipeline::fallback_obo_processor(config);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("Failed to connect to PostgreSQL"), std::string::npos) << again.error();
    EXPECT_LT(Clock::now() - start, 1s);
  }
  EXPECT_EQ(starts(sink), 1u);
  // After it (a second at first): one start more.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(pipeline::fallback_obo_processor(config));
  EXPECT_EQ(starts(sink), 2u);

  obo_test::stop(executor);
  pipeline::forget_fallback_obo_processor_for_tests();
  ::unsetenv("DODIDOD_OBO_MAX_WAIT_MS");
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
