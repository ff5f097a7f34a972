// Starting the OBO processor against the harness's PostgreSQL cluster, its
// failures, the release of copies, the pool's limits and its recovery, and
// its waits as tasks parked on the I/O loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "obo_test_support.hpp"
#include "streaming_core/config/global_state.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using namespace obo_test;  // NOLINT
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// No record of any target carries the text.
void expect_nowhere_in_log(const CaptureSink& sink, const std::string& secret) {
  for (const auto& record : sink.records()) EXPECT_THAT(record.message, ::testing::Not(HasSubstr(secret)));
}

int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listening: the port refuses
  return ntohs(addr.sin_port);
}

TEST(OboProcessorStart, LogsEachStepWithTheMaskedUrlAndNeverThePassword) {
  ASSERT_THAT(cluster().login_password, HasSubstr("@"));
  ASSERT_THAT(cluster().login_password, HasSubstr(":/"));
  auto& sink = base_utils::log::capture();
  OboProcessor processor;
  ASSERT_TRUE(initialize(processor, obo_config(cluster())));
  EXPECT_TRUE(processor.initialized());
  ASSERT_TRUE(processor.has_pool());
  const auto lines = sink.messages(kTarget);
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "initialize: Starting OBO processor initialization");
  EXPECT_EQ(lines[1], "initialize: Successfully built PostgreSQL connection URL");
  // Every text shows a URL's user information as "****".
  EXPECT_EQ(lines[2], "initialize: Attempting to connect to PostgreSQL at: postgresql://****@127.0.0.1:" +
                          cluster().port + "/" + cluster().database);
  EXPECT_EQ(lines[3], "initialize: Successfully created PostgreSQL connection pool: size=1, idle=1");
  EXPECT_EQ(lines[4], "Testing initial pool connection with 15s timeout...");
  EXPECT_THAT(lines[5], StartsWith("initialize: Acquired test connection in "));
  EXPECT_EQ(lines[6],
            "initialize: Initial connection ping successful. Running diagnostic query (SELECT 1) with 5s timeout...");
  EXPECT_THAT(lines[7], StartsWith("initialize: Diagnostic query (SELECT 1) successful in "));
  EXPECT_THAT(lines[7], ::testing::EndsWith(". Connection usable immediately after ping."));
  EXPECT_EQ(lines[8], "initialize: Successfully initialized OBO processor after connection test.");
  EXPECT_THAT(sink.messages(kTarget, Level::Info), ElementsAre("Testing initial pool connection with 15s timeout..."));
  expect_nowhere_in_log(sink, cluster().login_password);

  // Started once, never again: no connection is opened.
  sink.clear();
  const std::size_t open = processor.pool()->size();
  ASSERT_TRUE(initialize(processor, obo_config(cluster())));
  EXPECT_THAT(sink.messages(kTarget), ElementsAre("initialize: Starting OBO processor initialization",
                                                  "initialize: OBO processor already initialized, skipping"));
  EXPECT_EQ(processor.pool()->size(), open);
  release(processor);
}

