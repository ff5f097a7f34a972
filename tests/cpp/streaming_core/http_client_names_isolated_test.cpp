// Transfers to host names: the names are looked up off the I/O loop (here
// through a stand-in for the name server, process-wide, hence a binary of
// its own), and the transfer reaches the address the lookup gave. A lookup
// that never answers costs only the transfers that need it.
#include <gtest/gtest.h>
#include <clocale>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/name_lookup.hpp"
#include "base_utils/task.hpp"
#include "http_test_peers.hpp"
#include "os_threads.hpp"
#include "second_address.hpp"
#include "stand_in_names.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Names = testing::StandInNames;

// The peer's URL under another host name.
std::string named(const std::string& url, const std::string& name) {
  const auto host = url.find("127.0.0.1");
  return url.substr(0, host) + name + url.substr(host + 9);
}

HttpRequest put(std::string url) { return HttpRequest{"PUT", std::move(url), {}, std::string("x"), kDefaultReplyLimit}; }

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

using test_support::threads_now;

TEST(HttpClientNames, ANamedHostIsReachedAtTheAddressItsLookupGaveAndLookedUpOnce) {
  Names names;
  test_peers::AnsweringPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 5, 10});
  ASSERT_TRUE(client);
  for (const char* name : {"backend.seam.test", "BACKEND.seam.test", "backend.seam.test."}) {
    SCOPED_TRACE(name);
    auto sent = (*client)->send(put(named(peer.url(), name)));
    ASSERT_TRUE(sent) << sent.error().error.display;
    EXPECT_EQ(sent->status, 200);
    // The request names the host as the URL does.
    const auto heads = peer.heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_NE(heads.back().find(std::string("\r\nHost: ") + name + ":"), std::string::npos) << heads.back();
  }
  // One lookup for the name in any case, one for its absolute form (which
  // a search list would not extend).
  EXPECT_EQ(names.asked("backend.seam.test"), 2);
}

TEST(HttpClientNames, ANameWithoutAnAddressFailsAsAConnectionThatCouldNotBeMade) {
  Names names;
  test_peers::AnsweringPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 5, 10});
  ASSERT_TRUE(client);
  auto sent = (*client)->send(put(named(peer.url(), "missing.seam.test")));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().connect_failed);
  EXPECT_FALSE(sent.error().timed_out);
  EXPECT_EQ(sent.error().error.display, "Could not resolve host: missing.seam.test");
}

// One transfer waits for a name that never comes: it ends by its deadline,
// while transfers by address beside it, and right after it, take their
// usual few milliseconds.
TEST(HttpClientNames, ALookupThatNeverAnswersHoldsUpNothingButItsOwnTransfer) {
  Names names;
  test_peers::AnsweringPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 1, 10});
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  std::vector<test_peers::SendOutcome> held;
  std::thread waiting([&] {
    held = test_peers::send_all(**client, {put(named(peer.url(), "held.seam.test"))}, 5s);
  });
  std::this_thread::sleep_for(100ms);
  const auto beside = Clock::now();
  ASSERT_TRUE((*client)->send(put(peer.url())));
  EXPECT_LT(Clock::now() - beside, 250ms);
  waiting.join();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(held[0]);
  ASSERT_FALSE(*held[0]);
  EXPECT_TRUE(held[0]->error().timed_out);
  EXPECT_TRUE(held[0]->error().error.display.starts_with("Operation timed out after ")) << held[0]->error().error.display;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1100ms);
  const auto after = Clock::now();
  ASSERT_TRUE((*client)->send(put(peer.url())));
  EXPECT_LT(Clock::now() - after, 250ms);
  EXPECT_EQ(base_utils::name_lookups_running(), 1u);  // still asked: the name server may yet answer
}

