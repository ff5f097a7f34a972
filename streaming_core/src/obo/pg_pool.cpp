#include "streaming_core/obo/pg_pool.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libpq-fe.h>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/name_lookup.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/thread_start.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using Clock = std::chrono::steady_clock;
using base_utils::IoLoop;
using base_utils::Task;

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

// Set on a thread that runs a pool task for a blocking caller: only there
// may the probe be asked (it may run the caller's signal handlers).
thread_local bool t_probed = false;

// A wait about to begin asks the probe first, so a caller that gave up is
// never served by a wait that happens to end at once.
void cancel_if_probe_says() {
  const auto* context = base_utils::current_task_context();
  if (t_probed && context != nullptr && !context->cancel->cancelled() && cancel_requested())
    context->cancel->cancel();
}

// LeftInParent: the probe forked (a signal handler it ran), and this is the
// child, whose wait was the parent's.
enum class Wait { Ready, TimedOut, Cancelled, LeftInParent };

// How one wait on a connection's socket ended; `error` names why there was no
// loop to wait on.
struct SocketWait {
  Wait wait = Wait::Ready;
  std::uint32_t events = 0;
  std::string error;
};

// Known to the loop thread only.
struct SocketWatch {
  bool ended = false;
  IoLoop::TimerId timer = 0;
};

// Parks the task until `fd` is ready for `events`, `deadline` passes or the
// task is cancelled. A connection hold's records go along with the task
// (`keep`) while it is parked.
Task<SocketWait> wait_socket(int fd, std::uint32_t events, Clock::time_point deadline, ForkMark mark,
                             base_utils::log::KeptWhileHeld* keep) {
  cancel_if_probe_says();
  // A child never cancels, or reads, the parent's query.
  if (mark.left()) co_return SocketWait{Wait::LeftInParent, 0, {}};
  if (const auto* context = base_utils::current_task_context(); context && context->cancel->cancelled())
    co_return SocketWait{Wait::Cancelled, 0, {}};
  if (Clock::now() >= deadline) co_return SocketWait{Wait::TimedOut, 0, {}};
  // No socket: libpq reports the failure when asked again.
  if (fd < 0) co_return SocketWait{Wait::Ready, EPOLLERR, {}};
  auto loop = IoLoop::get();
  if (!loop) co_return SocketWait{Wait::Ready, 0, std::move(loop.error())};
  IoLoop* io = *loop;
  // A named awaiter: g++ 12 destroys a closure made inside a co_await
  // expression twice.
  auto waiting = base_utils::wait_for<SocketWait>([io, fd, events, deadline](base_utils::Completion<SocketWait> done) {
    auto watch = std::make_shared<SocketWatch>();
    auto finish = [io, fd, watch, done](SocketWait ended) {
      if (std::exchange(watch->ended, true)) return;
      io->unwatch(fd);
      io->cancel_timer(watch->timer);
      done(std::move(ended));
    };
    // Armed before anything can complete the wait; a cancel that comes first
    // ends it before it starts.
    done.on_cancel([io, finish] { io->post([finish] { finish({Wait::Cancelled, 0, {}}); }); });
    io->post([io, fd, events, deadline, watch, finish] {
      if (watch->ended) return;
      try {
        watch->timer = io->add_timer(deadline, [finish] { finish({Wait::TimedOut, 0, {}}); });
        io->watch(fd, events, [finish](std::uint32_t got) { finish({Wait::Ready, got, {}}); });
      } catch (const std::bad_alloc&) {
        // A wait with no timer or no watch would never end. (The text fits
        // the string itself: nothing is allocated for it.)
        finish({Wait::Ready, 0, "out of memory"});
      }
    });
  });
  if (keep) keep->park();
  SocketWait result = co_await waiting;
  if (keep) keep->unpark();
  co_return result;
}

std::atomic<int> g_cancels_in_flight{0};