TEST(OboProcessorStart, APlainPasswordIsNeverLoggedEither) {
  test_support::PgAdmin admin(cluster());
  const std::string role = "plain_" + std::to_string(::getpid());
  const std::string password = "plainsecret" + std::to_string(::getpid());
  admin.query("DROP ROLE IF EXISTS " + role);
  admin.query("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
  auto config = obo_config(cluster());
  config.obo.postgres_user = role;
  config.obo.postgres_password = password;
  auto& sink = base_utils::log::capture();
  OboProcessor processor;
  ASSERT_TRUE(initialize(processor, config));
  EXPECT_TRUE(sink.contains(kTarget, "initialize: Attempting to connect to PostgreSQL at: postgresql://****@127.0.0.1:" +
                                         cluster().port + "/" + cluster().database));
  expect_nowhere_in_log(sink, password);
  release(processor);
  admin.query("DROP ROLE " + role);
}

TEST(OboHarness, TheLoginRoleMayOnlyExecuteTheStoredFunctions) {
  OboProcessor processor = started_processor(obo_config(cluster()));
  auto conn = processor.pool()->acquire();
  ASSERT_TRUE(conn);
  for (const char* sql : {"SELECT count(*) FROM obo_test.calls", "SELECT * FROM obo_test.answer('request_obo', "
                                                                  "'x', NULL, NULL)",
                          "CREATE TABLE public.sneaky (v int)"}) {
    auto denied = conn->query_first_row(sql, {}, std::chrono::seconds(5));
    ASSERT_FALSE(denied) << sql;
    EXPECT_EQ(denied.error().code(), "42501") << sql << ": " << denied.error().display();
  }
  conn->release();
  release(processor);
}

TEST(OboHarness, AServerErrorKeepsNothingItEchoesOfTheStatementOrItsValues) {
  OboProcessor processor = started_processor(obo_config(cluster()));
  auto conn = processor.pool()->acquire();
  ASSERT_TRUE(conn);
  const std::string_view value = "SQ-not-a-number-4711";
  const QueryParam params[] = {value};
  auto failed = conn->query_first_row("SELECT $1::bigint", params, std::chrono::seconds(5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "22P02");
  EXPECT_EQ(failed.error().display().find("not-a-number"), std::string::npos) << failed.error().display();
  EXPECT_NE(failed.error().display().find("invalid input syntax for type bigint"), std::string::npos)
      << failed.error().display();
  conn->release();
  release(processor);
}

TEST(OboProcessorStart, DisabledConfigurationOnlyMarksTheProcessor) {
  auto config = obo_config(cluster());
  for (std::optional<bool> off : {std::optional<bool>(false), std::optional<bool>()}) {
    config.obo.enable_obo = off;
    OboProcessor processor;
    for (int i = 0; i < 2; ++i) {
      auto& sink = base_utils::log::capture();
      ASSERT_TRUE(initialize(processor, config));
      EXPECT_THAT(sink.messages(kTarget),
                  ElementsAre("OBO is disabled in configuration, skipping initialization"));
      EXPECT_TRUE(processor.initialized());
      EXPECT_FALSE(processor.has_pool());
    }
    auto enabled = obo_config(cluster());
    auto& sink = base_utils::log::capture();
    ASSERT_TRUE(initialize(processor, enabled));
    EXPECT_THAT(sink.messages(kTarget).back(), "initialize: OBO processor already initialized, skipping");
    EXPECT_FALSE(processor.has_pool());
    // A disabled processor lets go silently.
    sink.clear();
    release(processor);
    EXPECT_THAT(sink.records(), IsEmpty());
  }
}

TEST(OboProcessorStart, FailuresLeaveTheProcessorUnstartedAndNameTheCause) {
  struct Case {
    std::string name;
    std::function<void(config::OboConfig&)> change;
    std::string error_prefix;
    std::string log_prefix;
  };
  const std::string wrong_password = "wrong@pw:/" + test_support::unique_name("x");
  const std::vector<Case> cases = {
      {"no host", [](auto& o) { o.postgres_host.reset(); },
       "Error building connection URL: Missing postgres_host in config",
       "Failed to build PostgreSQL connection URL: Missing postgres_host in config"},
      {"no user", [](auto& o) { o.postgres_user.reset(); },
       "Error building connection URL: Missing postgres_user in config",
       "Failed to build PostgreSQL connection URL: Missing postgres_user in config"},
      {"no password", [](auto& o) { o.postgres_password.reset(); },
       "Error building connection URL: Missing postgres_password in config",
       "Failed to build PostgreSQL connection URL: Missing postgres_password in config"},
      {"no user nor password",
       [](auto& o) {
         o.postgres_user.reset();
         o.postgres_password.reset();
       },
       "Error building connection URL: Missing postgres_user in config",
       "Failed to build PostgreSQL connection URL: Missing postgres_user in config"},
      {"refused port", [](auto& o) { o.postgres_port = std::to_string(refused_port()); },
       "Failed to connect to PostgreSQL: ", "Failed to connect to PostgreSQL: "},
      {"wrong password", [&](auto& o) { o.postgres_password = wrong_password; },
       "Failed to connect to PostgreSQL: ", "Failed to connect to PostgreSQL: "},
  };
  for (const auto& c : cases) {
    auto config = obo_config(cluster());
    c.change(config.obo);
    auto& sink = base_utils::log::capture();
    OboProcessor processor;
    auto started = initialize(processor, config, fast_settings());
    ASSERT_FALSE(started) << c.name;
    EXPECT_THAT(started.error(), StartsWith(c.error_prefix)) << c.name;
    EXPECT_THAT(started.error(), ::testing::Not(HasSubstr("\n"))) << c.name;
    EXPECT_THAT(sink.messages(kTarget, Level::Error), ElementsAre(StartsWith(c.log_prefix))) << c.name;
    EXPECT_FALSE(processor.initialized());
    EXPECT_FALSE(processor.has_pool());
    expect_nowhere_in_log(sink, wrong_password);
    expect_nowhere_in_log(sink, cluster().login_password);
    if (c.name == "refused port") {
      EXPECT_THAT(started.error(), HasSubstr("Connection refused"));
    }
    if (c.name == "wrong password") {
      EXPECT_THAT(started.error(), HasSubstr("password authentication failed"));
    }
  }
}

TEST(OboProcessorStart, ConnectionDefaultsAndMaskedUrl) {
  config::OboConfig obo;
  obo.postgres_host = "db";
  obo.postgres_user = "u";
  obo.postgres_password = "p@:/";
  auto params = connection_params(obo);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->port, "5432");
  EXPECT_EQ(params->dbname, "postgres");
  EXPECT_EQ(masked_connection_url(*params), "postgresql://u:*****@db:5432/postgres");
  obo.postgres_port = "";
  obo.postgres_database = "";
  EXPECT_EQ(masked_connection_url(*connection_params(obo)), "postgresql://u:*****@db:/");
}

TEST(OboProcessorStart, ServerStallingAfterPoolCreationFailsTheStart) {
  test_support::TcpRelay relay(std::stoi(cluster().port));
  auto config = obo_config(cluster());
  config.obo.postgres_port = std::to_string(relay.port());
  PoolSettings settings = fast_settings();
  settings.after_pool_created = [&] { relay.stall(true); };
  auto& sink = base_utils::log::capture();
  OboProcessor processor;
  const auto start = std::chrono::steady_clock::now();
  auto started = initialize(processor, config, settings);
  ASSERT_FALSE(started);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(started.error(), ::testing::AnyOf("Timeout acquiring initial test connection",
                                                 "Timeout during initial connection ping"));
  EXPECT_THAT(sink.messages(kTarget, Level::Error),
              ElementsAre(::testing::AnyOf("Timeout (15s) acquiring connection from pool. Database may be "
                                           "unreachable or connection limit exceeded.",
                                           "Timeout (5s) during initial connection ping. Database may be "
                                           "overloaded or unreachable.")));
  EXPECT_FALSE(processor.initialized());
  EXPECT_FALSE(processor.has_pool());
}

TEST(OboProcessorRelease, CopiesLogTheirReleaseAndShareThePool) {
  OboProcessor processor = started_processor(obo_config(cluster()));
  ASSERT_TRUE(processor.has_pool());
  OboProcessor copy = processor;
  EXPECT_EQ(copy.pool(), processor.pool());
  auto& sink = base_utils::log::capture();
  release(copy);
  EXPECT_FALSE(copy.has_pool());
  EXPECT_TRUE(copy.initialized());
  EXPECT_THAT(sink.messages(kTarget), ElementsAre("drop: Disposing connection pool with 1 connections (1 idle)",
                                                  "OBO processor being dropped - connection pool will be cleaned "
                                                  "up by runtime"));
  EXPECT_THAT(sink.messages(kTarget, Level::Info),
              ElementsAre("OBO processor being dropped - connection pool will be cleaned up by runtime"));
  // The other holder still works on the same pool.
  EXPECT_EQ(original_call_terminated(processor, test_support::unique_name("u"), "a"), 0);
  EXPECT_EQ(processor.pool()->size(), 1u);
  sink.clear();
  release(copy);  // already let go: silent
  EXPECT_THAT(sink.records(), IsEmpty());
  release(processor);
}

TEST(OboPool, TwentyConcurrentDecisionsNeverHoldMoreThanFiveConnections) {
  OboProcessor processor = started_processor(obo_config(cluster()));
  test_support::PgAdmin admin(cluster());
  const std::string user = test_support::unique_name("concurrent");
  admin.script("request_obo", user, "sleep", user, "api", std::nullopt, 0.15);
  install_lookup()->configured = false;
  const config::ProcessorConfig config;
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      OboProcessor copy = processor;
      const FingerprintMap dict{{static_cast<std::uint64_t>(i), bytes("c")}};
      auto outcome = request_obo(bytes("chunk"), dict, "text/plain", user, "api", copy, config, false);
      EXPECT_EQ(outcome.result.user_name, user);
      copy.set_pool(nullptr);  // a silent let-go, so the threads log nothing here
    });
  }
  for (auto& t : threads) t.join();
  const auto calls = admin.calls("request_obo", user);
  ASSERT_EQ(calls.size(), 20u);
  std::set<std::string> backends;
  for (const auto& call : calls) backends.insert(call.backend_pid);
  EXPECT_LE(backends.size(), 5u);
  EXPECT_LE(processor.pool()->peak_size(), 5u);
  EXPECT_GE(processor.pool()->peak_size(), 2u);
  // At most five calls ran at any moment on the server: count, at each call's
  // start, the calls running then.
  const auto busiest = admin.query(
      "SELECT max((SELECT count(*) FROM obo_test.calls o WHERE o.fn = a.fn AND o.api_user = a.api_user "
      "AND o.started <= a.started AND a.started < o.finished)) FROM obo_test.calls a "
      "WHERE a.fn = 'request_obo' AND a.api_user = $1",
      {user});
  EXPECT_LE(std::stoi(*busiest.at(0).at(0)), 5);
  EXPECT_GE(std::stoi(*busiest.at(0).at(0)), 2);
  release(processor);
}

