#include <gtest/gtest.h>

#include <stdexcept>

#include "base_utils/log.hpp"
#include "base_utils/log_capture.hpp"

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

}  // namespace
}  // namespace dodidod::base_utils::log
