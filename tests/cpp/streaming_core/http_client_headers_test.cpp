#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/ascii.hpp"
#include "base_utils/io_loop.hpp"
#include "http_test_peers.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {
namespace {

using namespace std::chrono_literals;
using base_utils::IoLoop;
using test_peers::AnsweringPeer;

// The header lines of a request head, in the order sent, without the
// ones libcurl adds of its own.
std::vector<std::string> header_lines_of(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const bool named = base_utils::ascii_iequals(std::string_view(line).substr(0, 10), "user-agent");
    if (named || line.starts_with("X-") || line.starts_with("Authorization")) lines.push_back(std::move(line));
    at = next;
  }
  return lines;
}

// Transfers set up one after another on one thread share their header list
// while their headers are the same; every one in flight at once still sends
// its own, whether the lists changed between them or back again, with the
// client's User-Agent unless it names its own.
TEST(HttpClientHeaders, TransfersInFlightAtOnceEachSendTheirOwnHeaders) {
  AnsweringPeer peer;
  const std::string agent = "test-agent/1.0 (here)";
  auto client = HttpClient::build(HttpClientSettings{agent, 10, 10});
  ASSERT_TRUE(client);
  const std::vector<HeaderList> sent = {
      {{"Authorization", "Bearer one"}, {"X-Call", "a"}},
      {{"Authorization", "Bearer one"}, {"X-Call", "a"}},
      {{"Authorization", "Bearer two"}, {"X-Call", "a"}},
      {{"Authorization", "Bearer one"}, {"X-Call", "a"}, {"X-More", ""}},
      {{"Authorization", "Bearer one"}},
      {},
      {{"Authorization", "Bearer one"}, {"X-Call", "a"}},
      {{"user-agent", "its own"}, {"X-Call", "a"}},
  };
  // The loops start nothing until every transfer is set up.
  for (std::size_t i = 0; i < IoLoop::count(); ++i) {
    auto loop = IoLoop::get(i);
    ASSERT_TRUE(loop) << loop.error();
    (*loop)->post([] { std::this_thread::sleep_for(300ms); });
  }
  std::vector<HttpRequest> requests;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Told apart by their URLs: equal headers are the case to look at.
    requests.push_back(HttpRequest{"PUT", peer.url() + "?call=" + std::to_string(i), sent[i], std::string("x"),
                                   kDefaultReplyLimit});
  }
  const auto replies = test_peers::send_all(**client, std::move(requests), 10s);
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->status, 200);
  }
  const auto heads = peer.heads();
  ASSERT_EQ(heads.size(), sent.size());
  std::vector<bool> seen(sent.size());
  for (const std::string& head : heads) {
    const std::size_t call = head.find("?call=");
    ASSERT_NE(call, std::string::npos) << head;
    const std::size_t index = std::stoul(head.substr(call + 6));
    ASSERT_LT(index, sent.size());
    seen[index] = true;
    const std::vector<std::string> lines = header_lines_of(head);
    std::vector<std::string> expected;
    if (sent[index].empty() || sent[index].front().first != "user-agent") expected.push_back("User-Agent: " + agent);
    for (const auto& [name, value] : sent[index]) expected.push_back(value.empty() ? name + ":" : name + ": " + value);
    EXPECT_EQ(lines, expected) << head;
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<std::ptrdiff_t>(sent.size()));
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