TEST(OboPool, ABusyPoolTimesOutWaitingForAConnection) {
  PoolSettings settings = fast_settings();
  settings.max_connections = 1;
  settings.acquire_timeout = std::chrono::milliseconds(300);
  settings.query_timeout = std::chrono::milliseconds(5000);
  OboProcessor processor = started_processor(obo_config(cluster()), settings);
  test_support::PgAdmin admin(cluster());
  const std::string slow = test_support::unique_name("slow");
  admin.script("request_obo", slow, "sleep", slow, "api", std::nullopt, 1.0);
  install_lookup()->configured = false;
  const config::ProcessorConfig config;
  const FingerprintMap dict{{1, bytes("c")}};
  std::thread holder([&] { (void)request_obo({}, dict, "", slow, "api", processor, config, false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto& sink = base_utils::log::capture();
  base_utils::log::set_max_level(Level::Info);  // no probe: the query itself waits for the pool
  auto outcome = request_obo(bytes("x"), dict, "", "other", "api", processor, config, false);
  base_utils::log::set_max_level(Level::Trace);
  holder.join();
  EXPECT_EQ(text(outcome.chunk), "x");
  EXPECT_THAT(sink.messages(kTarget, Level::Error),
              ElementsAre("request_obo: OBO Database error: pool timed out while waiting for an open connection"));
  EXPECT_THAT(sink.messages(kTarget, Level::Info),
              ElementsAre("request_obo: Connection timeout detected. Check connection pool settings and database "
                          "load."));
  release(processor);
}

TEST(OboPool, RecoversFromAClusterRestartBetweenTwoCalls) {
  test_support::PgCluster own;
  OboProcessor processor = started_processor(obo_config(own.info()));
  test_support::PgAdmin before(own.info());
  const std::string user = test_support::unique_name("restart");
  before.script("request_obo", user, "row", "obo-user", "api");
  install_lookup()->configured = false;
  const config::ProcessorConfig config;
  auto first = request_obo({}, {}, "", user, "api", processor, config, false);
  EXPECT_EQ(first.result.user_name, "obo-user");
  own.restart();
  auto& sink = base_utils::log::capture();
  auto second = request_obo({}, {}, "", user, "api", processor, config, false);
  EXPECT_EQ(second.result.user_name, "obo-user");
  EXPECT_THAT(sink.messages(kTarget, Level::Error), IsEmpty());
  EXPECT_THAT(sink.messages(kTarget, Level::Warn), IsEmpty());
  release(processor);
}

std::string backend_pid(PooledConnection& conn) {
  auto row = conn.query_first_row("SELECT pg_backend_pid()::text", {}, std::chrono::seconds(5));
  if (!row || !*row) return "none";
  return (*row)->values.at(0).value_or("null");
}

TEST(OboPool, MaintenanceClosesIdleConnectionsAboveTheMinimumAndOldOnes) {
  PoolSettings settings = fast_settings();
  settings.idle_timeout = std::chrono::milliseconds(100);
  auto params = connection_params(obo_config(cluster()).obo);
  ASSERT_TRUE(params);
  auto pool = PgPool::create(*params, settings);
  ASSERT_TRUE(pool->open_minimum(settings.acquire_timeout));
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*pool->acquire()));
    EXPECT_EQ(pool->size(), 3u);
    EXPECT_EQ(pool->idle(), 0u);
  }
  EXPECT_EQ(pool->idle(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  EXPECT_EQ(pool->size(), 1u);  // the minimum stays open
  conn->release();

  settings.idle_timeout = std::chrono::seconds(300);
  settings.max_lifetime = std::chrono::milliseconds(200);
  auto aging = PgPool::create(*params, settings);
  auto first = aging->acquire();
  ASSERT_TRUE(first);
  const std::string first_pid = backend_pid(*first);
  first->release();
  auto again = aging->acquire();
  EXPECT_EQ(backend_pid(*again), first_pid);  // reused while young
  again->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto renewed = aging->acquire();
  ASSERT_TRUE(renewed);
  EXPECT_NE(backend_pid(*renewed), first_pid);
  EXPECT_EQ(aging->size(), 1u);
}

// The calling thread's own flag, read by the cancellation probe of the rounds
// that install one; a caller gives up by setting it.
thread_local std::atomic<bool>* t_gives_up = nullptr;
bool caller_gave_up() { return t_gives_up != nullptr && t_gives_up->load(); }

// Callers that wait on a full pool get connections in the order they came,
// each as soon as one comes back (they have ten seconds and nothing wakes them
// by itself), also when some of them leave at a short deadline first and when
// what comes back is a broken connection, whose place goes to the next caller.
// Every other round asks a cancellation probe at each wait, as the module
// does, and some callers give up while they wait, one of them at times just as
// a connection comes back to it: it leaves with "operation cancelled", and the
// place it was given goes on to the next caller.
// Schedules drawn from a seeded generator; the oracle is a plain queue.
TEST(OboPool, WaitersAreServedInArrivalOrderEachWhenAConnectionComesBack) {
  using std::chrono::milliseconds;
  auto params = connection_params(obo_config(cluster()).obo);
  ASSERT_TRUE(params);
  std::mt19937 random(4211);
  for (int round = 0; round < 20; ++round) {
    const bool probed = round % 2 == 1;
    struct Probe {
      explicit Probe(bool on) {
        if (on) set_cancel_probe(&caller_gave_up);
      }
      ~Probe() { set_cancel_probe(nullptr); }
    } probe(probed);
    PoolSettings settings = fast_settings();
    settings.max_connections = 1 + random() % 3;
    auto pool = PgPool::create(*params, settings);
    std::mutex mutex;
    std::vector<PooledConnection> held;
    std::vector<int> served;
    std::atomic<int> left{0};
    std::atomic<int> cancelled{0};
    for (std::size_t i = 0; i < settings.max_connections; ++i) held.push_back(std::move(*pool->acquire()));

    const int count = 2 + static_cast<int>(random() % 7);
    std::vector<bool> leaves;
    // The connection before whose return a caller gives up (-1: it never
    // does), at the latest the one that would reach it if nobody left.
    std::vector<int> gives_up_at(count, -1);
    std::vector<std::atomic<bool>> gave_up(count);
    std::deque<int> queue;  // the oracle
    std::vector<std::thread> waiters;
    struct Joiner {
      std::vector<std::thread>& threads;
      ~Joiner() {
        for (auto& t : threads)
          if (t.joinable()) t.join();
      }
    } joiner{waiters};
    for (int i = 0; i < count; ++i) {
      leaves.push_back(random() % 4 == 0);
      if (!leaves.back()) {
        queue.push_back(i);
        if (probed && random() % 3 == 0) gives_up_at[i] = static_cast<int>(random() % queue.size());
      }
      waiters.emplace_back([&, i, leave = leaves.back()] {
        t_gives_up = &gave_up[i];
        auto conn = pool->acquire(leave ? milliseconds(300) : std::chrono::milliseconds(10'000));
        if (leave) {
          EXPECT_FALSE(conn) << "caller " << i << " was served before any connection came back";
          if (!conn) {
            EXPECT_EQ(conn.error().kind(), DbError::Kind::PoolTimedOut);
          }
          ++left;
          return;
        }
        if (!conn && gave_up[i]) {
          EXPECT_EQ(conn.error().kind(), DbError::Kind::Cancelled) << conn.error().display();
          ++cancelled;
          return;
        }
        ASSERT_TRUE(conn) << conn.error().display();
        EXPECT_FALSE(gave_up[i]) << "caller " << i << " was served after it gave up";
        std::lock_guard lock(mutex);
        served.push_back(i);
        held.push_back(std::move(*conn));
      });
      // The next one comes once this one waits (or has already left).
      ASSERT_TRUE(eventually([&] { return static_cast<int>(pool->waiting()) + left == i + 1; }, milliseconds(5000)));
    }
    const int leaving = static_cast<int>(std::count(leaves.begin(), leaves.end(), true));
    ASSERT_TRUE(eventually([&] { return left == leaving; }, milliseconds(5000)));

    int giving_up = 0;
    for (std::size_t k = 0; !queue.empty(); ++k) {
      // Those who give up now leave the line, a connection coming back
      // right after racing them.
      std::erase_if(queue, [&](int i) {
        if (gives_up_at[i] != static_cast<int>(k)) return false;
        gave_up[i] = true;
        ++giving_up;
        return true;
      });
      if (queue.empty()) break;
      PooledConnection back;
      {
        std::lock_guard lock(mutex);
        back = std::move(held.front());
        held.erase(held.begin());
      }
      if (random() % 3 == 0) {
        // A query past its deadline leaves the connection broken: it is
        // closed when it comes back, and its place is what the caller gets.
        EXPECT_FALSE(back.query_first_row("SELECT pg_sleep(1)", {}, milliseconds(1)));
      }
      back.release();
      ASSERT_TRUE(eventually(
          [&] {
            std::lock_guard lock(mutex);
            return served.size() == k + 1;
          },
          milliseconds(3000)))
          << "round " << round << ": nobody was served after connection " << k << " came back";
      std::lock_guard lock(mutex);
      EXPECT_EQ(served.back(), queue.front()) << "round " << round;
      queue.pop_front();
    }
    ASSERT_TRUE(eventually([&] { return cancelled == giving_up; }, milliseconds(5000))) << "round " << round;
    for (auto& t : waiters) t.join();
    EXPECT_EQ(pool->waiting(), 0u);
    EXPECT_LE(pool->peak_size(), settings.max_connections);
  }
}

// A probe that forks once when armed, as a Python signal handler may.
std::atomic<bool> g_fork_armed{false};
bool g_in_child = false;
pid_t g_child = -1;
bool forking_probe() {
  if (!g_fork_armed.exchange(false)) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_in_child = true;
  } else {
    g_child = pid;
  }
  return false;
}

// A child forked as a wait of the parent's call begins (a connect, the test
// before hand-out, a query, a turn for a connection) ends that call with the
// fork's error, sends nothing on the parent's connection, does not count it,
// and opens a connection of its own at once even though the parent holds the
// only place. The parent's session survives it.
TEST(OboPool, AChildForkedAsAWaitBeginsLeavesTheParentsWorkAloneAndOpensItsOwn) {
  auto params = connection_params(obo_config(cluster()).obo);
  ASSERT_TRUE(params);
  set_cancel_probe(&forking_probe);
  struct Unset {
    ~Unset() { set_cancel_probe(nullptr); }
  } unset;
  const std::string left_text = "operation cancelled: the process forked during it, and its connection is the parent's";
  const std::string pid_sql = "SELECT pg_backend_pid()::text FROM pg_sleep(0.2)";
  for (const std::string where : {"connect", "test", "query", "turn"}) {
    SCOPED_TRACE(where);
    PoolSettings settings = fast_settings();
    settings.min_connections = 0;
    settings.max_connections = 1;
    settings.query_timeout = std::chrono::milliseconds(3000);
    auto pool = PgPool::create(*params, settings);
    std::optional<std::string> session;
    if (where != "connect") {
      auto row = pool->query_first_row(pid_sql, {});
      ASSERT_TRUE(row && *row);
      session = (*row)->values.at(0);
    }
    PooledConnection held;
    if (where == "query" || where == "turn") held = std::move(*pool->acquire());
    g_child = -1;
    g_fork_armed = true;
    std::expected<std::optional<Row>, DbError> outcome = std::unexpected(DbError::cancelled());
    if (where == "query") {
      outcome = held.query_first_row(pid_sql, {}, settings.query_timeout);
    } else if (where == "turn") {
      auto turn = pool->acquire(std::chrono::milliseconds(300));
      outcome = turn ? std::expected<std::optional<Row>, DbError>(std::nullopt)
                     : std::unexpected(std::move(turn.error()));
    } else {
      outcome = pool->query_first_row(pid_sql, {});
    }
    if (g_in_child) {
      // No gtest here: the exit code tells the parent what failed.
      int failed = 0;
      if (outcome || outcome.error().message() != left_text) failed |= 1;
      held.release();
      if (pool->size() != 0 || pool->idle() != 0) failed |= 2;
      auto own = pool->query_first_row(pid_sql, {});
      if (!own || !*own || (session && (*own)->values.at(0) == *session)) failed |= 4;
      if (pool->size() != 1) failed |= 8;
      ::_exit(failed);
    }
    ASSERT_GT(g_child, 0) << "the probe never forked";
    if (where == "turn") {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), DbError::Kind::PoolTimedOut);
    } else {
      ASSERT_TRUE(outcome && *outcome) << (outcome ? "no row" : outcome.error().display());
      if (session) {
        EXPECT_EQ((*outcome)->values.at(0), *session);
      }
      session = (*outcome)->values.at(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(g_child, &status, 0), g_child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    held.release();
    // The same server session: the child sent no Terminate on it.
    auto after = pool->query_first_row(pid_sql, {});
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->values.at(0), *session);
    EXPECT_EQ(pool->size(), 1u);
  }
}

TEST(OboProcessorRelease, AReplacedGlobalProcessorLogsItsRelease) {
  ASSERT_TRUE(config::set_global_obo_processor(started_processor(obo_config(cluster()))));
  auto& sink = base_utils::log::capture();
  ASSERT_TRUE(config::set_global_obo_processor(OboProcessor{}));
  EXPECT_THAT(sink.messages(kTarget, Level::Info),
              ElementsAre("OBO processor being dropped - connection pool will be cleaned up by runtime"));
  sink.clear();
  ASSERT_TRUE(config::set_global_obo_processor(OboProcessor{}));
  EXPECT_THAT(sink.records(), IsEmpty());
}


// ---- the pool's waits as tasks ----

using base_utils::Executor;
using base_utils::Task;
using base_utils::TaskCancel;
using base_utils::TaskContext;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int os_threads() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

using QueryResult = std::expected<std::optional<Row>, DbError>;

// One started task's end: the error kind (none: it succeeded) and how long
// it took from its start.
struct Ended {
  std::optional<DbError::Kind> kind;
  Clock::duration took{};
};

// Starts `task` on `executor`; the future gets its end.
std::future<Ended> started(Task<QueryResult> task, const std::shared_ptr<Executor>& executor,
                           std::shared_ptr<TaskCancel> cancel = std::make_shared<TaskCancel>()) {
  auto promise = std::make_shared<std::promise<Ended>>();
  auto future = promise->get_future();
  const auto start = Clock::now();
  base_utils::start_detached<QueryResult>(
      std::move(task), TaskContext{executor, std::move(cancel)},
      [promise, start](std::optional<QueryResult> out, std::exception_ptr) {
        Ended ended{std::nullopt, Clock::now() - start};
        if (!out || !*out) ended.kind = out ? std::optional(out->error().kind()) : std::optional(DbError::Kind::Protocol);
        promise->set_value(ended);
      });
  return future;
}

PoolSettings relayed_settings() {
  PoolSettings settings = fast_settings();
  settings.acquire_timeout = milliseconds(1000);
  settings.test_timeout = milliseconds(300);
  settings.query_timeout = milliseconds(1000);
  return settings;
}

// Hundreds of calls against a network that stopped moving bytes: some test
// an idle connection that never answers, some open one that never completes,
// the rest wait for a turn. None holds a thread while it waits, and each ends
// by its deadline with the pool's timeout.
TEST(OboPoolTasks, ParkedCallsOnAStalledNetworkHoldNoThreadAndEachEndsByItsDeadline) {
  test_support::TcpRelay relay(std::stoi(cluster().port));
  auto params = connection_params(obo_config(cluster()).obo);
  ASSERT_TRUE(params);
  params->port = std::to_string(relay.port());
  const PoolSettings settings = relayed_settings();
  auto pool = PgPool::create(*params, settings);
  {
    std::vector<PooledConnection> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::move(*pool->acquire()));
  }
  auto executor = workers(2);
  relay.stall(true);
  // The relay's threads, one per connection it accepted, are not the pool's.
  const auto pool_threads = [&] { return os_threads() - relay.accepted(); };
  const int threads_before = pool_threads();
  constexpr int kCalls = 300;
  std::vector<std::future<Ended>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(started(pool->query_first_row_async("SELECT 1", {}), executor));
  int peak = threads_before;
  while (calls.back().wait_for(milliseconds(10)) != std::future_status::ready) peak = std::max(peak, pool_threads());
  EXPECT_LE(peak, threads_before + 16);
  for (auto& call : calls) {
    const Ended ended = call.get();
    EXPECT_EQ(ended.kind, DbError::Kind::PoolTimedOut);
    EXPECT_LE(ended.took, settings.acquire_timeout * 11 / 10);
    EXPECT_GE(ended.took, settings.acquire_timeout * 99 / 100);
  }
  EXPECT_EQ(pool->waiting(), 0u);
  EXPECT_EQ(pool->size(), 0u);
  stop(executor);
}

// A cancelled task stops at once wherever it waits, and leaves nothing
// behind: a turn it waited for goes to nobody, a query it ran stops on the
// server and its connection is closed.
TEST(OboPoolTasks, ACancelledTaskStopsItsWaitAndLeavesNothingBehind) {
  test_support::PgAdmin admin(cluster());
  const std::string user = test_support::unique_name("cancelled-task");
  admin.script("request_obo", user, "sleep", "late", "late", std::nullopt, 30);
  auto params = connection_params(obo_config(cluster()).obo);
  ASSERT_TRUE(params);
  PoolSettings settings = fast_settings();
  settings.max_connections = 1;
  settings.acquire_timeout = std::chrono::seconds(20);
  settings.query_timeout = std::chrono::seconds(20);
  auto executor = workers(2);
  const QueryParam query[] = {std::span<const std::uint64_t>(), std::string_view(user), std::string_view("api")};
  struct Case {
    const char* waits_in;
    bool hold_the_only_connection;
  };
  for (const Case& c : {Case{"its turn", true}, Case{"its query", false}}) {
    SCOPED_TRACE(c.waits_in);
    auto pool = PgPool::create(*params, settings);
    std::optional<PooledConnection> held;
    if (c.hold_the_only_connection) held = std::move(*pool->acquire());
    auto cancel = std::make_shared<TaskCancel>();
    auto call = started(pool->query_first_row_async("SELECT * FROM request_obo($1, $2, $3)", query), executor, cancel);
    ASSERT_TRUE(eventually(
        [&] { return c.hold_the_only_connection ? pool->waiting() == 1 : admin.sleeping_backends(user) == 1; },
        milliseconds(5000)));
    const auto cancelled_at = Clock::now();
    cancel->cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelled_at, milliseconds(500));
    EXPECT_EQ(call.get().kind, DbError::Kind::Cancelled);
    EXPECT_EQ(pool->waiting(), 0u);
    EXPECT_TRUE(eventually([&] { return admin.sleeping_backends(user) == 0; }, milliseconds(5000)));
    if (held) {
      held->release();
      EXPECT_EQ(pool->idle(), 1u);  // given back to the pool, not to the gone caller
    } else {
      EXPECT_EQ(pool->size(), 0u);  // closed, never handed out again
    }
    // The cancel request's own connection is done with once the server took it.
    EXPECT_TRUE(eventually([] { return cancels_in_flight() == 0; }, milliseconds(5000)));
  }
  stop(executor);
}

