// Memory running out on the I/O loop's threads, inside the steps that drive
// transfers (libcurl's socket and timer callbacks among them). A binary of
// its own: it replaces the global operator new.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

#include "base_utils/io_loop.hpp"
#include "failing_allocations.hpp"
#include "http_test_peers.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {
namespace {

using namespace std::chrono_literals;
using test_peers::AnsweringPeer;
using test_peers::InlineExecutor;

enum class End { Pending, Answered, OutOfMemory, BadAlloc, Other };

constexpr std::size_t kMost = 8;

// Sends `count` uploads at once; how each ended. Their last steps run on the
// loop's thread, where memory may be short: what they record is made ahead.
std::array<End, kMost> send_at_once(const HttpClient& client, const std::string& url, std::size_t count) {
  std::array<End, kMost> ends{};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ended = 0;
  auto executor = std::make_shared<InlineExecutor>();
  for (std::size_t i = 0; i < count; ++i) {
    HttpRequest request{"PUT", url, {}, std::string("x"), kDefaultReplyLimit};
    base_utils::start_detached<std::expected<HttpReply, HttpError>>(
        client.send_async(std::move(request)), {executor, std::make_shared<base_utils::TaskCancel>()},
        [&, i](std::optional<std::expected<HttpReply, HttpError>> sent, std::exception_ptr error) {
          End end = End::Other;
          if (sent && *sent && (*sent)->status == 200) end = End::Answered;
          if (sent && !*sent && sent->error().error.display == "out of memory" &&
              sent->error().error.debug == R"(HttpError { code: None, message: "out of memory" })")
            end = End::OutOfMemory;
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::bad_alloc&) {
              end = End::BadAlloc;
            } catch (...) {
            }
          }
          std::lock_guard hold(mutex);
          ends[i] = end;
          ++ended;
          changed.notify_all();
        });
  }
  std::unique_lock hold(mutex);
  // A transfer left pending fails the test below.
  changed.wait_for(hold, 15s, [&] { return ended == count; });
  return ends;
}

// With the loop's allocation after `skip` failing, and the next `fail - 1`
// too, every transfer ends: answered, or with its out-of-memory error (a
// step of its task may also end with bad_alloc); none is left pending, the
// process lives, and the next transfers are answered.
TEST(HttpClientOutOfMemory, TransfersEndWithTheErrorWhenTheLoopRunsOutOfMemoryAndTheLoopGoesOn) {
  test_support::let_allocations_fail_on_the_loops();
  AnsweringPeer peer;
  auto client = HttpClient::build(HttpClientSettings{std::nullopt, 5, 4});
  ASSERT_TRUE(client);
  constexpr std::size_t kAtOnce = 6;
  for (const long fail : {1L, 4L, 1L << 30}) {
    long out_of_memory = 0;
    for (long skip = 0;; ++skip) {
      SCOPED_TRACE(testing::Message() << "allocations " << skip << " to " << skip + fail - 1 << " fail");
      test_support::fail_allocations(skip, fail);
      const auto ends = send_at_once(**client, peer.url(), kAtOnce);
      const long failed = test_support::stop_failing_allocations();
      for (std::size_t i = 0; i < kAtOnce; ++i) {
        EXPECT_TRUE(ends[i] == End::Answered || ends[i] == End::OutOfMemory || ends[i] == End::BadAlloc)
            << "transfer " << i << " ended as " << static_cast<int>(ends[i]);
        out_of_memory += ends[i] == End::OutOfMemory;
      }
      const auto next = send_at_once(**client, peer.url(), 2);
      EXPECT_EQ(next[0], End::Answered);
      EXPECT_EQ(next[1], End::Answered);
      if (testing::Test::HasFailure() || failed == 0) break;
    }
    EXPECT_GT(out_of_memory, 0) << fail;
  }
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
