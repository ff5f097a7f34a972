#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/io_loop.hpp"
#include "base_utils/task.hpp"
#include "http_test_peers.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {
namespace {

using namespace std::chrono_literals;
using base_utils::IoLoop;
using test_peers::AnsweringPeer;
using test_peers::listen_on_loopback;

// A peer on 127.0.0.1 that never answers: the kernel completes connections
// into its backlog, and nothing reads them.
class SilentPeer {
 public:
  SilentPeer() : fd_(listen_on_loopback(0, 64, url_)) {}
  ~SilentPeer() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  std::string url_;  // before the descriptor, whose making sets it
  int fd_;
};

// Every loop busy for a while, as with a burst of thousands of transfers.
void keep_loops_busy(std::chrono::milliseconds busy) {
  for (std::size_t i = 0; i < IoLoop::count(); ++i) {
    auto loop = IoLoop::get(i);
    ASSERT_TRUE(loop) << loop.error();
    (*loop)->post([busy] { std::this_thread::sleep_for(busy); });
  }
}

// Whether the loop starts a transfer at once or only after other work, the
// request ends by its timeout counted from the call, with a timeout error
// that a retry can tell apart.
TEST(HttpClientDeadline, ARequestEndsByItsTimeoutFromTheCallWhenItsLoopStartsItLate) {
  SilentPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 1, 10});
  ASSERT_TRUE(client);
  const struct {
    std::chrono::milliseconds busy;
    const char* method;
  } cases[] = {{0ms, "PUT"}, {600ms, "PUT"}, {600ms, "GET"}, {1500ms, "POST"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " with the loops busy for " << c.busy.count() << " ms");
    keep_loops_busy(c.busy);
    HttpRequest request{c.method, peer.url(), {}, std::nullopt, kDefaultReplyLimit};
    if (std::string(c.method) != "GET") request.body = "x";
    const auto start = std::chrono::steady_clock::now();
    auto sent = (*client)->send(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().timed_out) << sent.error().error.display;
    EXPECT_TRUE(sent.error().error.display.starts_with("Operation timed out after ")) << sent.error().error.display;
    EXPECT_GE(took, 1000ms);
    // A loop busy past the deadline ends the request as soon as it is free.
    EXPECT_LE(took, std::max<std::chrono::steady_clock::duration>(1000ms, c.busy) + 100ms);
  }
}

// A PUT after a wait of `wait` (none when zero).
base_utils::Task<std::expected<HttpReply, HttpError>> send_after(const HttpClient& http, std::string url,
                                                                  std::chrono::milliseconds wait) {
  if (wait > 0ms) co_await base_utils::sleep_until(std::chrono::steady_clock::now() + wait);
  // Named: g++ 12 destroys a temporary made inside a co_await expression twice.
  auto sending = http.send_async(HttpRequest{"PUT", std::move(url), {}, std::string("x"), kDefaultReplyLimit});
  co_return co_await sending;
}

// A post's requests count their timeout from its call, or from the end of
// the wait before them: work done in between (slow arguments, a slow step,
// a turn behind others) is their time too; one whose time ran out before it
// was sent fails at once, as timed out. A task whose call was not given
// counts each request from its start.
TEST(HttpClientDeadline, ARequestCountsFromItsCallOrTheWaitBeforeIt) {
  SilentPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 1, 10});
  ASSERT_TRUE(client);
  using Clock = std::chrono::steady_clock;
  const struct {
    std::optional<std::chrono::milliseconds> called_before;  // none: not given
    std::chrono::milliseconds wait_first;                   // a wait before the request
    std::chrono::milliseconds ends_after;                   // from the start of the run
  } cases[] = {
      {std::nullopt, 0ms, 1000ms},  {std::nullopt, 300ms, 1300ms}, {400ms, 0ms, 600ms},
      {1500ms, 0ms, 0ms},           {1500ms, 300ms, 1300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "called " << (c.called_before ? c.called_before->count() : -1)
                                    << " ms before, waits " << c.wait_first.count() << " ms first");
    const HttpClient& http = **client;
    const auto start = Clock::now();
    auto task = send_after(http, peer.url(), c.wait_first);
    const std::optional<Clock::time_point> called =
        c.called_before ? std::optional(start - *c.called_before) : std::nullopt;
    auto sent = base_utils::run_blocking(std::move(task), [] { return false; }, 50ms, called);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().timed_out) << sent.error().error.display;
    EXPECT_TRUE(sent.error().error.display.starts_with("Operation timed out after ")) << sent.error().error.display;
    EXPECT_GE(took, c.ends_after - 10ms);
    EXPECT_LE(took, c.ends_after + 150ms);
  }
}

// A burst larger than a loop starts in one turn, met by loops busy past its
// deadlines: the transfers still waiting to start end by their deadlines as
// the started ones do, each with its own timeout error.
TEST(HttpClientDeadline, ABurstThatWaitsToStartEndsByItsDeadlines) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::size_t burst = std::min<std::size_t>(1000, (files.rlim_cur - 64) / 2);
  SilentPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 1, 10});
  ASSERT_TRUE(client);
  for (const auto busy : {0ms, 1300ms}) {
    SCOPED_TRACE(testing::Message() << "loops busy for " << busy.count() << " ms");
    keep_loops_busy(busy);
    std::vector<HttpRequest> requests;
    for (std::size_t i = 0; i < burst; ++i)
      requests.push_back(HttpRequest{"PUT", peer.url(), {}, std::string("x"), kDefaultReplyLimit});
    const auto start = std::chrono::steady_clock::now();
    const auto sent = test_peers::send_all(**client, std::move(requests), std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - start;
    for (const auto& outcome : sent) {
      ASSERT_TRUE(outcome);
      ASSERT_FALSE(*outcome);
      EXPECT_TRUE(outcome->error().timed_out) << outcome->error().error.display;
      // libcurl's own words for one it had started and whose connection the
      // full backlog holds up: "Connection timed out after".
      EXPECT_NE(outcome->error().error.display.find(" timed out after "), std::string::npos)
          << outcome->error().error.display;
    }
    EXPECT_LE(took, std::max<std::chrono::steady_clock::duration>(1000ms, busy) + 500ms);
  }
}

// A burst spread over every loop leaves the client no more idle connections
// than its limit, and keeps some for the next requests.
TEST(HttpClientDeadline, ABurstOverEveryLoopKeepsNoMoreIdleConnectionsThanTheLimit) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::size_t burst = std::min<std::size_t>(600, (files.rlim_cur - 64) / 2);
  AnsweringPeer peer;
  constexpr std::uint64_t kIdle = 4;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 10, kIdle});
  ASSERT_TRUE(client);
  std::vector<HttpRequest> requests;
  for (std::size_t i = 0; i < burst; ++i)
    requests.push_back(HttpRequest{"PUT", peer.url(), {}, std::string("x"), kDefaultReplyLimit});
  const auto sent = test_peers::send_all(**client, std::move(requests), std::chrono::seconds(30));
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s && *s && (*s)->status == 200; }),
            static_cast<std::ptrdiff_t>(burst));
  // The burst's other handles close their connections once idle.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (peer.open() > kIdle && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(peer.open(), kIdle);
  EXPECT_GE(peer.open(), 1u);
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