// Late queries on a network that stopped moving bytes: each ends by its
// deadline, and the cancel requests sent for them (which cannot get through)
// never hold more than a few threads, which end once the peer goes away.
TEST(OboPoolTasks, LateQueriesOnAStalledNetworkSendAFewCancelsAtMostAndEndByTheirDeadline) {
  test_support::PgAdmin admin(cluster());
  const std::string user = test_support::unique_name("late-on-stalled");
  admin.script("request_obo", user, "sleep", "late", "late", std::nullopt, 0.5);
  auto params = connection_params(obo_config(cluster()).obo);
  ASSERT_TRUE(params);
  auto relay = std::make_unique<test_support::TcpRelay>(std::stoi(cluster().port));
  params->port = std::to_string(relay->port());
  PoolSettings settings = relayed_settings();
  settings.max_connections = 8;
  auto pool = PgPool::create(*params, settings);
  {
    std::vector<PooledConnection> idle;
    for (std::size_t i = 0; i < settings.max_connections; ++i) idle.push_back(std::move(*pool->acquire()));
  }
  auto executor = workers(2);
  const QueryParam query[] = {std::span<const std::uint64_t>(), std::string_view(user), std::string_view("api")};
  std::vector<std::future<Ended>> calls;
  for (std::size_t i = 0; i < settings.max_connections; ++i)
    calls.push_back(started(pool->query_first_row_async("SELECT * FROM request_obo($1, $2, $3)", query), executor));
  ASSERT_TRUE(eventually([&] { return admin.sleeping_backends(user) == 8; }, milliseconds(5000)));
  relay->stall(true);  // the replies never come back
  int most = 0;
  while (calls.back().wait_for(milliseconds(5)) != std::future_status::ready) most = std::max(most, cancels_in_flight());
  for (auto& call : calls) {
    const Ended ended = call.get();
    EXPECT_EQ(ended.kind, DbError::Kind::QueryTimedOut);
    EXPECT_LE(ended.took, settings.query_timeout * 11 / 10);
  }
  most = std::max(most, cancels_in_flight());
  EXPECT_EQ(most, kMaxCancelsInFlight);
  EXPECT_EQ(pool->size(), 0u);
  relay.reset();  // the peer closes: the cancel requests end
  EXPECT_TRUE(eventually([] { return cancels_in_flight() == 0; }, milliseconds(5000)));
  stop(executor);
}

