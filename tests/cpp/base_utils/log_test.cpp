#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/helper_threads.hpp"
#include "base_utils/log.hpp"
#include "base_utils/log_capture.hpp"
#include "record_mailbox.hpp"

DODIDOD_LOG_MODULE("base_utils::log_test")

namespace dodidod::base_utils::log {
namespace {

int g_formatted = 0;
struct Counted {};

TEST(Log, RecordsMadeInsideEmitAfterReachTheSinkOnceItReturns) {
  auto& sink = capture();
  const int answer = emit_after([&] {
    DLOG_INFO("dodidod::test", "outer {}", 1);
    emit_after([&] { DLOG_WARN("dodidod::test", "inner"); });
    // Nothing reaches the sink before the outermost scope ends.
    EXPECT_TRUE(sink.records().empty());
    DLOG_DEBUG("dodidod::test", "outer {}", 2);
    return 42;
  });
  EXPECT_EQ(answer, 42);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].level, Level::Warn);
  EXPECT_EQ(records[1].module_path, "base_utils::log_test");
  EXPECT_EQ(sink.messages("dodidod::test"), (std::vector<std::string>{"outer 1", "inner", "outer 2"}));

  // Records of work that throws are dropped, and later records are not kept.
  sink.clear();
  EXPECT_THROW(emit_after([] {
                 DLOG_INFO("dodidod::test", "dropped");
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  DLOG_INFO("dodidod::test", "at once");
  EXPECT_EQ(sink.messages("dodidod::test"), std::vector<std::string>{"at once"});
}

// A hold that outlives one scope (moved from where it began) keeps its
// thread's records until it ends, by end() or by destruction, and then
// delivers them in order, also when it ends inside an emit_after that
// itself ends later.
TEST(Log, RecordsMadeWhileAHoldLastsReachTheSinkWhenItEnds) {
  auto& sink = capture();
  sink.clear();
  {
    KeptWhileHeld moved_to;
    {
      KeptWhileHeld hold = KeptWhileHeld::held();
      DLOG_INFO("dodidod::test", "held 1");
      moved_to = std::move(hold);
    }
    DLOG_INFO("dodidod::test", "held 2");
    EXPECT_TRUE(sink.records().empty());
  }
  EXPECT_EQ(sink.messages("dodidod::test"), (std::vector<std::string>{"held 1", "held 2"}));

  sink.clear();
  KeptWhileHeld outer = KeptWhileHeld::held();
  emit_after([] {
    DLOG_INFO("dodidod::test", "inner");
    KeptWhileHeld inner = KeptWhileHeld::held();
    DLOG_INFO("dodidod::test", "under both");
    inner.end();
    inner.end();  // once only
  });
  DLOG_INFO("dodidod::test", "after");
  EXPECT_TRUE(sink.records().empty());
  outer.end();
  DLOG_INFO("dodidod::test", "at once");
  EXPECT_EQ(sink.messages("dodidod::test"),
            (std::vector<std::string>{"inner", "under both", "after", "at once"}));
}

}  // namespace
}  // namespace dodidod::base_utils::log

template <>
struct fmt::formatter<dodidod::base_utils::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const dodidod::base_utils::log::Counted&, fmt::format_context& ctx) const {
    ++dodidod::base_utils::log::g_formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace dodidod::base_utils::log {
namespace {

TEST(Log, CaptureRecordsTargetModuleAndText) {
  auto& sink = capture();
  DLOG_WARN("dodidod::test", "value {} of {}", 1, "x");
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "dodidod::test");
  EXPECT_EQ(records[0].module_path, "base_utils::log_test");
  EXPECT_EQ(records[0].message, "value 1 of x");
}

TEST(Log, SecondSinkIsRefusedAndFirstKept) {
  auto& sink = capture();
  EXPECT_FALSE(install_sink(std::make_shared<CaptureSink>()));
  DLOG_INFO("dodidod::test", "still here");
  EXPECT_TRUE(sink.contains("dodidod::test", "still here"));
}

TEST(Log, LevelAboveMaximumIsNotFormatted) {
  auto& sink = capture();
  set_max_level(Level::Info);
  g_formatted = 0;
  DLOG_DEBUG("dodidod::test", "{}", Counted{});
  EXPECT_EQ(g_formatted, 0);
  DLOG_INFO("dodidod::test", "{}", Counted{});
  EXPECT_EQ(g_formatted, 1);
  set_max_level(Level::Trace);
  EXPECT_EQ(sink.messages("dodidod::test"), std::vector<std::string>{"counted"});
}

using test_support::Mailbox;

class ThreadPerTask final : public HelperThreads {
 public:
  ~ThreadPerTask() override {
    for (std::thread& t : threads_) t.join();
  }
  bool try_lend(std::function<void()>& task) override {
    threads_.emplace_back(std::move(task));
    return true;
  }

 private:
  std::vector<std::thread> threads_;
};

// A thread that runs a call for another hands its records over: made at once
// or kept by emit_after, on its own thread or on a helper it lends work to;
// the thread it hands them to emits them as its own, into a route of its own
// when it has one, and records outside a route go to the sink.
TEST(Log, RecordsUnderARouteGoToItInOrderAndHelpersFollowTheirCaller) {
  auto& sink = capture();
  Mailbox outer;
  Mailbox inner;
  std::thread::id helper;
  std::thread::id caller;
  std::thread worker([&] {
    caller = std::this_thread::get_id();
    RouteScope scope(&inner);
    EXPECT_EQ(current_route(), &inner);
    DLOG_INFO("dodidod::test", "made");
    emit_after([] { DLOG_WARN("dodidod::test", "kept"); });
    ThreadPerTask pool;
    install_helper_threads(&pool);
    {
      TaskGroup group(1);
      // Waited for until its helper has run it: the group's end would
      // otherwise take back a task its helper had not started yet.
      std::promise<void> ran;
      std::function<void()> task = [&] {
        helper = std::this_thread::get_id();
        DLOG_INFO("dodidod::test", "from a helper");
        ran.set_value();
      };
      EXPECT_TRUE(group.lend(task));
      ran.get_future().wait();
    }
    install_helper_threads(nullptr);
  });
  worker.join();
  EXPECT_EQ(inner.taken(), (std::vector<std::string>{"made", "kept", "from a helper"}));
  EXPECT_EQ(inner.threads().at(2), helper);
  EXPECT_NE(helper, caller);
  EXPECT_TRUE(sink.records().empty());

  // Handed on from a thread with a route of its own: into that route.
  std::thread relay([&] {
    RouteScope scope(&outer);
    emit_owned({Level::Info, "dodidod::test", "base_utils::log_test", __FILE__, 1, "relayed"});
  });
  relay.join();
  EXPECT_EQ(outer.taken(), std::vector<std::string>{"relayed"});
  EXPECT_TRUE(sink.records().empty());

  // Without one: to the sink, as if made here; the route ends with its scope.
  emit_owned({Level::Warn, "dodidod::test", "base_utils::log_test", __FILE__, 2, "at home"});
  EXPECT_EQ(current_route(), nullptr);
  DLOG_INFO("dodidod::test", "after");
  EXPECT_EQ(sink.messages("dodidod::test"), (std::vector<std::string>{"at home", "after"}));
  EXPECT_EQ(sink.records().at(0).level, Level::Warn);
}

}  // namespace
}  // namespace dodidod::base_utils::log
