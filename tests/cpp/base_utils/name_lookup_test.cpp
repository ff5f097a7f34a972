#include "base_utils/name_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.hpp"
#include "stand_in_names.hpp"

namespace dodidod::base_utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = NameLookupError::Kind;

using NameServer = testing::StandInNames;

// What a callback of begin_name_lookup was given, waited for.
class Outcome {
 public:
  std::function<void(const NameLookupResult&)> callback() {
    return [this](const NameLookupResult& found) {
      std::lock_guard hold(mutex_);
      outcome_ = found;
      done_.notify_all();
    };
  }
  std::optional<NameLookupResult> wait(std::chrono::milliseconds most = 5s) {
    std::unique_lock hold(mutex_);
    done_.wait_for(hold, most, [&] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<NameLookupResult> outcome_;
};

// Every lookup thread busy with a name of its own that is held.
std::vector<NameLookupBegun> fill_every_lookup_thread(NameServer& server, const std::string& prefix) {
  std::vector<NameLookupBegun> held;
  for (std::size_t i = 0; i < kMostNameLookups; ++i)
    held.push_back(begin_name_lookup("held." + prefix + std::to_string(i) + ".test", [](const NameLookupResult&) {}));
  EXPECT_TRUE(server.wait_running(static_cast<int>(kMostNameLookups)));
  return held;
}

TEST(NameLookup, CallersOfOneNameShareOneLookupAndItsAnswerIsKept) {
  NameServer server;
  Outcome first, second;
  auto a = begin_name_lookup("held.Shared.test", first.callback());
  auto b = begin_name_lookup("HELD.shared.test", second.callback());
  ASSERT_FALSE(a.outcome);
  ASSERT_FALSE(b.outcome);
  server.release();
  for (Outcome* o : {&first, &second}) {
    auto found = o->wait();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((**found)->addresses, NameServer::kAnswer);
  }
  EXPECT_EQ(server.asked("held.Shared.test"), 1);
  // Kept: had at once, with no lookup.
  auto again = begin_name_lookup("held.shared.test", [](const NameLookupResult&) { FAIL(); });
  ASSERT_TRUE(again.outcome && *again.outcome);
  EXPECT_EQ(server.asked("held.Shared.test") + server.asked("held.shared.test"), 1);
}

TEST(NameLookup, AFailedLookupIsNotKept) {
  NameServer server;
  for (int i = 1; i <= 2; ++i) {
    Outcome outcome;
    auto begun = begin_name_lookup("missing.test", outcome.callback());
    ASSERT_FALSE(begun.outcome);
    auto found = outcome.wait();
    ASSERT_TRUE(found && !*found);
    EXPECT_EQ(found->error().kind, Kind::NotFound);
    EXPECT_EQ(found->error().text, "Name or service not known");
    EXPECT_EQ(server.asked("missing.test"), i);
  }
}

TEST(NameLookup, NoMoreLookupsRunThanTheBoundAndTheRestWaitTheirTurn) {
  NameServer server;
  constexpr int kNames = 40;
  std::vector<Outcome> outcomes(kNames);
  std::vector<NameLookupBegun> begun;
  for (int i = 0; i < kNames; ++i)
    begun.push_back(begin_name_lookup("held." + std::to_string(i) + ".test", outcomes[i].callback()));
  ASSERT_TRUE(server.wait_running(static_cast<int>(kMostNameLookups)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(name_lookups_running(), kMostNameLookups);
  server.release();
  for (auto& o : outcomes) {
    auto found = o.wait();
    ASSERT_TRUE(found && *found);
  }
  EXPECT_EQ(server.most_at_once(), static_cast<int>(kMostNameLookups));
  server.wait_idle();
  EXPECT_EQ(name_lookups_running(), 0u);
}

TEST(NameLookup, ALookupNobodyWaitsForAnyMoreIsDroppedBeforeItStarts) {
  NameServer server;
  const auto filling = fill_every_lookup_thread(server, "fill");
  bool called = false;
  {
    auto queued = begin_name_lookup("queued.test", [&](const NameLookupResult&) { called = true; });
    ASSERT_FALSE(queued.outcome);
  }  // its only waiter leaves
  Outcome later;
  auto after = begin_name_lookup("after.test", later.callback());
  server.release();
  ASSERT_TRUE(later.wait());
  EXPECT_EQ(server.asked("queued.test"), 0);
  EXPECT_FALSE(called);
}

TEST(NameLookup, ATaskEndsByItsDeadlineOrCancelWhileTheLookupGoesOn) {
  NameServer server;
  // Its deadline.
  const auto start = Clock::now();
  auto timed_out = run_blocking(look_up_name("held.deadline.test", start + 150ms), nullptr);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::TimedOut);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 400ms);
  // Its caller giving up.
  const auto asked = Clock::now();
  auto cancelled = run_blocking(look_up_name("held.cancel.test", asked + 10s),
                                [&] { return Clock::now() - asked > 100ms; }, 10ms);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Kind::Cancelled);
  EXPECT_LT(Clock::now() - asked, 400ms);
  // Both lookups are still running: nothing stops the C library's.
  EXPECT_EQ(name_lookups_running(), 2u);
  server.release();
  server.wait_idle();
  // An answer in time.
  auto answered = run_blocking(look_up_name("held.deadline.test", Clock::now() + 1s), nullptr);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)->addresses, NameServer::kAnswer);
  EXPECT_EQ(server.asked("held.deadline.test"), 1);
}

// A forked child has none of the parent's lookup threads: its lookups run
// on threads of its own, however many the parent had running.
TEST(NameLookup, AForkedChildLooksNamesUpOnThreadsOfItsOwn) {
  NameServer server;
  const auto held = fill_every_lookup_thread(server, "parent");
  const int status = test_support::in_forked_child([] {
    auto found = run_blocking(look_up_name("child.test", Clock::now() + 2s), nullptr);
    return found && (*found)->addresses == NameServer::kAnswer && name_lookups_running() <= 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(NameLookup, TheCLibraryAnswersFromTheHostsFile) {
  set_name_lookup_function_for_tests(nullptr);
  forget_name_answers_for_tests();
  // localhost is in every hosts file: no name server is asked.
  auto found = run_blocking(look_up_name("localhost", Clock::now() + 5s), nullptr);
  ASSERT_TRUE(found) << found.error().text;
  const auto& addresses = (*found)->addresses;
  EXPECT_TRUE(std::find(addresses.begin(), addresses.end(), "127.0.0.1") != addresses.end() ||
              std::find(addresses.begin(), addresses.end(), "::1") != addresses.end());
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), addresses.size());
  forget_name_answers_for_tests();
}

TEST(NameLookup, AddressLiteralsNeedNoLookup) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},    {"10.1.2.3", true},       {"::1", true},          {"[::1]", true},
      {"[fe80::1]", true},    {"localhost", false},     {"127.0.0.1.example", false}, {"1.2.3", false},
      {"", false},            {"[]", false},            {"db.example", false},  {"[db.example]", false},
  };
  for (const auto& [host, literal] : cases) EXPECT_EQ(is_address_literal(host), literal) << host;
}

}  // namespace
}  // namespace dodidod::base_utils