Task<bool> hold_and_log(std::shared_ptr<PgPool> pool, const CaptureSink& sink) {
  auto acquiring = pool->acquire_async();
  auto conn = co_await acquiring;
  if (!conn) co_return true;
  base_utils::log::emit(Level::Info, "test::held", "test", __FILE__, __LINE__, "held-1");
  auto querying = conn->query_first_row_async("SELECT 1", {}, std::chrono::seconds(5));
  (void)co_await querying;
  const bool seen_while_held = !sink.messages("test::held").empty();
  base_utils::log::emit(Level::Info, "test::held", "test", __FILE__, __LINE__, "held-2");
  conn->release();
  co_return seen_while_held;
}

// A task that holds a connection across its waits, resumed on another thread
// each time: its records wait for the release and then come in order, and
// neither thread keeps anything of its own afterwards.
TEST(OboPoolTasks, RecordsOfAHoldingTaskWaitForItsReleaseWhateverThreadItRunsOn) {
  auto params = connection_params(obo_config(cluster()).obo);
  ASSERT_TRUE(params);
  auto pool = PgPool::create(*params, fast_settings());
  ASSERT_TRUE(pool->open_minimum(std::chrono::seconds(5)));
  auto& sink = base_utils::log::capture();
  // Steps run where the test says: a queue it drains by hand.
  struct Queue final : Executor {
    std::mutex mutex;
    std::deque<std::function<void()>> steps;
    void schedule(std::function<void()> step) override {
      std::lock_guard hold(mutex);
      steps.push_back(std::move(step));
    }
    bool run_one() {
      std::function<void()> step;
      {
        std::lock_guard hold(mutex);
        if (steps.empty()) return false;
        step = std::move(steps.front());
        steps.pop_front();
      }
      step();
      return true;
    }
  };
  auto queue = std::make_shared<Queue>();
  std::promise<bool> result;
  auto seen = result.get_future();
  base_utils::start_detached<bool>(hold_and_log(pool, sink), TaskContext{queue, std::make_shared<TaskCancel>()},
                                   [&](std::optional<bool> early, std::exception_ptr) { result.set_value(!early || *early); });
  int step = 0;
  auto emit_here = [](const char* text) {
    base_utils::log::emit(Level::Info, "test::thread", "test", __FILE__, __LINE__, text);
  };
  while (seen.wait_for(milliseconds(1)) != std::future_status::ready) {
    // Every other step on a thread of its own.
    if (step % 2 == 0) {
      if (queue->run_one()) ++step;
    } else {
      std::thread([&] {
        if (queue->run_one()) ++step;
        emit_here("other thread");
      }).join();
    }
  }
  EXPECT_GE(step, 2);
  EXPECT_FALSE(seen.get());
  EXPECT_THAT(sink.messages("test::held"), ElementsAre("held-1", "held-2"));
  emit_here("test thread");
  EXPECT_THAT(sink.messages("test::thread"), Contains("test thread"));
  EXPECT_EQ(pool->idle(), 1u);
}