// Asks the server to stop the running statement, without waiting for the
// answer: the connection is closed right after either way. PQcancel blocks
// with no deadline of its own (a stalled network holds it until the peer
// closes), so each request runs on a thread of its own, and at most
// kMaxCancelsInFlight at once; past that, or with no thread to be had, the
// request is left out and closing the connection is all that ends the query.
void cancel_running(PGconn* conn) {
  if (g_cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    g_cancels_in_flight.fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    g_cancels_in_flight.fetch_sub(1);
    return;
  }
  try {
    base_utils::start_thread([cancel] {
      std::array<char, 256> error{};
      PQcancel(cancel, error.data(), static_cast<int>(error.size()));
      PQfreeCancel(cancel);
      g_cancels_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::exception&) {
    PQfreeCancel(cancel);
    g_cancels_in_flight.fetch_sub(1);
  }
}

std::vector<std::string_view> comma_list(std::string_view text) {
  std::vector<std::string_view> items;
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    items.push_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return items;
    at = comma + 1;
  }
}

// Where libpq is to connect, one address at a time: each host name of
// `host` given with one of its addresses (libpq's hostaddr), so that libpq
// looks no name up itself (its lookup blocks the thread that runs the step,
// with no deadline), and so that each address gets its share of the time
// (libpq's non-blocking connect has no timeout per address, and would wait
// on a silent first address for the whole wait).
// The name stays beside each address for what libpq needs it for (TLS
// verification, the password file). Addresses, socket paths and an empty
// host stay as they are.
}  // namespace

struct ConnectAttempt {
  std::string host;
  std::string hostaddr;  // empty: libpq is given none
  std::string port;
};

namespace {

// The attempts, in libpq's order; an error when no host has an address.
Task<std::expected<std::vector<ConnectAttempt>, DbError>> connect_attempts(const ConnectParams& params,
                                                                           Clock::time_point deadline) {
  const auto named = [](std::string_view host) {
    return !host.empty() && host.front() != '/' && host.front() != '@' && !base_utils::is_address_literal(host);
  };
  const std::vector<std::string_view> hosts = comma_list(params.host);
  const std::vector<std::string_view> ports = comma_list(params.port);
  const auto hostaddr_set = base_utils::env_var("PGHOSTADDR");
  std::vector<ConnectAttempt> attempts;
  // libpq itself reports ports that do not match the hosts, and applies
  // PGHOSTADDR to the whole list.
  if ((std::none_of(hosts.begin(), hosts.end(), named) && hosts.size() == 1) ||
      (hostaddr_set && !hostaddr_set->empty()) || (ports.size() != 1 && ports.size() != hosts.size())) {
    attempts.push_back({params.host, {}, params.port});
    co_return attempts;
  }
  std::optional<DbError> failed;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string_view port = ports.size() == 1 ? ports[0] : ports[i];
    if (!named(hosts[i])) {
      attempts.push_back({std::string(hosts[i]), {}, std::string(port)});
      continue;
    }
    cancel_if_probe_says();
    auto looking = base_utils::look_up_name(std::string(hosts[i]), deadline);
    const auto found = co_await looking;
    if (!found) {
      using Kind = base_utils::NameLookupError::Kind;
      switch (found.error().kind) {
        case Kind::TimedOut: co_return std::unexpected(DbError::pool_timed_out());
        case Kind::Cancelled: co_return std::unexpected(DbError::cancelled());
        case Kind::NoThread: co_return std::unexpected(DbError::connect(found.error().text));
        case Kind::NotFound: break;
      }
      // As libpq does, it goes on with the next host.
      failed = DbError::connect(
          fmt::format("could not translate host name \"{}\" to address: {}", hosts[i], found.error().text));
      continue;
    }
    for (const std::string& address : (*found)->addresses)
      attempts.push_back({std::string(hosts[i]), address, std::string(port)});
  }
  if (attempts.empty()) co_return std::unexpected(std::move(*failed));
  co_return attempts;
}

