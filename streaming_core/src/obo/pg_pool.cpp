#include "streaming_core/obo/pg_pool.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/secret_scrubber.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Oid kInt8ArrayOid = 1016;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

// libpq's messages end in a newline and may span lines ("...failed: ...\n\tIs
// the server running..."); log lines keep them on one line.
std::string trimmed(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* c = text ? text : ""; *c != '\0'; ++c) {
    const bool space = *c == '\n' || *c == '\r' || *c == '\t' || *c == ' ';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(*c);
  }
  return out;
}

std::string error_text(const PGconn* conn) { return trimmed(PQerrorMessage(conn)); }

std::atomic<CancelProbe> g_cancel_probe{nullptr};

bool cancelled() {
  const CancelProbe probe = g_cancel_probe.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

// A cancellation is noticed within this long.
constexpr Millis kCancelSlice{50};

// LeftInParent: the process forked meanwhile (a signal handler that the
// cancellation probe ran), and this is the child, whose wait was the parent's.
enum class Wait { Ready, TimedOut, Cancelled, LeftInParent };

// Waits for `events` on the connection's socket until `deadline`.
Wait wait_socket(const PGconn* conn, short events, Clock::time_point deadline, const ForkMark& mark,
                 short* revents = nullptr) {
  for (;;) {
    // The probe may fork: a child never cancels, or reads, the parent's query.
    const bool stop = cancelled();
    if (mark.left()) return Wait::LeftInParent;
    if (stop) return Wait::Cancelled;
    const auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd fd{PQsocket(conn), events, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min(left, kCancelSlice).count()));
    if (ready > 0) {
      if (revents) *revents = fd.revents;
      return Wait::Ready;
    }
    if (ready < 0 && errno != EINTR) return Wait::Ready;  // let libpq report the socket's failure
  }
}

// Asks the server to stop the running statement. PQcancel has no deadline of
// its own and would hang on a stalled network, so it runs on a thread of its
// own that is given up on after a bounded wait.
void cancel_running(PGconn* conn, Millis wait) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread([cancel, state] {
    std::array<char, 256> error{};
    PQcancel(cancel, error.data(), static_cast<int>(error.size()));
    PQfreeCancel(cancel);
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  state->done_cv.wait_for(lock, wait, [&] { return state->done; });
}

void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The binary form of a one-dimensional int8 array with lower bound 1; each
// nmer's 64 bits are the element's two's-complement value. No elements: ndim 0.
std::string int8_array_binary(std::span<const std::uint64_t> values) {
  std::string out;
  out.reserve(20 + values.size() * 12);
  put_be32(out, values.empty() ? 0 : 1);  // ndim
  put_be32(out, 0);                       // no NULL elements
  put_be32(out, kInt8Oid);
  if (values.empty()) return out;
  put_be32(out, static_cast<std::uint32_t>(values.size()));
  put_be32(out, 1);  // lower bound
  for (std::uint64_t value : values) {
    put_be32(out, 8);
    put_be32(out, static_cast<std::uint32_t>(value >> 32));
    put_be32(out, static_cast<std::uint32_t>(value));
  }
  return out;
}

std::expected<void, DbError> check_params(std::span<const QueryParam> params) {
  for (const auto& param : params) {
    if (const auto* text = std::get_if<std::string_view>(&param);
        text && text->find('\0') != std::string_view::npos)
      // libpq would cut the text at the NUL and another value would be judged.
      return std::unexpected(DbError::invalid_parameter("text parameter contains a NUL byte"));
  }
  return {};
}

// The server's texts may quote the statement and its values (`request`):
// what they echo of them is cut.
DbError result_error(const PGresult* result, const PGconn* conn, std::span<const std::string_view> request = {}) {
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (code == nullptr || primary == nullptr) {
    std::string text = trimmed(PQresultErrorMessage(result));
    return DbError::protocol(base_utils::without_echo(text.empty() ? error_text(conn) : text, request));
  }
  const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
  return DbError::server(code, base_utils::without_echo(primary, request),
                         constraint ? std::optional<std::string>(constraint) : std::nullopt);
}

// Drives one sent statement to its end within `deadline`, handing every
// result to `on_result`: Ready once it ended, or why it stopped early, or an
// error of the connection.
template <typename OnResult>
std::expected<Wait, DbError> drive(PGconn* conn, Clock::time_point deadline, const ForkMark& mark,
                                   OnResult&& on_result) {
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) return std::unexpected(DbError::protocol(error_text(conn)));
    short revents = 0;
    if (const Wait w = wait_socket(conn, POLLIN | POLLOUT, deadline, mark, &revents); w != Wait::Ready) return w;
    if ((revents & POLLIN) && !PQconsumeInput(conn)) return std::unexpected(DbError::protocol(error_text(conn)));
  }
  for (;;) {
    while (!PQisBusy(conn)) {
      PGresult* result = PQgetResult(conn);
      if (result == nullptr) return Wait::Ready;
      on_result(result);
      PQclear(result);
    }
    if (const Wait w = wait_socket(conn, POLLIN, deadline, mark); w != Wait::Ready) return w;
    if (!PQconsumeInput(conn)) return std::unexpected(DbError::protocol(error_text(conn)));
  }
}

