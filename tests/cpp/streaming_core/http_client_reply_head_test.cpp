// Replies that begin and never complete, from a raw peer on 127.0.0.1: a
// status line alone, or an interim reply, is no reply; a head that came
// whole is, and a body that stalls after it fails with one text whichever
// timer ends it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/io_loop.hpp"
#include "http_test_peers.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {
namespace {

using namespace std::chrono_literals;

// Answers each request head with `first`, then, after `pause`, with
// `later` (when not empty), then closes the connection or holds it open.
class RawPeer {
 public:
  RawPeer(std::string first, bool close_after, std::string later = {}, std::chrono::milliseconds pause = 0ms)
      : listener_(test_peers::listen_on_loopback(0, 16, url_)),
        first_(std::move(first)),
        later_(std::move(later)),
        pause_(pause),
        close_after_(close_after) {
    thread_ = std::thread([this] { run(); });
  }
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  const std::string& url() const { return url_; }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string read;
      char buffer[4096];
      while (read.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        read.append(buffer, static_cast<std::size_t>(got));
      }
      ::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
      if (!later_.empty()) {
        std::this_thread::sleep_for(pause_);
        ::send(fd, later_.data(), later_.size(), MSG_NOSIGNAL);
      }
      if (close_after_) {
        ::close(fd);
      } else {
        open_.push_back(fd);
      }
    }
  }

  std::string url_;  // before the descriptor, whose making sets it
  int listener_;
  std::string first_;
  std::string later_;
  std::chrono::milliseconds pause_;
  bool close_after_;
  std::vector<int> open_;
  std::thread thread_;
};

std::shared_ptr<HttpClient> client_with_timeout(std::uint64_t seconds) {
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, seconds, 10});
  EXPECT_TRUE(client);
  return *client;
}

const std::regex kBodyTimedOut("Operation timed out after [0-9]+ milliseconds with ([0-9]+) bytes received");

TEST(HttpReplyHead, OnlyAWholeHeadOfAFinalReplyIsAReply) {
  const struct {
    const char* name;
    std::string sent;
    bool close_after;
    // Expected: no reply (and whether it timed out), or the status and body.
    bool replied;
    bool timed_out;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"a status line alone", "HTTP/1.1 200 OK\r\n", false, false, true, 0, ""},
      {"a status line and fields, no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, false, true, 0,
       ""},
      {"an interim reply, then the connection closes", "HTTP/1.1 100 Continue\r\n\r\n", true, false, false, 0, ""},
      {"an interim reply, then the final one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
       false, true, false, 200, "{}"},
      {"a whole reply", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", false, true, false, 503,
       "busy"},
  };
  auto client = client_with_timeout(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.sent, c.close_after);
    const auto start = std::chrono::steady_clock::now();
    auto sent = client->send(HttpRequest{"POST", peer.url(), {}, std::string("{}"), kDefaultReplyLimit});
    if (!c.replied) {
      ASSERT_FALSE(sent) << "a reply with status " << sent->status;
      EXPECT_EQ(sent.error().timed_out, c.timed_out) << sent.error().error.display;
      // Sent again by the request routine only when it timed out: a closed
      // connection may have had the request acted on.
      EXPECT_EQ(sent.error().retryable(), c.timed_out) << sent.error().error.display;
      if (c.timed_out) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
      }
      continue;
    }
    ASSERT_TRUE(sent) << sent.error().error.display;
    EXPECT_EQ(sent->status, c.status);
    ASSERT_TRUE(sent->body) << sent->body.error().display;
    EXPECT_EQ(*sent->body, c.body);
  }
}

// The body stalls after a whole head that declared its length. Whether the
// request's deadline ends it, or libcurl finds its own timeout first (its
// loop was busy past both, and a byte arriving meanwhile has libcurl look
// before the loop's timers run), the reply's body fails with the same text,
// counting the bytes read.
TEST(HttpReplyHead, ABodyThatStallsFailsWithOneTextWhicheverTimerEndsIt) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":";
  for (const bool loop_busy : {false, true}) {
    SCOPED_TRACE(loop_busy ? "libcurl's timer" : "the deadline");
    RawPeer peer(head, false, loop_busy ? std::string("1") : std::string(), 1100ms);
    auto client = client_with_timeout(1);
    if (loop_busy) {
      // The request's transfers run on the first loop. Busy in a timer of
      // its own, the loop runs no other timer due meanwhile in that turn,
      // and looks at its sockets first in the next.
      base_utils::IoLoop* loop = *base_utils::IoLoop::get(0);
      const auto busy_from = std::chrono::steady_clock::now() + 500ms;
      loop->post([loop, busy_from] { loop->add_timer(busy_from, [] { std::this_thread::sleep_for(800ms); }); });
    }
    auto sent = client->send(HttpRequest{"GET", peer.url(), {}, std::nullopt, kDefaultReplyLimit});
    ASSERT_TRUE(sent) << sent.error().error.display;
    EXPECT_EQ(sent->status, 200);
    ASSERT_FALSE(sent->body);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(sent->body.error().display, match, kBodyTimedOut)) << sent->body.error().display;
    EXPECT_EQ(match[1], "5");
  }
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