// libpq's words for an address that took too long, as its blocking connect
// writes them with connect_timeout (naming the address it was given).
std::string timed_out_text(const ConnectAttempt& attempt) {
  return fmt::format("connection to server at \"{}\", port {} failed: timeout expired",
                     attempt.hostaddr.empty() ? attempt.host : attempt.hostaddr, attempt.port);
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
Task<std::expected<Wait, DbError>> drive(PGconn* conn, Clock::time_point deadline, ForkMark mark,
                                         OnResult on_result, base_utils::log::KeptWhileHeld* keep) {
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) co_return std::unexpected(DbError::protocol(error_text(conn)));
    auto waiting = wait_socket(PQsocket(conn), EPOLLIN | EPOLLOUT, deadline, mark, keep);
    const SocketWait w = co_await waiting;
    if (!w.error.empty()) co_return std::unexpected(DbError::protocol(w.error));
    if (w.wait != Wait::Ready) co_return w.wait;
    if ((w.events & EPOLLIN) && !PQconsumeInput(conn)) co_return std::unexpected(DbError::protocol(error_text(conn)));
  }
  for (;;) {
    while (!PQisBusy(conn)) {
      PGresult* result = PQgetResult(conn);
      if (result == nullptr) co_return Wait::Ready;
      on_result(result);
      PQclear(result);
    }
    auto waiting = wait_socket(PQsocket(conn), EPOLLIN, deadline, mark, keep);
    const SocketWait w = co_await waiting;
    if (!w.error.empty()) co_return std::unexpected(DbError::protocol(w.error));
    if (w.wait != Wait::Ready) co_return w.wait;
    if (!PQconsumeInput(conn)) co_return std::unexpected(DbError::protocol(error_text(conn)));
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

// Nothing is sent on it, and the child's pool, which started empty, does not
// count it.
void PooledConnection::abandon() {
  conn_ = nullptr;
  pool_.reset();
}

std::expected<void, DbError> PooledConnection::ping(Millis timeout) { return run_with_probe(ping_async(timeout)); }

Task<std::expected<void, DbError>> PooledConnection::ping_async(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!PQsendQuery(conn_, "")) {
    broken_ = true;
    co_return std::unexpected(DbError::protocol(error_text(conn_)));
  }
  std::optional<DbError> failed;
  PGconn* conn = conn_;
  auto driving = drive(
      conn_, deadline, mark_,
      [&failed, conn](const PGresult* result) {
        const auto status = PQresultStatus(result);
        if (status != PGRES_EMPTY_QUERY && status != PGRES_COMMAND_OK && !failed) failed = result_error(result, conn);
      },
      &keep_);
  auto done = co_await driving;
  if (done && *done == Wait::LeftInParent) {
    abandon();
    co_return std::unexpected(DbError::left_at_fork());
  }
  if (!done || *done != Wait::Ready) broken_ = true;  // a connection left mid-statement is not reusable
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (*done == Wait::Cancelled) co_return std::unexpected(DbError::cancelled());
  if (*done == Wait::TimedOut) co_return std::unexpected(DbError::query_timed_out(timeout));
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return std::expected<void, DbError>{};
}

std::expected<std::optional<Row>, DbError> PooledConnection::query_first_row(std::string_view sql,
                                                                             std::span<const QueryParam> params,
                                                                             Millis timeout) {
  return run_with_probe(query_first_row_async(sql, params, timeout));
}