Row read_row(const PGresult* result) {
  Row row;
  const int columns = PQnfields(result);
  for (int i = 0; i < columns; ++i) {
    row.types.push_back(PQftype(result, i));
    if (PQgetisnull(result, 0, i)) {
      row.values.emplace_back();
    } else {
      row.values.emplace_back(std::string(PQgetvalue(result, 0, i), static_cast<std::size_t>(PQgetlength(result, 0, i))));
    }
  }
  return row;
}

}  // namespace

// ---- DbError ----

DbError DbError::connect(std::string message) { return DbError(Kind::Connect, std::move(message)); }
DbError DbError::pool_timed_out() {
  return DbError(Kind::PoolTimedOut, "pool timed out while waiting for an open connection");
}
DbError DbError::query_timed_out(Millis after) {
  return DbError(Kind::QueryTimedOut, "query timed out after " + base_utils::debug_duration(after));
}
DbError DbError::cancelled() { return DbError(Kind::Cancelled, "operation cancelled"); }
DbError DbError::left_at_fork() {
  return DbError(Kind::Cancelled, "operation cancelled: the process forked during it, and its connection is the parent's");
}
DbError DbError::server(std::string sqlstate, std::string message, std::optional<std::string> constraint) {
  DbError error(Kind::Server, std::move(message));
  error.code_ = std::move(sqlstate);
  error.constraint_ = std::move(constraint);
  return error;
}
DbError DbError::protocol(std::string message) { return DbError(Kind::Protocol, std::move(message)); }
DbError DbError::invalid_parameter(std::string message) {
  return DbError(Kind::InvalidParameter, std::move(message));
}

std::string DbError::display() const {
  if (kind_ == Kind::Server) return "error returned from database: " + message_;
  return message_;
}

std::string DbError::debug() const {
  using base_utils::debug_str;
  switch (kind_) {
    case Kind::Connect: return "Connect(" + debug_str(message_) + ")";
    case Kind::PoolTimedOut: return "PoolTimedOut";
    case Kind::Cancelled: return "Cancelled";
    case Kind::QueryTimedOut: return "QueryTimedOut(" + debug_str(message_) + ")";
    case Kind::Protocol: return "Protocol(" + debug_str(message_) + ")";
    case Kind::InvalidParameter: return "InvalidParameter(" + debug_str(message_) + ")";
    case Kind::Server: break;
  }
  return fmt::format("Database {{ code: {}, message: {}, constraint: {} }}", base_utils::debug_value(code_),
                     debug_str(message_), base_utils::debug_value(constraint_));
}

