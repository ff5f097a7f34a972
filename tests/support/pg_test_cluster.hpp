#pragma once
// The C++ side of the PostgreSQL harness (pg_harness.py): the cluster of the
// test run, private clusters for tests that restart one, an owner connection
// that scripts the stand-in stored functions and reads their call log, and a
// TCP relay that can stall to drive deadlines.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct pg_conn;

namespace dodidod::test_support {

struct PgClusterInfo {
  std::string host;
  std::string port;
  std::string database;
  std::string admin_user;
  std::string admin_password;
  std::string login_user;
  std::string login_password;
  std::string state_dir;
};

// The run's shared cluster: the one a CTest fixture started (DODIDOD_PG_INFO
// names its info file), else one started for this process and stopped at exit.
const PgClusterInfo& shared_pg_cluster();

// A cluster of its own, stopped when the object goes.
class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  const PgClusterInfo& info() const { return info_; }
  void restart();

 private:
  PgClusterInfo info_;
};

using PgRow = std::vector<std::optional<std::string>>;

// A connection as the owner of the test schema.
class PgAdmin {
 public:
  explicit PgAdmin(const PgClusterInfo& info);
  ~PgAdmin();
  PgAdmin(const PgAdmin&) = delete;
  PgAdmin& operator=(const PgAdmin&) = delete;

  std::vector<PgRow> query(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});

  // The answer of `fn` for `api_user` (modes: see obo_test_schema.sql).
  void script(const std::string& fn, const std::string& api_user, const std::string& mode,
              std::optional<std::string> col0 = std::nullopt, std::optional<std::string> col1 = std::nullopt,
              std::optional<int> n = std::nullopt, double sleep_s = 0);

  struct Call {
    std::optional<std::string> nmers;  // the array in text form
    std::optional<std::string> ndims;
    std::optional<std::string> lower_bound;
    std::string args;
    std::string backend_pid;
    std::string started;
    std::string finished;
  };
  std::vector<Call> calls(const std::string& fn, const std::string& api_user);

  // Backends running a scripted sleep for this user.
  int sleeping_backends(const std::string& api_user);

 private:
  pg_conn* conn_;
};

// A unique name per test process and call, so tests sharing a cluster never
// read each other's scripts or call logs.
std::string unique_name(const std::string& stem);

// Forwards 127.0.0.1:<port()> to 127.0.0.1:<upstream>. While stalled, no byte
// moves either way (new connections are accepted and left waiting).
class TcpRelay {
 public:
  explicit TcpRelay(int upstream_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  void stall(bool stalled) { stalled_.store(stalled); }
  // Connections accepted so far: each has a thread of the relay's own.
  int accepted() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(threads_.size());
  }

 private:
  void accept_loop();
  void pump(int client);

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace dodidod::test_support