Task<std::expected<std::optional<Row>, DbError>> PooledConnection::query_first_row_async(
    std::string_view sql, std::span<const QueryParam> params, Millis timeout) {
  if (auto checked = check_params(params); !checked) co_return std::unexpected(std::move(checked.error()));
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
  if (!PQsendQueryParams(conn_, statement.c_str(), static_cast<int>(values.size()), types.data(), values.data(),
                         lengths.data(), formats.data(), 0)) {
    broken_ = true;
    co_return std::unexpected(DbError::protocol(error_text(conn_)));
  }
  // Rows arrive one by one, so rows after the first are dropped as they come
  // instead of being buffered whole.
  PQsetSingleRowMode(conn_);
  std::vector<std::string_view> sent{statement};
  for (const std::string& value : storage) sent.emplace_back(value);
  std::optional<Row> first;
  std::optional<DbError> failed;
  PGconn* conn = conn_;
  auto driving = drive(
      conn_, deadline, mark_,
      [&first, &failed, &sent, conn](const PGresult* result) {
        switch (PQresultStatus(result)) {
          case PGRES_SINGLE_TUPLE:
          case PGRES_TUPLES_OK:
            if (!first && !failed && PQntuples(result) > 0) first = read_row(result);
            break;
          case PGRES_COMMAND_OK:
          case PGRES_EMPTY_QUERY: break;
          default:
            if (!first && !failed) failed = result_error(result, conn, sent);
            break;
        }
      },
      &keep_);
  auto done = co_await driving;
  if (!done) {
    broken_ = true;
    co_return std::unexpected(std::move(done.error()));
  }
  if (*done == Wait::LeftInParent) {
    abandon();
    co_return std::unexpected(DbError::left_at_fork());
  }
  if (*done != Wait::Ready) {
    // The server may still be running it: ask it to stop, and never hand the
    // connection out again.
    broken_ = true;
    cancel_running(conn_);
    if (*done == Wait::Cancelled) co_return std::unexpected(DbError::cancelled());
    co_return std::unexpected(DbError::query_timed_out(timeout));
  }
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (first) co_return std::move(first);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return std::optional<Row>{};
}

// ---- PgPool ----

void set_cancel_probe(CancelProbe probe) { g_cancel_probe.store(probe, std::memory_order_release); }

ProbedScope::ProbedScope() : previous_(std::exchange(t_probed, true)) {}

ProbedScope::~ProbedScope() { t_probed = previous_; }

bool cancel_requested() {
  const CancelProbe probe = g_cancel_probe.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

int cancels_in_flight() { return g_cancels_in_flight.load(); }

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
  // Whoever waited here is a task of the parent: what wakes it is left
  // untouched, as the parent's.
  new std::deque<std::shared_ptr<Waiter>>(std::move(waiters_));
  waiters_.clear();
  // The parent's cancel threads are not here.
  g_cancels_in_flight.store(0);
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

Task<std::expected<pg_conn*, DbError>> PgPool::connect(Clock::time_point deadline, ForkMark mark) {
  auto listing = connect_attempts(params_, deadline);
  auto attempts = co_await listing;
  if (mark.left()) co_return std::unexpected(DbError::left_at_fork());
  if (!attempts) co_return std::unexpected(std::move(attempts.error()));
  // Each address gets an equal share of the time left, and moves on at once
  // when it refuses; the last gets all that is left. Their failures are
  // reported together, as libpq reports those of a list of hosts.
  std::string failures;
  std::optional<DbError> failed;
  for (std::size_t i = 0; i < attempts->size(); ++i) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto share = (deadline - now) / static_cast<long>(attempts->size() - i);
    auto trying = connect_one((*attempts)[i], std::min(deadline, now + share), mark);
    auto tried = co_await trying;
    if (tried) co_return *tried;
    if (tried.error().kind() != DbError::Kind::Connect) co_return std::unexpected(std::move(tried.error()));
    if (!failures.empty()) failures += '\n';
    failures += tried.error().message();
    failed = std::move(tried.error());
  }
  // As for one address that never answers: the wait for a connection ran out.
  if (Clock::now() >= deadline || !failed) co_return std::unexpected(DbError::pool_timed_out());
  co_return std::unexpected(attempts->size() == 1 ? std::move(*failed) : DbError::connect(std::move(failures)));
}