// ---- PooledConnection ----

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::exchange(other.conn_, nullptr)),
      created_(other.created_),
      mark_(other.mark_),
      broken_(other.broken_),
      keep_(std::move(other.keep_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::exchange(other.conn_, nullptr);
    created_ = other.created_;
    mark_ = other.mark_;
    broken_ = other.broken_;
    keep_ = std::move(other.keep_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (conn_ != nullptr && mark_.left()) abandon();
  if (conn_ != nullptr) {
    pool_->give_back(std::exchange(conn_, nullptr), created_, broken_);
    pool_.reset();
  }
  // Only now: a handler run by a kept record finds the connection free.
  keep_.end();
}

// Forgets the parent's connection in a forked child: nothing is sent on it,
// and the child's pool, which started empty, does not count it.
void PooledConnection::abandon() {
  conn_ = nullptr;
  pool_.reset();
}

std::expected<void, DbError> PooledConnection::ping(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!PQsendQuery(conn_, "")) {
    broken_ = true;
    return std::unexpected(DbError::protocol(error_text(conn_)));
  }
  std::optional<DbError> failed;
  auto done = drive(conn_, deadline, mark_, [&](const PGresult* result) {
    const auto status = PQresultStatus(result);
    if (status != PGRES_EMPTY_QUERY && status != PGRES_COMMAND_OK && !failed) failed = result_error(result, conn_);
  });
  if (done && *done == Wait::LeftInParent) {
    abandon();
    return std::unexpected(DbError::left_at_fork());
  }
  if (!done || *done != Wait::Ready) broken_ = true;  // a connection left mid-statement is not reusable
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done == Wait::Cancelled) return std::unexpected(DbError::cancelled());
  if (*done == Wait::TimedOut) return std::unexpected(DbError::query_timed_out(timeout));
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<std::optional<Row>, DbError> PooledConnection::query_first_row(std::string_view sql,
                                                                             std::span<const QueryParam> params,
                                                                             Millis timeout) {
  if (auto checked = check_params(params); !checked) return std::unexpected(std::move(checked.error()));
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> storage;
  storage.reserve(params.size());
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const auto& param : params) {
    if (const auto* nmers = std::get_if<std::span<const std::uint64_t>>(&param)) {
      storage.push_back(int8_array_binary(*nmers));
      types.push_back(kInt8ArrayOid);
      formats.push_back(1);
    } else {
      storage.emplace_back(std::get<std::string_view>(param));
      types.push_back(kTextOid);
      formats.push_back(0);
    }
    values.push_back(storage.back().data());
    lengths.push_back(static_cast<int>(storage.back().size()));
  }
  const std::string statement(sql);
  if (!PQsendQueryParams(conn_, statement.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                         lengths.data(), formats.data(), 0)) {
    broken_ = true;
    return std::unexpected(DbError::protocol(error_text(conn_)));
  }
  // Rows arrive one by one, so rows after the first are dropped as they come
  // instead of being buffered whole.
  PQsetSingleRowMode(conn_);
  std::vector<std::string_view> sent{statement};
  for (const std::string& value : storage) sent.emplace_back(value);
  std::optional<Row> first;
  std::optional<DbError> failed;
  auto done = drive(conn_, deadline, mark_, [&](const PGresult* result) {
    switch (PQresultStatus(result)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
        if (!first && !failed && PQntuples(result) > 0) first = read_row(result);
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: break;
      default:
        if (!first && !failed) failed = result_error(result, conn_, sent);
        break;
    }
  });
  if (!done) {
    broken_ = true;
    return std::unexpected(std::move(done.error()));
  }
  if (*done == Wait::LeftInParent) {
    abandon();
    return std::unexpected(DbError::left_at_fork());
  }
  if (*done != Wait::Ready) {
    // The server may still be running it: ask it to stop, and never hand the
    // connection out again.
    broken_ = true;
    cancel_running(conn_, pool_->settings().cancel_timeout);
    if (*done == Wait::Cancelled) return std::unexpected(DbError::cancelled());
    return std::unexpected(DbError::query_timed_out(timeout));
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (first) return first;
  if (failed) return std::unexpected(std::move(*failed));
  return std::optional<Row>{};
}

// ---- PgPool ----

void set_cancel_probe(CancelProbe probe) { g_cancel_probe.store(probe, std::memory_order_release); }

std::shared_ptr<PgPool> PgPool::create(ConnectParams params, PoolSettings settings) {
  auto pool = std::shared_ptr<PgPool>(new PgPool(std::move(params), settings));
  base_utils::watch_forks(pool.get());
  return pool;
}

PgPool::~PgPool() {
  base_utils::unwatch_forks(this);
  for (const Idle& idle : idle_) PQfinish(idle.conn);
}

// The lock is never held across a wait, so a fork waits for no more than a
// list change, and the child copies whole lists.
void PgPool::before_fork() { mutex_.lock(); }

void PgPool::after_fork_in_parent() { mutex_.unlock(); }

void PgPool::after_fork_in_child() {
  base_utils::renew_after_fork(mutex_);
  forks_.fetch_add(1, std::memory_order_relaxed);
  // Whoever waited here is a thread of the parent.
  waiters_.clear();
  waiting_count_.store(0, std::memory_order_relaxed);
  // Closing the child's copy of a socket sends nothing while the parent holds
  // its own. libpq is never asked to finish these connections: that would
  // send a Terminate on the parent's session. Their memory is left as it is.
  for (pg_conn* conn : connections_) {
    if (const int fd = PQsocket(conn); fd >= 0) ::close(fd);
  }
  connections_.clear();
  idle_.clear();
  set_open_locked(0);
  idle_count_.store(0, std::memory_order_relaxed);
}

void PgPool::closing_locked(pg_conn* conn, std::vector<pg_conn*>& out) {
  if (auto it = std::find(connections_.begin(), connections_.end(), conn); it != connections_.end()) {
    *it = connections_.back();
    connections_.pop_back();
  }
  out.push_back(conn);
}

void PgPool::set_open_locked(std::size_t open) {
  open_locked_ = open;
  open_.store(open, std::memory_order_relaxed);
  if (open > peak_.load(std::memory_order_relaxed)) peak_.store(open, std::memory_order_relaxed);
}

std::expected<pg_conn*, DbError> PgPool::connect(Clock::time_point deadline, const ForkMark& mark) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  const std::string connect_timeout = std::to_string(std::max<long long>(2, left));
  // Separate keywords, never a URL: a password may hold any character.
  const std::array<const char*, 9> keywords{"host",           "port",       "user",           "password", "dbname",
                                            "client_encoding", "connect_timeout", nullptr, nullptr};
  const std::array<const char*, 9> values{params_.host.c_str(),     params_.port.c_str(),  params_.user.c_str(),
                                          params_.password.c_str(), params_.dbname.c_str(), "UTF8",
                                          connect_timeout.c_str(),  nullptr,               nullptr};
  // expand_dbname 0: a database name is only a name, never connection options.
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (conn == nullptr) return std::unexpected(DbError::connect("out of memory"));
  if (PQstatus(conn) == CONNECTION_BAD) {
    DbError error = DbError::connect(error_text(conn));
    PQfinish(conn);
    return std::unexpected(std::move(error));
  }
  for (;;) {
    const auto state = PQconnectPoll(conn);
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) {
      DbError error = DbError::connect(error_text(conn));
      PQfinish(conn);
      return std::unexpected(std::move(error));
    }
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (const Wait w = wait_socket(conn, events, deadline, mark); w != Wait::Ready) {
      if (w == Wait::LeftInParent) {
        // The child's copy of the socket closes without a byte sent.
        if (const int fd = PQsocket(conn); fd >= 0) ::close(fd);
        return std::unexpected(DbError::left_at_fork());
      }
      PQfinish(conn);
      return std::unexpected(w == Wait::Cancelled ? DbError::cancelled() : DbError::pool_timed_out());
    }
  }
  PQsetnonblocking(conn, 1);
  std::lock_guard lock(mutex_);
  connections_.push_back(conn);
  return conn;
}

