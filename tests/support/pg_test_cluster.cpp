#include "pg_test_cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

namespace dodidod::test_support {
namespace {

// Each path is wrapped in single quotes so that spaces in it survive the shell.
std::string harness_command(const std::string& action, const std::string& state_dir) {
  return fmt::format("'{}' '{}' {} '{}'", DODIDOD_TEST_PYTHON, DODIDOD_PG_HARNESS, action, state_dir);
}

void run_harness(const std::string& action, const std::string& state_dir) {
  const std::string cmd = harness_command(action, state_dir);
  // std::system gives nonzero both when the shell fails and when the harness exits nonzero; either
  // case throws with the command text.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("pg harness failed: " + cmd);
}

// All eight keys must be present: json::at throws on a missing key and get throws on a wrong type.
// The port is an int in the file and becomes a string, e.g. 5432 becomes "5432".
PgClusterInfo read_info(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  const nlohmann::json j = nlohmann::json::parse(in);
  return PgClusterInfo{j.at("host").get<std::string>(),
                       std::to_string(j.at("port").get<int>()),
                       j.at("database").get<std::string>(),
                       j.at("admin_user").get<std::string>(),
                       j.at("admin_password").get<std::string>(),
                       j.at("login_user").get<std::string>(),
                       j.at("login_password").get<std::string>(),
                       j.at("state_dir").get<std::string>()};
}

// The pid and a process-wide counter keep directories distinct across processes and calls, e.g.
// the third call in pid 4100 gives obo-pg-state-4100-2.
std::string fresh_state_dir() {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          fmt::format("obo-pg-state-{}-{}", ::getpid(), counter.fetch_add(1)))
      .string();
}

}  // namespace

const PgClusterInfo& shared_pg_cluster() {
  // The lambda runs once under static initialisation; the info is allocated with new and never
  // deleted, so the reference stays valid through exit. The inner static PgCluster is only built
  // when DODIDOD_PG_INFO is unset or empty, and its destructor stops that cluster at exit.
  static PgClusterInfo* info = [] {
    if (const char* file = std::getenv("DODIDOD_PG_INFO"); file && *file) return new PgClusterInfo(read_info(file));
    // Run outside CTest: a cluster for this process, stopped when it exits.
    static PgCluster own;
    return new PgClusterInfo(own.info());
  }();
  return *info;
}

PgCluster::PgCluster() {
  const std::string dir = fresh_state_dir();
  run_harness("start", dir);
  info_ = read_info(dir + "/info.json");
}

PgCluster::~PgCluster() {
  // Stop failures are ignored, as a destructor must not throw.
  const std::string cmd = harness_command("stop", info_.state_dir);
  (void)std::system(cmd.c_str());
}

void PgCluster::restart() { run_harness("restart", info_.state_dir); }

PgAdmin::PgAdmin(const PgClusterInfo& info) {
  // libpq takes parallel null-terminated key and value arrays; the final 0 passed to
  // PQconnectdbParams means dbname is not expanded as a connection string.
  const std::array<const char*, 6> keys{"host", "port", "user", "password", "dbname", nullptr};
  const std::array<const char*, 6> values{info.host.c_str(), info.port.c_str(), info.admin_user.c_str(),
                                          info.admin_password.c_str(), info.database.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The error text is copied before PQfinish frees the connection that owns it.
    std::string error = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("admin connection failed: " + error);
  }
}

PgAdmin::~PgAdmin() { PQfinish(conn_); }

std::vector<PgRow> PgAdmin::query(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  // A nullopt parameter becomes a null pointer, which libpq sends as SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Null types, lengths and formats make every parameter text, and the trailing 0 asks for text
  // results.
  PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                   nullptr, nullptr, 0);
  const auto status = PQresultStatus(result);
  // COMMAND_OK covers statements such as INSERT that return no rows; they give an empty vector.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    std::string error = PQresultErrorMessage(result);
    PQclear(result);
    throw std::runtime_error("admin query failed: " + error + " in " + sql);
  }
  std::vector<PgRow> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    PgRow row;
    for (int c = 0; c < PQnfields(result); ++c)
      row.push_back(PQgetisnull(result, r, c) ? std::nullopt : std::optional<std::string>(PQgetvalue(result, r, c)));
    rows.push_back(std::move(row));
  }
  PQclear(result);
  return rows;
}