// One attempt, within `until`: the connection, or why there is none (an
// address that took too long is a Connect error, as libpq's own timeout).
Task<std::expected<pg_conn*, DbError>> PgPool::connect_one(const ConnectAttempt& attempt, Clock::time_point until,
                                                           ForkMark mark) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - Clock::now()).count();
  const std::string connect_timeout = std::to_string(std::max<long long>(2, left));
  // Separate keywords, never a URL: a password may hold any character.
  const bool by_address = !attempt.hostaddr.empty();
  const std::array<const char*, 9> keywords{"host",     "port",           "user",
                                            "password", "dbname",         "client_encoding",
                                            "connect_timeout", by_address ? "hostaddr" : nullptr, nullptr};
  const std::array<const char*, 9> values{attempt.host.c_str(),     attempt.port.c_str(),   params_.user.c_str(),
                                          params_.password.c_str(), params_.dbname.c_str(), "UTF8",
                                          connect_timeout.c_str(),  attempt.hostaddr.c_str(), nullptr};
  // expand_dbname 0: a database name is only a name, never connection options.
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (conn == nullptr) co_return std::unexpected(DbError::connect("out of memory"));
  if (PQstatus(conn) == CONNECTION_BAD) {
    DbError error = DbError::connect(error_text(conn));
    PQfinish(conn);
    co_return std::unexpected(std::move(error));
  }
  for (;;) {
    const auto state = PQconnectPoll(conn);
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) {
      DbError error = DbError::connect(error_text(conn));
      PQfinish(conn);
      co_return std::unexpected(std::move(error));
    }
    // Asked anew at each step: libpq opens another socket when it moves on
    // to the next address.
    const std::uint32_t events = state == PGRES_POLLING_READING ? EPOLLIN : EPOLLOUT;
    auto waiting = wait_socket(PQsocket(conn), events, until, mark, nullptr);
    const SocketWait w = co_await waiting;
    if (w.wait == Wait::LeftInParent) {
      // The child's copy of the socket closes without a byte sent.
      if (const int fd = PQsocket(conn); fd >= 0) ::close(fd);
      co_return std::unexpected(DbError::left_at_fork());
    }
    if (!w.error.empty() || w.wait != Wait::Ready) {
      PQfinish(conn);
      if (!w.error.empty()) co_return std::unexpected(DbError::connect(w.error));
      if (w.wait == Wait::Cancelled) co_return std::unexpected(DbError::cancelled());
      co_return std::unexpected(DbError::connect(timed_out_text(attempt)));
    }
  }
  PQsetnonblocking(conn, 1);
  std::lock_guard lock(mutex_);
  connections_.push_back(conn);
  co_return conn;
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

std::expected<void, DbError> PgPool::open_minimum(Millis timeout) { return run_with_probe(open_minimum_async(timeout)); }

Task<std::expected<void, DbError>> PgPool::open_minimum_async(Millis timeout) {
  const auto self = shared_from_this();
  const auto deadline = Clock::now() + timeout;
  const ForkMark mark = fork_mark();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (open_locked_ >= settings_.min_connections) co_return std::expected<void, DbError>{};
      set_open_locked(open_locked_ + 1);
    }
    auto connecting = connect(deadline, mark);
    auto conn = co_await connecting;
    if (!conn) {
      if (mark.left()) co_return std::unexpected(std::move(conn.error()));  // the place was the parent's
      std::lock_guard lock(mutex_);
      free_place_locked();
      co_return std::unexpected(std::move(conn.error()));
    }
    give_back(*conn, Clock::now(), false);
  }
}

std::expected<PooledConnection, DbError> PgPool::acquire(std::optional<Millis> timeout) {
  return run_with_probe(acquire_async(timeout));
}

