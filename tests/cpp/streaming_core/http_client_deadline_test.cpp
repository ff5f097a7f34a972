#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base_utils/io_loop.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {
namespace {

using namespace std::chrono_literals;
using base_utils::IoLoop;

// A peer on 127.0.0.1 that never answers: the kernel completes connections
// into its backlog, and nothing reads them.
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/storage/o.bin";
  }
  ~SilentPeer() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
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

}  // namespace
}  // namespace dodidod::streaming_core::backend