void PgPool::collect_expired_locked(Clock::time_point now, std::vector<pg_conn*>& out) {
  std::size_t open = open_locked_;
  std::erase_if(idle_, [&](const Idle& idle) {
    const bool too_old = now - idle.created >= settings_.max_lifetime;
    const bool idle_long = now - idle.since >= settings_.idle_timeout && open > settings_.min_connections;
    if (!too_old && !idle_long) return false;
    closing_locked(idle.conn, out);
    --open;
    return true;
  });
  set_open_locked(open);
  idle_count_.store(idle_.size(), std::memory_order_relaxed);
}

std::expected<void, DbError> PgPool::open_minimum(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  const ForkMark mark = fork_mark();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (open_locked_ >= settings_.min_connections) return {};
      set_open_locked(open_locked_ + 1);
    }
    auto conn = connect(deadline, mark);
    if (!conn) {
      if (mark.left()) return std::unexpected(std::move(conn.error()));  // the place was the parent's
      std::lock_guard lock(mutex_);
      free_place_locked();
      return std::unexpected(std::move(conn.error()));
    }
    give_back(*conn, Clock::now(), false);
  }
}

std::expected<PooledConnection, DbError> PgPool::acquire(std::optional<Millis> timeout) {
  // Waits for the server, or for a connection another caller's query holds.
  const auto deadline = Clock::now() + timeout.value_or(settings_.acquire_timeout);
  const ForkMark mark = fork_mark();
  std::vector<pg_conn*> to_close;
  std::optional<Idle> taken;
  bool open_new = false;
  bool gave_up = false;
  {
    std::unique_lock lock(mutex_);
    collect_expired_locked(Clock::now(), to_close);
    // A caller already waiting is never passed: while anyone waits, every
    // connection given back goes to the first waiter.
    if (waiters_.empty() && !idle_.empty()) {
      taken = idle_.back();
      idle_.pop_back();
      idle_count_.store(idle_.size(), std::memory_order_relaxed);
    } else if (waiters_.empty() && open_locked_ < settings_.max_connections) {
      set_open_locked(open_locked_ + 1);
      open_new = true;
    } else {
      Waiter me;
      waiters_.push_back(&me);
      set_waiting_locked();
      const bool probed = g_cancel_probe.load(std::memory_order_acquire) != nullptr;
      while (!me.served() && !gave_up && Clock::now() < deadline) {
        if (!probed) {
          me.wake.wait_until(lock, deadline);
          continue;
        }
        // Asked without the pool's lock: asking may run the caller's signal
        // handlers under the interpreter lock. The slice only bounds how long
        // a cancellation goes unnoticed; a connection comes by hand-over.
        lock.unlock();
        gave_up = cancelled();
        lock.lock();
        // Forked by the probe: in the child this wait, its place in line and
        // the connections it was to close are the parent's.
        if (mark.left()) return std::unexpected(DbError::left_at_fork());
        if (!gave_up && !me.served()) me.wake.wait_until(lock, std::min(deadline, Clock::now() + kCancelSlice));
      }
      if (!me.served()) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
        set_waiting_locked();
      } else if (gave_up) {
        // Served as it gave up: what it was given goes on to the next waiter.
        if (me.handed) {
          const Idle given = *me.handed;
          lock.unlock();
          for (pg_conn* conn : to_close) PQfinish(conn);
          give_back(given.conn, given.created, false);
          return std::unexpected(DbError::cancelled());
        }
        free_place_locked();
      } else {
        taken = me.handed;
        open_new = me.may_open;
      }
    }
  }
  for (pg_conn* conn : to_close) PQfinish(conn);
  if (gave_up) return std::unexpected(DbError::cancelled());
  if (taken) {
    // Tested before hand-out: a connection the server dropped while idle is
    // closed and another one opened in its place, so the caller keeps its turn.
    PooledConnection candidate(shared_from_this(), taken->conn, taken->created, mark);
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(DbError::pool_timed_out());  // goes back untested
    auto tested = candidate.ping(std::min(settings_.test_timeout, left));
    if (tested) return candidate;
    if (mark.left()) return std::unexpected(std::move(tested.error()));
    pg_conn* dead = std::exchange(candidate.conn_, nullptr);
    candidate.pool_.reset();
    {
      std::lock_guard lock(mutex_);
      std::vector<pg_conn*> unused;
      closing_locked(dead, unused);
      if (tested.error().kind() == DbError::Kind::Cancelled || Clock::now() >= deadline) free_place_locked();
    }
    PQfinish(dead);
    if (tested.error().kind() == DbError::Kind::Cancelled) return std::unexpected(DbError::cancelled());
    if (Clock::now() >= deadline) return std::unexpected(DbError::pool_timed_out());
    open_new = true;
  }
  if (open_new) return open_in_place(deadline, mark);
  return std::unexpected(DbError::pool_timed_out());
}