Task<std::expected<PooledConnection, DbError>> PgPool::acquire_async(std::optional<Millis> timeout) {
  const auto self = shared_from_this();
  // Waits for the server, or for a connection another caller's query holds.
  const auto deadline = Clock::now() + timeout.value_or(settings_.acquire_timeout);
  const ForkMark mark = fork_mark();
  std::vector<pg_conn*> to_close;
  std::optional<Idle> taken;
  bool open_new = false;
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(mutex_);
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
      me = std::make_shared<Waiter>();
      waiters_.push_back(me);
      set_waiting_locked();
    }
  }
  for (pg_conn* conn : to_close) PQfinish(conn);
  if (me) {
    auto waiting = wait_turn(me, deadline, mark);
    const auto turn = co_await waiting;
    if (!turn) co_return std::unexpected(turn.error());
    // Served, though the wake-up could not be posted: it takes its turn.
    if (!me->served()) {
      if (*turn == Turn::TimedOut) co_return std::unexpected(DbError::pool_timed_out());
      if (*turn == Turn::Cancelled) co_return std::unexpected(DbError::cancelled());
      if (*turn == Turn::NoMemory) throw std::bad_alloc();
    }
    const auto* context = base_utils::current_task_context();
    if (context != nullptr && context->cancel->cancelled()) {
      // Served as it gave up: what it was given goes on to the next waiter.
      if (me->handed) {
        give_back(me->handed->conn, me->handed->created, false);
      } else {
        std::lock_guard lock(mutex_);
        free_place_locked();
      }
      co_return std::unexpected(DbError::cancelled());
    }
    taken = me->handed;
    open_new = me->may_open;
  }
  if (taken) {
    // Tested before hand-out: a connection the server dropped while idle is
    // closed and another one opened in its place, so the caller keeps its turn.
    PooledConnection candidate(self, taken->conn, taken->created, mark);
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) co_return std::unexpected(DbError::pool_timed_out());  // goes back untested
    auto testing = candidate.ping_async(std::min(settings_.test_timeout, left));
    auto tested = co_await testing;
    if (tested) co_return std::move(candidate);
    if (mark.left()) co_return std::unexpected(std::move(tested.error()));
    pg_conn* dead = std::exchange(candidate.conn_, nullptr);
    candidate.pool_.reset();
    {
      std::lock_guard lock(mutex_);
      std::vector<pg_conn*> unused;
      closing_locked(dead, unused);
      if (tested.error().kind() == DbError::Kind::Cancelled || Clock::now() >= deadline) free_place_locked();
    }
    PQfinish(dead);
    if (tested.error().kind() == DbError::Kind::Cancelled) co_return std::unexpected(DbError::cancelled());
    if (Clock::now() >= deadline) co_return std::unexpected(DbError::pool_timed_out());
    open_new = true;
  }
  if (open_new) {
    auto opening = open_in_place(deadline, mark);
    co_return co_await opening;
  }
  co_return std::unexpected(DbError::pool_timed_out());
}

Task<std::expected<PgPool::Turn, DbError>> PgPool::wait_turn(std::shared_ptr<Waiter> me, Clock::time_point deadline,
                                                             ForkMark mark) {
  cancel_if_probe_says();
  // In a forked child this turn, and what it may be handed, are the parent's.
  if (mark.left()) co_return std::unexpected(DbError::left_at_fork());
  auto loop = IoLoop::get();
  if (!loop) {
    std::lock_guard lock(mutex_);
    if (!me->served()) {
      std::erase(waiters_, me);
      set_waiting_locked();
      co_return std::unexpected(DbError::protocol(std::move(loop.error())));
    }
    co_return Turn::Served;
  }
  IoLoop* io = *loop;
  std::weak_ptr<PgPool> pool = weak_from_this();
  auto waiting = base_utils::wait_for<Turn>([this, pool, me, io, deadline](base_utils::Completion<Turn> done) {
    // Armed before the waiter can be woken: a cancel that comes first finds
    // it unparked and is seen below.
    done.on_cancel([pool, me] {
      if (auto alive = pool.lock()) alive->end_turn(*me, Turn::Cancelled);
    });
    std::optional<Turn> now;
    {
      std::lock_guard lock(mutex_);
      if (me->served()) {
        now = Turn::Served;
      } else if (base_utils::current_task_context()->cancel->cancelled()) {
        std::erase(waiters_, me);
        set_waiting_locked();
        now = Turn::Cancelled;
      } else {
        me->io = io;
        me->wake.emplace(done);
      }
    }
    if (now) {
      done(*now);
      return;
    }
    // Only the loop thread touches the timer; a waiter served meanwhile
    // makes it a no-op. A turn that cannot have its deadline for lack of
    // memory ends at once: it could wait for good.
    try {
      io->post([io, pool, me, deadline] {
        try {
          me->timer = io->add_timer(deadline, [pool, me] {
            if (auto alive = pool.lock()) alive->end_turn(*me, Turn::TimedOut);
          });
        } catch (const std::bad_alloc&) {
          if (auto alive = pool.lock()) alive->end_turn(*me, Turn::NoMemory);
        }
      });
    } catch (const std::bad_alloc&) {
      end_turn(*me, Turn::NoMemory);
    }
  });
  const Turn turn = co_await waiting;
  try {
    io->post([io, me] { io->cancel_timer(me->timer); });
  } catch (const std::bad_alloc&) {
    // The timer fires in its time and finds the turn over.
  }
  co_return turn;
}