void PgAdmin::script(const std::string& fn, const std::string& api_user, const std::string& mode,
                     std::optional<std::string> col0, std::optional<std::string> col1, std::optional<int> n,
                     double sleep_s) {
  // An upsert keyed by (fn, api_user): scripting the same pair again replaces its answer. n goes
  // as decimal text or NULL; sleep_s goes through to_string, e.g. 0.5 becomes "0.500000".
  query(
      "INSERT INTO obo_test.script (fn, api_user, mode, col0, col1, n, sleep_s) VALUES ($1, $2, $3, $4, $5, $6, $7) "
      "ON CONFLICT (fn, api_user) DO UPDATE SET mode = EXCLUDED.mode, col0 = EXCLUDED.col0, col1 = EXCLUDED.col1, "
      "n = EXCLUDED.n, sleep_s = EXCLUDED.sleep_s",
      {fn, api_user, mode, col0, col1, n ? std::optional<std::string>(std::to_string(*n)) : std::nullopt,
       std::to_string(sleep_s)});
}

std::vector<PgAdmin::Call> PgAdmin::calls(const std::string& fn, const std::string& api_user) {
  std::vector<Call> out;
  // Every column is cast to text so the text-format result reads straight into strings; the first
  // three may be NULL, the last four are dereferenced.
  for (auto& row : query("SELECT nmers::text, ndims::text, lower_bound::text, args::text, backend_pid::text, "
                         "started::text, finished::text FROM obo_test.calls WHERE fn = $1 AND api_user = $2 "
                         "ORDER BY id",
                         {fn, api_user}))
    out.push_back(Call{row[0], row[1], row[2], *row[3], *row[4], *row[5], *row[6]});
  return out;
}

int PgAdmin::sleeping_backends(const std::string& api_user) {
  // count(*) always returns exactly one row, so row 0, column 0 exists.
  auto rows = query("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND state = 'active'",
                    {"obo-sleep-" + api_user});
  return std::stoi(*rows.at(0).at(0));
}

std::string unique_name(const std::string& stem) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The pid, a steady-clock reading mod 1000000007 and a counter keep names apart across
  // processes, runs and calls within one process.
  return fmt::format("{}-{}-{}-{}", stem, ::getpid(), now % 1000000007, counter.fetch_add(1));
}

// ---- TcpRelay ----

TcpRelay::TcpRelay(int upstream_port) : upstream_port_(upstream_port) {
  // Binding to port 0 lets the kernel pick a free loopback port, read back by getsockname.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("relay: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
  // The acceptor polls in 20 ms slices and sees stopping_ within one; joining it first means no
  // thread joins threads_ once the lock below is taken.
  stopping_.store(true);
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (auto& t : threads_) t.join();
}

void TcpRelay::accept_loop() {
  while (!stopping_.load()) {
    pollfd fd{listener_, POLLIN, 0};
    // A timeout or poll error just retries, so the stop flag is checked at least every 20 ms.
    if (::poll(&fd, 1, 20) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, client] { pump(client); });
  }
}

void TcpRelay::pump(int client) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
  // When the upstream connect fails, both ends are closed, so the client sees its connection drop.
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    ::close(client);
    return;
  }
  std::array<char, 16384> buffer{};
  bool open = true;
  while (open && !stopping_.load()) {
    // While stalled nothing is read, so bytes wait in kernel buffers; stopping_ still ends the
    // loop.
    if (stalled_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // POLLHUP and POLLERR are handled too, so the read returns 0 or -1 and both sockets close.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? client : upstream;
      const int to = i == 0 ? upstream : client;
      const ssize_t got = ::read(from, buffer.data(), buffer.size());
      if (got <= 0) {
        open = false;
        break;
      }
      // send may write less than asked, so the loop resends the rest; MSG_NOSIGNAL turns a closed
      // peer into an error instead of SIGPIPE.
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t put = ::send(to, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (put <= 0) {
          open = false;
          break;
        }
        sent += put;
      }
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace dodidod::test_support
