// The pool connects to a database host named by name: the name is looked up
// off the I/O loop within the wait's deadline (here through a stand-in for
// the name server), and libpq gets the addresses with the name beside them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "obo_test_support.hpp"
#include "second_address.hpp"
#include "stand_in_names.hpp"
#include "streaming_core/obo/pg_pool.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using obo_test::cluster;
using obo_test::fast_settings;

ConnectParams params_for(std::string host, std::string password) {
  const auto& info = cluster();
  return ConnectParams{std::move(host), info.port, info.login_user, std::move(password), info.database};
}

TEST(PoolHostNames, AHostNameIsConnectedToAtTheAddressesItsLookupGave) {
  testing::StandInNames names;
  const struct {
    const char* host;
    bool connects;
    const char* error;
    int lookups;  // of the stand-in's names
  } cases[] = {
      // ::1 first, where the server does not listen; then 127.0.0.1.
      {"db.seam.test", true, nullptr, 1},
      {"127.0.0.1", true, nullptr, 0},
      // As libpq does, a host whose name has no address is passed over.
      {"missing.seam.test,db.seam.test", true, nullptr, 2},
      {"missing.seam.test", false,
       "could not translate host name \"missing.seam.test\" to address: Name or service not known", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    base_utils::forget_name_answers_for_tests();
    const int before = names.asked("db.seam.test") + names.asked("missing.seam.test");
    auto pool = PgPool::create(params_for(c.host, cluster().login_password), fast_settings());
    auto conn = pool->acquire();
    EXPECT_EQ(names.asked("db.seam.test") + names.asked("missing.seam.test") - before, c.lookups);
    if (!c.connects) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().kind(), DbError::Kind::Connect);
      EXPECT_EQ(conn.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_TRUE(conn->ping(400ms));
  }
}

// The name stays beside the address for what libpq looks up by it: here the
// password, from a password file that knows the server by its name only.
TEST(PoolHostNames, LibpqKnowsTheServerByItsNameForThePasswordFile) {
  testing::StandInNames names;
  const auto& info = cluster();
  const std::string file = ::testing::TempDir() + "pgpass-names";
  {
    std::string password;  // ':' and '\\' escaped, as the file's lines are read
    for (char c : info.login_password) {
      if (c == ':' || c == '\\') password += '\\';
      password += c;
    }
    std::ofstream out(file);
    out << "db.seam.test:" << info.port << ":" << info.database << ":" << info.login_user << ":" << password << "\n";
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::setenv("PGPASSFILE", file.c_str(), 1), 0);
  auto pool = PgPool::create(params_for("db.seam.test", ""), fast_settings());
  auto conn = pool->acquire();
  ::unsetenv("PGPASSFILE");
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_TRUE(conn->ping(400ms));
}

// A name the name server never answers: the wait for a connection ends by
// its deadline, as for a server that never answers.
TEST(PoolHostNames, ANameThatNeverResolvesEndsTheWaitByItsDeadline) {
  testing::StandInNames names;
  auto pool = PgPool::create(params_for("held.seam.test", cluster().login_password), fast_settings());
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto conn = pool->acquire(300ms);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), DbError::Kind::PoolTimedOut) << conn.error().display();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 450ms);
  }
  // The waits shared the one lookup, still held.
  EXPECT_EQ(names.asked("held.seam.test"), 1);
  EXPECT_EQ(pool->size(), 0u);
}

// A name whose first address never answers and whose second is the
// server: the connection moves on to the second within the wait, as psql's
// does with connect_timeout, each address having its share of the time; one
// whose first address refuses moves on at once. When no address serves,
// every address's failure is told, as libpq tells them for a list of hosts.
TEST(PoolHostNames, AConnectionMovesOnToTheNamesNextAddressWithinTheWait) {
  testing::StandInNames names;
  const int port = std::stoi(cluster().port);
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "first address silent" : "first address refusing");
    testing::SecondAddress first(port, silent);
    auto pool = PgPool::create(params_for(silent ? "two.silent.seam.test" : "two.refusing.seam.test",
                                          cluster().login_password),
                               fast_settings());
    const auto start = Clock::now();
    auto conn = pool->acquire(2000ms);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_TRUE(conn->ping(400ms));
    // Within the wait (a refused first address leaves the second most of it).
    EXPECT_LT(took, silent ? 2000ms : 1500ms);
  }
  auto none = PgPool::create(ConnectParams{"two.nothing.seam.test", "1", cluster().login_user,
                                           cluster().login_password, cluster().database},
                             fast_settings());
  auto refused = none->acquire(2000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DbError::Kind::Connect);
  const std::string text = refused.error().display();
  EXPECT_NE(text.find("connection to server at \"127.0.0.2\", port 1 failed: Connection refused"), std::string::npos)
      << text;
  EXPECT_NE(text.find("connection to server at \"127.0.0.1\", port 1 failed: Connection refused"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