void PgPool::end_turn(Waiter& me, Turn why) {
  std::optional<base_utils::Completion<Turn>> wake;
  {
    std::lock_guard lock(mutex_);
    if (!me.wake) return;  // served, or ended already
    wake.swap(me.wake);
    std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& waiter) { return waiter.get() == &me; });
    set_waiting_locked();
  }
  (*wake)(why);
}

// The task resumes through the loop: no thread is started under the lock.
// With no memory to post the wake-up, the wait is left to end by its
// deadline or cancel, and takes what it was handed then.
void PgPool::wake_locked(Waiter& me) {
  if (!me.wake) return;
  const base_utils::Completion<Turn> wake = *me.wake;
  try {
    me.io->post([wake] { wake(Turn::Served); });
  } catch (const std::bad_alloc&) {
    return;
  }
  me.wake.reset();
}

Task<std::expected<PooledConnection, DbError>> PgPool::open_in_place(Clock::time_point deadline, ForkMark mark) {
  auto connecting = connect(deadline, mark);
  auto conn = co_await connecting;
  if (!conn) {
    if (mark.left()) co_return std::unexpected(std::move(conn.error()));  // the place was the parent's
    std::lock_guard lock(mutex_);
    free_place_locked();
    co_return std::unexpected(std::move(conn.error()));
  }
  co_return PooledConnection(shared_from_this(), *conn, Clock::now(), mark);
}

void PgPool::set_waiting_locked() { waiting_count_.store(waiters_.size(), std::memory_order_relaxed); }

void PgPool::free_place_locked() {
  if (waiters_.empty()) {
    set_open_locked(open_locked_ - 1);
    return;
  }
  std::shared_ptr<Waiter> first = std::move(waiters_.front());
  waiters_.pop_front();
  set_waiting_locked();
  first->may_open = true;
  wake_locked(*first);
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
      std::shared_ptr<Waiter> first = std::move(waiters_.front());
      waiters_.pop_front();
      set_waiting_locked();
      first->handed = Idle{conn, created, now};
      wake_locked(*first);
    } else {
      idle_.push_back({conn, created, now});
    }
    collect_expired_locked(now, to_close);
  }
  for (pg_conn* closing : to_close) PQfinish(closing);
}

std::expected<std::optional<Row>, DbError> PgPool::query_first_row(std::string_view sql,
                                                                   std::span<const QueryParam> params) {
  return run_with_probe(query_first_row_async(sql, params));
}

Task<std::expected<std::optional<Row>, DbError>> PgPool::query_first_row_async(std::string_view sql,
                                                                              std::span<const QueryParam> params) {
  if (auto checked = check_params(params); !checked) co_return std::unexpected(std::move(checked.error()));
  auto acquiring = acquire_async();
  auto conn = co_await acquiring;
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto querying = conn->query_first_row_async(sql, params, settings_.query_timeout);
  co_return co_await querying;
}

}  // namespace dodidod::streaming_core::obo
