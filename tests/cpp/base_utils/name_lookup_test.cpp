#include "base_utils/name_lookup.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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
      at_ = Clock::now();
      done_.notify_all();
    };
  }
  std::optional<NameLookupResult> wait(std::chrono::milliseconds most = 5s) {
    std::unique_lock hold(mutex_);
    done_.wait_for(hold, most, [&] { return outcome_.has_value(); });
    return outcome_;
  }
  Clock::time_point at() {
    std::lock_guard hold(mutex_);
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<NameLookupResult> outcome_;
  Clock::time_point at_;
};

std::set<std::string> addresses_of(const NameLookupResult& found) {
  if (!found) return {};
  return {(*found)->addresses.begin(), (*found)->addresses.end()};
}

TEST(NameLookup, CallersOfOneNameShareOneLookupAndItsAnswerIsKept) {
  NameServer server;
  Outcome first, second;
  auto a = begin_name_lookup("held.Shared.test", first.callback());
  auto b = begin_name_lookup("HELD.shared.test", second.callback());
  ASSERT_FALSE(a.outcome);
  ASSERT_FALSE(b.outcome);
  ASSERT_TRUE(server.wait_running(1));
  server.release();
  for (Outcome* o : {&first, &second}) {
    auto found = o->wait();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(addresses_of(*found), NameServer::kAnswer);
  }
  EXPECT_EQ(server.asked("held.shared.test"), 1);
  // Kept: had at once, with no lookup.
  auto again = begin_name_lookup("held.shared.test", [](const NameLookupResult&) { FAIL(); });
  ASSERT_TRUE(again.outcome && *again.outcome);
  EXPECT_EQ(server.asked("held.shared.test"), 1);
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

// Hundreds of names the name server never answers are asked side by side,
// holding no thread, and a name asked after them is answered at once.
TEST(NameLookup, NamesThatNeverAnswerHoldUpNoOtherName) {
  NameServer server;
  constexpr int kHeld = 300;
  std::vector<Outcome> held(kHeld);
  std::vector<NameLookupBegun> begun;
  for (int i = 0; i < kHeld; ++i)
    begun.push_back(begin_name_lookup("held." + std::to_string(i) + ".test", held[i].callback()));
  ASSERT_TRUE(server.wait_running(kHeld)) << server.most_at_once();
  EXPECT_EQ(name_lookups_running(), static_cast<std::size_t>(kHeld));
  EXPECT_EQ(name_lookup_threads(), 0u);
  const auto asked = Clock::now();
  auto fresh = run_blocking(look_up_name("fresh.test", asked + 5s), nullptr);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(addresses_of(fresh), NameServer::kAnswer);
  // Behind the held names it would get no answer before its deadline.
  EXPECT_LT(Clock::now() - asked, 2s);
  // Each ends: answered now, or, when its answer was one too many for the
  // socket's buffer, by the resolver's own timeout.
  server.release();
  for (auto& o : held) EXPECT_TRUE(o.wait(10s).has_value());
  server.wait_idle();
  EXPECT_EQ(name_lookups_running(), 0u);
}

// A name server that answers each query late: distinct names are answered
// side by side, all about that late, not one after the other.
TEST(NameLookup, DistinctNamesOfASlowNameServerAreAnsweredSideBySide) {
  NameServer server(500ms);
  constexpr int kNames = 50;
  std::vector<Outcome> outcomes(kNames);
  std::vector<NameLookupBegun> begun;
  const auto start = Clock::now();
  for (int i = 0; i < kNames; ++i)
    begun.push_back(begin_name_lookup("slow." + std::to_string(i) + ".test", outcomes[i].callback()));
  for (auto& o : outcomes) {
    auto found = o.wait();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(addresses_of(*found), NameServer::kAnswer);
  }
  Clock::time_point last = start;
  for (auto& o : outcomes) last = std::max(last, o.at());
  EXPECT_GE(last - start, 500ms);
  // One after the other they would take 25 s; four at a time, six.
  EXPECT_LT(last - start, 4s);
}

TEST(NameLookup, ANameWithSeveralAddressesGivesEachInTheServersOrder) {
  NameServer server;
  auto found = run_blocking(look_up_name("two.test", Clock::now() + 5s), nullptr);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ((*found)->addresses, NameServer::kTwo);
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
  // Both lookups are still asked: the name server may yet answer.
  EXPECT_EQ(name_lookups_running(), 2u);
  server.release();
  server.wait_idle();
  // Answered since: kept.
  auto answered = run_blocking(look_up_name("held.deadline.test", Clock::now() + 1s), nullptr);
  ASSERT_TRUE(answered);
  EXPECT_EQ(addresses_of(answered), NameServer::kAnswer);
  EXPECT_EQ(server.asked("held.deadline.test"), 1);
}

// A forked child has none of the parent's lookups: its own are asked
// afresh, however many the parent has under way.
TEST(NameLookup, AForkedChildLooksNamesUpAfresh) {
  NameServer server;
  std::vector<Outcome> held(4);
  std::vector<NameLookupBegun> begun;
  for (int i = 0; i < 4; ++i)
    begun.push_back(begin_name_lookup("held.parent" + std::to_string(i) + ".test", held[i].callback()));
  ASSERT_TRUE(server.wait_running(4));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const int status = test_support::in_forked_child([round] {
      if (name_lookups_running() != 0) return false;
      auto found = run_blocking(look_up_name("child" + std::to_string(round) + ".test", Clock::now() + 2s), nullptr);
      return found && addresses_of(found) == NameServer::kAnswer && name_lookup_threads() == 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// ---- what only the C library's other sources know ----------------------------------------

// A stand-in for the C library's lookup: "blocked." names wait until
// released; every other name is 127.0.0.9.
class SystemLookups : public testing::HeldLookups {
 public:
  SystemLookups() {
    set_system_lookup_for_tests([this](const std::string& name) -> std::expected<std::vector<std::string>, std::string> {
      std::unique_lock hold(mutex_);
      ++asked_[name];
      ++running_;
      changed_.notify_all();
      if (name.find("blocked.") != std::string::npos) changed_.wait(hold, [&] { return released_; });
      --running_;
      changed_.notify_all();
      return std::vector<std::string>{"127.0.0.9"};
    });
  }
  ~SystemLookups() {
    release();
    for (auto until = Clock::now() + 5s; name_lookup_threads() != 0 && Clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    set_system_lookup_for_tests(nullptr);
    set_hosts_sources_for_tests(std::nullopt);
  }
  bool wait_running(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, 5s, [&] { return running_ == count; });
  }

 private:
  int running_ = 0;
};

// With sources beyond files and dns, a name the name servers do not know is
// asked of the C library; with files and dns alone it does not exist. A name
// the name servers know, or never answer, is never asked of it.
TEST(NameLookup, NamesTheNameServersDoNotKnowAreAskedOfTheOtherSources) {
  NameServer server;
  SystemLookups system;
  const std::vector<std::string> others{"files", "mdns4_minimal", "dns", "myhostname"};
  for (const auto& [sources, found_there] :
       {std::pair{others, true}, std::pair{std::vector<std::string>{"files", "dns"}, false}}) {
    SCOPED_TRACE(found_there);
    set_hosts_sources_for_tests(sources);
    forget_name_answers_for_tests();
    auto found = run_blocking(look_up_name("missing.other.test", Clock::now() + 5s), nullptr);
    if (found_there) {
      ASSERT_TRUE(found) << found.error().text;
      EXPECT_EQ((*found)->addresses, std::vector<std::string>{"127.0.0.9"});
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind, Kind::NotFound);
    }
    auto known = run_blocking(look_up_name("known.other.test", Clock::now() + 5s), nullptr);
    ASSERT_TRUE(known);
    EXPECT_EQ(addresses_of(known), NameServer::kAnswer);
  }
  set_hosts_sources_for_tests(others);
  auto held = run_blocking(look_up_name("held.other.test", Clock::now() + 200ms), nullptr);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, Kind::TimedOut);
  EXPECT_EQ(system.asked("missing.other.test"), 1);
  EXPECT_EQ(system.asked("known.other.test"), 0);
  EXPECT_EQ(system.asked("held.other.test"), 0);
}

// The C library's lookups block their threads: no more run than the bound,
// the rest wait their turn, and one nobody waits for any more is dropped
// before it starts.
TEST(NameLookup, TheCLibrarysLookupsAreBoundedAndOneNobodyWantsIsDropped) {
  NameServer server;
  SystemLookups system;
  set_hosts_sources_for_tests(std::vector<std::string>{"files", "dns", "myhostname"});
  std::vector<Outcome> outcomes(kMostSystemLookups + 4);
  std::vector<NameLookupBegun> begun;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    begun.push_back(begin_name_lookup("missing.blocked." + std::to_string(i) + ".test", outcomes[i].callback()));
  ASSERT_TRUE(system.wait_running(static_cast<int>(kMostSystemLookups)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(name_lookup_threads(), kMostSystemLookups);
  bool called = false;
  {
    auto dropped = begin_name_lookup("missing.dropped.test", [&](const NameLookupResult&) { called = true; });
    ASSERT_FALSE(dropped.outcome);
    std::this_thread::sleep_for(100ms);  // the name servers said no: queued for a thread
  }
  system.release();
  for (auto& o : outcomes) {
    auto found = o.wait();
    ASSERT_TRUE(found && *found);
  }
  server.wait_idle();
  EXPECT_FALSE(called);
  EXPECT_EQ(system.asked("missing.dropped.test"), 0);
}

// ---- the machine's own resolver ------------------------------------------------------------

// The names of the hosts file, as the C library's getaddrinfo gives them.
std::vector<std::string> hosts_file_names() {
  std::ifstream file("/etc/hosts");
  std::set<std::string> names;
  std::string line;
  while (std::getline(file, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string address, name;
    if (!(words >> address)) continue;
    while (words >> name) names.insert(name);
  }
  return {names.begin(), names.end()};
}

std::set<std::string> c_library_addresses(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::set<std::string> out;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = at->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr);
    if (::inet_ntop(at->ai_family, raw, text, sizeof text) != nullptr) out.insert(text);
  }
  ::freeaddrinfo(found);
  return out;
}

// Against the C library on the same input: every name of the hosts file
// gives the same addresses, each once; no name server is asked for them.
TEST(NameLookup, TheHostsFileAnswersAsItDoesTheCLibrary) {
  forget_name_answers_for_tests();
  const auto names = hosts_file_names();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto expected = c_library_addresses(name);
    if (expected.empty()) continue;
    auto found = run_blocking(look_up_name(name, Clock::now() + 5s), nullptr);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(addresses_of(found), expected);
    EXPECT_EQ(std::set<std::string>((*found)->addresses.begin(), (*found)->addresses.end()).size(),
              (*found)->addresses.size());
  }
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