// A graph lookup that answers after a wait on the I/O loop (its plain form
// sleeps as long).
class ParkedLookup final : public EdgeLookup {
 public:
  static constexpr milliseconds kWait{300};
  bool is_api_configured() const override { return true; }
  std::expected<EdgeLookupResult, backend::ApiError> lookup(std::span<const std::uint64_t>) override {
    std::this_thread::sleep_for(kWait);
    return EdgeLookupResult{};
  }
  Task<std::expected<EdgeLookupResult, backend::ApiError>> lookup_async(std::span<const std::uint64_t>) override {
    auto waiting = base_utils::sleep_until(Clock::now() + kWait);
    co_await waiting;
    co_return EdgeLookupResult{};
  }
};

// Awaited decisions on one worker: each waits on the database and then on
// the graph lookup, and none keeps the worker while it waits, so forty of
// them take about one lookup's wait, not forty.
TEST(OboPoolTasks, AwaitedDecisionsWaitOnTheDatabaseAndTheGraphWithoutHoldingTheirWorker) {
  test_support::PgAdmin admin(cluster());
  const std::string user = test_support::unique_name("parked-decisions");
  admin.script("request_obo", user, "row", "obo-user", "api");
  OboProcessor processor = started_processor(obo_config(cluster()), fast_settings());
  set_edge_lookup(std::make_shared<ParkedLookup>());
  const config::ProcessorConfig config;
  const std::vector<std::uint8_t> chunk = bytes("abc");
  FingerprintMap chunk_dict;
  chunk_dict.insert_or_assign(7, pipeline::ChunkView(chunk.data(), chunk.size()));
  auto executor = workers(1);
  constexpr int kCalls = 40;
  std::vector<std::future<std::string>> decided;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto promise = std::make_shared<std::promise<std::string>>();
    decided.push_back(promise->get_future());
    base_utils::start_detached<OboOutcome>(
        request_obo_async(chunk, chunk_dict, "", user, "api", processor, config, false),
        TaskContext{executor, std::make_shared<TaskCancel>()},
        [promise](std::optional<OboOutcome> outcome, std::exception_ptr) {
          promise->set_value(outcome ? outcome->result.user_name : "failed");
        });
  }
  for (auto& one : decided) EXPECT_EQ(one.get(), "obo-user");
  EXPECT_LT(Clock::now() - start, ParkedLookup::kWait * 10);
  install_lookup();
  stop(executor);
  release(processor);
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
