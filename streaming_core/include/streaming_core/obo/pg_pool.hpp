#pragma once
// A small connection pool over libpq for the OBO stored functions. Every wait
// has a deadline; callers that must wait for a connection are served in
// arrival order, each woken when one is handed to it; maintenance (closing
// idle and old connections) runs on acquire and release, so the pool needs no
// thread of its own. No lock is held across a network wait.
//
// Every wait (connect, query, a turn for a connection) is a task parked on
// the I/O loop: libpq runs non-blocking and the loop watches its socket, with
// the deadline as a loop timer. The blocking calls run the same tasks with
// run_blocking, asking the cancellation probe while they wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base_utils/fork_watch.hpp"
#include "base_utils/io_loop.hpp"
#include "base_utils/log.hpp"
#include "base_utils/task.hpp"

struct pg_conn;

namespace dodidod::streaming_core::obo {

using Millis = std::chrono::milliseconds;

// The pool's limits and every deadline of the OBO database work. Tests shorten
// them; the defaults are the production values.
struct PoolSettings {
  std::size_t max_connections = 5;
  std::size_t min_connections = 1;
  Millis acquire_timeout{30'000};      // connect, and wait for a free connection
  Millis idle_timeout{300'000};        // an idle connection above the minimum is closed
  Millis max_lifetime{1'800'000};      // any connection older than this is closed
  Millis test_timeout{5'000};          // the empty query before hand-out
  Millis query_timeout{30'000};        // each stored-function query
  Millis initial_acquire_timeout{15'000};
  Millis ping_timeout{5'000};
  Millis diagnostic_timeout{5'000};
  // Test seam: runs in `initialize` between creating the pool and testing a
  // connection from it.
  std::function<void()> after_pool_created;
};

// Where and as whom to connect; each value goes to libpq as its own keyword.
struct ConnectParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
};

// A failed database operation.
class DbError {
 public:
  enum class Kind { Connect, PoolTimedOut, QueryTimedOut, Cancelled, Server, Protocol, InvalidParameter };

  static DbError connect(std::string message);
  static DbError pool_timed_out();
  static DbError query_timed_out(Millis after);
  static DbError cancelled();
  // In a forked child, a call the parent had begun (a handler forked inside it).
  static DbError left_at_fork();
  static DbError server(std::string sqlstate, std::string message, std::optional<std::string> constraint);
  static DbError protocol(std::string message);
  static DbError invalid_parameter(std::string message);

  Kind kind() const { return kind_; }
  bool from_server() const { return kind_ == Kind::Server; }
  const std::optional<std::string>& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& constraint() const { return constraint_; }

  std::string display() const;
  std::string debug() const;

 private:
  DbError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string> code_;
  std::optional<std::string> constraint_;
};

// Asked at every wait of the pool and its connections: true once the caller
// of the running work gave up on it (the Python layer points it at its
// cancellation token). The wait then ends as a deadline would, with
// "operation cancelled". None installed: never. Asking may run the caller's
// signal handlers under the interpreter lock, so it is asked with no lock
// of the pool held.
using CancelProbe = bool (*)();
void set_cancel_probe(CancelProbe probe);
// Asks the installed probe (false when none).
bool cancel_requested();
// Runs a task of the pool to its end on the calling thread, asking the
// probe as each of its waits begins and while it waits; a true answer
// cancels it.
class ProbedScope {
 public:
  ProbedScope();
  ~ProbedScope();
  ProbedScope(const ProbedScope&) = delete;
  ProbedScope& operator=(const ProbedScope&) = delete;

 private:
  bool previous_;
};
template <typename T>
T run_with_probe(base_utils::Task<T> task) {
  ProbedScope probed;
  return base_utils::run_blocking(std::move(task), [] { return cancel_requested(); });
}

// Cancel requests for late queries in flight now: each is a short-lived
// thread of its own (libpq's cancel blocks), at most kMaxCancelsInFlight.
inline constexpr int kMaxCancelsInFlight = 4;
int cancels_in_flight();

// One statement parameter: an int8[] bound in binary, or a text.
using QueryParam = std::variant<std::span<const std::uint64_t>, std::string_view>;

// A row in text form; a NULL column is nothing. `types` holds each column's
// type oid.
struct Row {
  std::vector<std::optional<std::string>> values;
  std::vector<std::uint32_t> types;
};

class PgPool;
struct ConnectAttempt;

// The pool's fork count when a wait or a connection began: in a forked child,
// what began in the parent is left alone.
struct ForkMark {
  const std::atomic<std::uint32_t>* forks = nullptr;
  std::uint32_t at = 0;
  bool left() const { return forks != nullptr && forks->load(std::memory_order_relaxed) != at; }
};

// One connection, taken from a pool; goes back when released or dropped.
// Records its thread makes meanwhile reach the sink once it is given back: a
// Python handler that a record runs may ask the pool for a connection itself.
// It is released on the thread that took it.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  // An empty query answered within `timeout`.
  std::expected<void, DbError> ping(Millis timeout);
  base_utils::Task<std::expected<void, DbError>> ping_async(Millis timeout);
  // Runs `sql` with `params`, waits at most `timeout`, and gives the first row
  // or nothing; later rows are discarded as they arrive. A late or cancelled
  // query is cancelled on the server and the connection is closed instead of
  // being returned. The task reads `sql` and `params` before its first wait;
  // the connection must stay put until it ends.
  std::expected<std::optional<Row>, DbError> query_first_row(std::string_view sql, std::span<const QueryParam> params,
                                                             Millis timeout);
  base_utils::Task<std::expected<std::optional<Row>, DbError>> query_first_row_async(
      std::string_view sql, std::span<const QueryParam> params, Millis timeout);
  // Gives the connection back (closed instead when it broke).
  void release();

  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class PgPool;
  PooledConnection(std::shared_ptr<PgPool> pool, pg_conn* conn, std::chrono::steady_clock::time_point created,
                   ForkMark mark)
      : pool_(std::move(pool)),
        conn_(conn),
        created_(created),
        mark_(mark),
        keep_(base_utils::log::KeptWhileHeld::held()) {}
  // Forgets the parent's connection in a forked child.
  void abandon();

  std::shared_ptr<PgPool> pool_;
  pg_conn* conn_ = nullptr;
  std::chrono::steady_clock::time_point created_;
  ForkMark mark_;
  bool broken_ = false;
  base_utils::log::KeptWhileHeld keep_;
};

// In a forked child the pool starts empty: the parent's connections stay the
// parent's, and the child opens its own.
class PgPool final : public std::enable_shared_from_this<PgPool>, private base_utils::ForkWatcher {
 public:
  static std::shared_ptr<PgPool> create(ConnectParams params, PoolSettings settings);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Opens connections up to the minimum, all within `timeout`.
  std::expected<void, DbError> open_minimum(Millis timeout);
  base_utils::Task<std::expected<void, DbError>> open_minimum_async(Millis timeout);
  // A tested connection within `timeout` (the acquire timeout by default).
  std::expected<PooledConnection, DbError> acquire(std::optional<Millis> timeout = std::nullopt);
  base_utils::Task<std::expected<PooledConnection, DbError>> acquire_async(std::optional<Millis> timeout = std::nullopt);

  // Acquires, runs the statement and releases: the whole OBO query.
  std::expected<std::optional<Row>, DbError> query_first_row(std::string_view sql,
                                                             std::span<const QueryParam> params);
  base_utils::Task<std::expected<std::optional<Row>, DbError>> query_first_row_async(
      std::string_view sql, std::span<const QueryParam> params);

  // Open connections (idle, in use or being opened) and idle ones; read
  // without locking.
  std::size_t size() const { return open_.load(std::memory_order_relaxed); }
  std::size_t idle() const { return idle_count_.load(std::memory_order_relaxed); }
  // The most connections ever open at once.
  std::size_t peak_size() const { return peak_.load(std::memory_order_relaxed); }
  // Callers waiting for a connection now.
  std::size_t waiting() const { return waiting_count_.load(std::memory_order_relaxed); }
  const PoolSettings& settings() const { return settings_; }

 private:
  friend class PooledConnection;
  struct Idle {
    pg_conn* conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point since;
  };
  // A caller of acquire() waiting its turn. What is returned to the pool
  // while callers wait goes to the first of them: a connection, or the room
  // to open one (a closed connection's place).
  // NoMemory: the wait could not be kept for lack of memory.
  enum class Turn { Served, TimedOut, Cancelled, NoMemory };
  struct Waiter {
    std::optional<Idle> handed;
    bool may_open = false;
    bool served() const { return handed.has_value() || may_open; }
    // While its task is parked: how to wake it, taken under the lock by
    // whatever ends the wait first (a hand-over, the deadline, a cancel).
    std::optional<base_utils::Completion<Turn>> wake;
    base_utils::IoLoop* io = nullptr;
    base_utils::IoLoop::TimerId timer = 0;  // loop thread only
  };

  PgPool(ConnectParams params, PoolSettings settings) : params_(std::move(params)), settings_(settings) {}

  void before_fork() override;
  void after_fork_in_parent() override;
  void after_fork_in_child() override;

  ForkMark fork_mark() const { return {&forks_, forks_.load(std::memory_order_relaxed)}; }
  // Tries the host's addresses in turn, each with its share of the time.
  base_utils::Task<std::expected<pg_conn*, DbError>> connect(std::chrono::steady_clock::time_point deadline,
                                                             ForkMark mark);
  base_utils::Task<std::expected<pg_conn*, DbError>> connect_one(const ConnectAttempt& attempt,
                                                                 std::chrono::steady_clock::time_point until,
                                                                 ForkMark mark);
  // Opens a connection in a place already counted as open; a failure gives
  // the place up (unless the place was the parent's, in a forked child).
  base_utils::Task<std::expected<PooledConnection, DbError>> open_in_place(
      std::chrono::steady_clock::time_point deadline, ForkMark mark);
  // Parks until `me` is served, its deadline passes or its task is cancelled.
  base_utils::Task<std::expected<Turn, DbError>> wait_turn(std::shared_ptr<Waiter> me,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           ForkMark mark);
  void end_turn(Waiter& me, Turn why);
  // Wakes a served waiter whose task is parked.
  static void wake_locked(Waiter& me);
  void give_back(pg_conn* conn, std::chrono::steady_clock::time_point created, bool broken);
  // Gives up the place of a connection that is gone: to the first waiter, or
  // the open count drops.
  void free_place_locked();
  void set_waiting_locked();
  // Takes the idle connections that are due to close; the caller closes them
  // outside the lock.
  void collect_expired_locked(std::chrono::steady_clock::time_point now, std::vector<pg_conn*>& out);
  // Moves a connection from the open ones to `out`, for closing outside the lock.
  void closing_locked(pg_conn* conn, std::vector<pg_conn*>& out);
  void set_open_locked(std::size_t open);

  const ConnectParams params_;
  const PoolSettings settings_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // in arrival order
  std::vector<Idle> idle_;
  std::vector<pg_conn*> connections_;  // every open one, idle or in use
  std::size_t open_locked_ = 0;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> idle_count_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> waiting_count_{0};
  std::atomic<std::uint32_t> forks_{0};  // forked children this copy of the pool is in
};

}  // namespace dodidod::streaming_core::obo
