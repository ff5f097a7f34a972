// The database pool when memory runs out on the I/O loop's thread, which
// drives its sockets, deadlines and hand-overs. (This file replaces the
// global operator new of its binary; failures happen only while armed.)

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <new>
#include <vector>

#include "failing_allocations.hpp"
#include "obo_test_support.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using namespace obo_test;  // NOLINT
using namespace std::chrono_literals;

enum class End { Row, DbFailed, BadAlloc };

// Callers that share one connection (one holds it, the others wait their
// turn), with the loop's allocation after `skip` failing and the next
// `fail - 1` too: each call ends, with its row, a database error or
// bad_alloc, none is left waiting, and the next query is answered.
TEST(OboPoolOutOfMemory, QueriesEndWhenTheLoopRunsOutOfMemoryAndThePoolGoesOn) {
  auto params = connection_params(obo_config(cluster()).obo);
  ASSERT_TRUE(params);
  PoolSettings settings = fast_settings();
  settings.max_connections = 1;
  auto pool = PgPool::create(*params, settings);
  test_support::let_allocations_fail_on_the_loops();
  const auto query = [&] {
    try {
      auto row = pool->query_first_row("SELECT 1", {});
      return row && *row ? End::Row : End::DbFailed;
    } catch (const std::bad_alloc&) {
      return End::BadAlloc;
    }
  };
  ASSERT_EQ(query(), End::Row);
  for (const long fail : {1L, 1L << 30}) {
    long bad = 0;
    for (long skip = 0;; ++skip) {
      SCOPED_TRACE(testing::Message() << "allocations " << skip << " to " << skip + fail - 1 << " fail");
      test_support::fail_allocations(skip, fail);
      std::vector<std::future<End>> calls;
      for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, query));
      for (auto& call : calls) {
        // Past the pool's deadlines (a wait, then a query), with room.
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "a call was left waiting";
        bad += call.get() != End::Row;
      }
      const long failed = test_support::stop_failing_allocations();
      EXPECT_EQ(query(), End::Row);
      if (testing::Test::HasFailure() || failed == 0) break;
    }
    EXPECT_GT(bad, 0) << fail;
  }
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