// A hundred transfers to a hundred names that never answer: every name is
// asked at once, holding no thread, and each transfer ends by its deadline;
// one cancelled by its caller ends at once.
TEST(HttpClientNames, LookupsOfManyNamesRunSideBySideAndEachTransferEndsByItsDeadline) {
  Names names;
  test_peers::AnsweringPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 1, 10});
  ASSERT_TRUE(client);
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 100; ++i) requests.push_back(put(named(peer.url(), "held." + std::to_string(i) + ".seam.test")));
  std::atomic<std::size_t> most_threads{0};
  std::atomic<bool> done{false};
  std::thread watching([&] {
    while (!done) {
      most_threads = std::max(most_threads.load(), base_utils::name_lookup_threads());
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = Clock::now();
  const auto sent = test_peers::send_all(**client, std::move(requests), 5s);
  const auto took = Clock::now() - start;
  done = true;
  watching.join();
  for (const auto& outcome : sent) {
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().timed_out) << outcome->error().error.display;
  }
  EXPECT_LT(took, 1100ms);
  EXPECT_EQ(most_threads.load(), 0u);
  EXPECT_EQ(names.most_at_once(), 100);

  // Cancelled while its name is looked up.
  auto executor = std::make_shared<test_peers::InlineExecutor>();
  auto cancel = std::make_shared<base_utils::TaskCancel>();
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<test_peers::SendOutcome> outcome;
  base_utils::start_detached<std::expected<HttpReply, HttpError>>(
      (*client)->send_async(put(named(peer.url(), "held.cancelled.seam.test"))), {executor, cancel},
      [&](test_peers::SendOutcome sent_one, std::exception_ptr) {
        std::lock_guard hold(mutex);
        outcome = std::move(sent_one);
        ended.notify_all();
      });
  std::this_thread::sleep_for(100ms);
  const auto cancelled = Clock::now();
  cancel->cancel();
  std::unique_lock hold(mutex);
  ASSERT_TRUE(ended.wait_for(hold, 1s, [&] { return outcome.has_value(); }));
  EXPECT_LT(Clock::now() - cancelled, 100ms);
  ASSERT_TRUE(*outcome && !**outcome);
  EXPECT_EQ((**outcome).error().error.display, "request cancelled");
}

// A name whose first address never answers and whose second serves: the
// transfer moves on to the second within its timeout, as curl does; one
// whose first address refuses moves on at once.
TEST(HttpClientNames, ATransferMovesOnToTheNamesNextAddressWithinItsTimeout) {
  Names names;
  test_peers::AnsweringPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 4, 10});
  ASSERT_TRUE(client);
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "first address silent" : "first address refusing");
    testing::SecondAddress first(port_of(peer.url()), silent);
    const auto start = Clock::now();
    auto sent = (*client)->send(put(named(peer.url(), silent ? "two.silent.seam.test" : "two.refusing.seam.test")));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(sent) << sent.error().error.display;
    EXPECT_EQ(sent->status, 200);
    EXPECT_LT(took, silent ? 3500ms : 2000ms);
  }
}

// A host name that is not ASCII is looked up in its ASCII form, as libcurl
// would look it up, and reached by it; a hundred transfers to one whose
// lookup never answers start no thread each (libcurl's own lookups would).
TEST(HttpClientNames, ANameThatIsNotAsciiIsLookedUpInItsAsciiForm) {
  // libcurl reads such a name in the locale's encoding, as the interpreter
  // sets it up.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  Names names;
  test_peers::AnsweringPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 1, 10});
  ASSERT_TRUE(client);
  auto sent = (*client)->send(put(named(peer.url(), "b\xc3\xbc" "cher.seam.test")));
  ASSERT_TRUE(sent) << sent.error().error.display;
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(names.asked("xn--bcher-kva.seam.test"), 1);
  const auto heads = peer.heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_NE(heads.back().find("\r\nHost: xn--bcher-kva.seam.test:"), std::string::npos) << heads.back();

  const std::size_t before = threads_now();
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 100; ++i) requests.push_back(put(named(peer.url(), "held.b\xc3\xbc" "cher.seam.test")));
  std::atomic<std::size_t> most{0};
  std::atomic<bool> done{false};
  std::thread watching([&] {
    while (!done) {
      most = std::max(most.load(), threads_now());
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto held = test_peers::send_all(**client, std::move(requests), 5s);
  done = true;
  watching.join();
  for (const auto& outcome : held) {
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().timed_out) << outcome->error().error.display;
  }
  EXPECT_LT(most.load(), before + 10);
  EXPECT_EQ(names.asked("held.xn--bcher-kva.seam.test"), 1);
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