std::expected<PooledConnection, DbError> PgPool::open_in_place(Clock::time_point deadline, const ForkMark& mark) {
  auto conn = connect(deadline, mark);
  if (!conn) {
    if (mark.left()) return std::unexpected(std::move(conn.error()));  // the place was the parent's
    std::lock_guard lock(mutex_);
    free_place_locked();
    return std::unexpected(std::move(conn.error()));
  }
  return PooledConnection(shared_from_this(), *conn, Clock::now(), mark);
}

void PgPool::set_waiting_locked() { waiting_count_.store(waiters_.size(), std::memory_order_relaxed); }

// Notified under the lock: the waiter may return, and its wake-up go away,
// as soon as it sees itself served.
void PgPool::free_place_locked() {
  if (waiters_.empty()) {
    set_open_locked(open_locked_ - 1);
    return;
  }
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  set_waiting_locked();
  first->may_open = true;
  first->wake.notify_one();
}

void PgPool::give_back(pg_conn* conn, Clock::time_point created, bool broken) {
  std::vector<pg_conn*> to_close;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const bool reusable = !broken && now - created < settings_.max_lifetime && PQstatus(conn) == CONNECTION_OK &&
                          PQtransactionStatus(conn) == PQTRANS_IDLE;
    if (!reusable) {
      closing_locked(conn, to_close);
      free_place_locked();
    } else if (!waiters_.empty()) {
      Waiter* first = waiters_.front();
      waiters_.pop_front();
      set_waiting_locked();
      first->handed = Idle{conn, created, now};
      first->wake.notify_one();
    } else {
      idle_.push_back({conn, created, now});
    }
    collect_expired_locked(now, to_close);
  }
  for (pg_conn* closing : to_close) PQfinish(closing);
}

std::expected<std::optional<Row>, DbError> PgPool::query_first_row(std::string_view sql,
                                                                   std::span<const QueryParam> params) {
  if (auto checked = check_params(params); !checked) return std::unexpected(std::move(checked.error()));
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->query_first_row(sql, params, settings_.query_timeout);
}

}  // namespace dodidod::streaming_core::obo
