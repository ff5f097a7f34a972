#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/io_loop.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {
namespace {

using namespace std::chrono_literals;
using base_utils::IoLoop;

// A listening socket on a free port of 127.0.0.1, and the URL of an upload
// to it.
int listen_on_loopback(int flags, int backlog, std::string& url) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/storage/o.bin";
  return fd;
}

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

// A peer on 127.0.0.1 that answers every request with an empty JSON object
// at once and keeps the connection open; it counts the connections open.
class AnsweringPeer {
 public:
  AnsweringPeer() : listener_(listen_on_loopback(SOCK_NONBLOCK, 4096, url_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AnsweringPeer() {
    stop_ = true;
    thread_.join();
    for (auto& c : connections_) ::close(c.fd);
    ::close(listener_);
  }
  const std::string& url() const { return url_; }
  std::size_t open() const { return open_.load(); }

 private:
  struct Connection {
    int fd;
    std::string read;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> polled{{listener_, POLLIN, 0}};
      for (auto& c : connections_) polled.push_back({c.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = polled.size() - 1; i >= 1; --i) {
        if (polled[i].revents == 0) continue;
        Connection& c = connections_[i - 1];
        char buffer[4096];
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          ::close(c.fd);
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i - 1));
          --open_;
          continue;
        }
        c.read.append(buffer, static_cast<std::size_t>(got));
        // Every request carries a body of one byte after its head.
        const std::size_t head = c.read.find("\r\n\r\n");
        if (head == std::string::npos || c.read.size() < head + 5) continue;
        c.read.erase(0, head + 5);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        EXPECT_EQ(::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
      }
      if (polled[0].revents != 0) {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          connections_.push_back({fd, {}});
          ++open_;
        }
      }
    }
  }

  std::string url_;  // before the descriptor, whose making sets it
  int listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0};
  std::vector<Connection> connections_;
};

class InlineExecutor final : public base_utils::Executor {
 public:
  void schedule(std::function<void()> step) override { step(); }
};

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
  auto executor = std::make_shared<InlineExecutor>();
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ended = 0, answered = 0;
  for (std::size_t i = 0; i < burst; ++i) {
    HttpRequest request{"PUT", peer.url(), {}, std::string("x"), kDefaultReplyLimit};
    base_utils::start_detached<std::expected<HttpReply, HttpError>>(
        (*client)->send_async(std::move(request)), {executor, std::make_shared<base_utils::TaskCancel>()},
        [&](std::optional<std::expected<HttpReply, HttpError>> sent, std::exception_ptr) {
          std::lock_guard hold(mutex);
          ++ended;
          answered += sent && *sent && (*sent)->status == 200;
          changed.notify_all();
        });
  }
  {
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return ended == burst; }));
  }
  EXPECT_EQ(answered, burst);
  // The burst's other handles close their connections once idle.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (peer.open() > kIdle && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(peer.open(), kIdle);
  EXPECT_GE(peer.open(), 1u);
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
