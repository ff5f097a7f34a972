#pragma once
// A stand-in for the name server behind the process's name lookups, while
// it lives: a name server on a free UDP port of 127.0.0.1 that the lookups
// ask in place of resolv.conf's. Names beginning "held." get no answer until
// released (a name server that never answers: their queries are kept and
// answered then), "slow." ones are answered `slow_for` late, "missing." ones
// do not exist, "two." ones have two addresses (127.0.0.2, then 127.0.0.1),
// and any other name is this machine (127.0.0.1 and ::1). It counts the
// lookups per name (their IPv4 queries) and the held names waiting at once.
// The lookups are process-wide: one stand-in at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/name_lookup.hpp"

namespace dodidod::testing {

// What every stand-in for a lookup keeps: the lookups asked per name, and
// whether its held names are let go.
class HeldLookups {
 public:
  // Lets every held name go, now and from now on.
  void release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int asked(const std::string& name) {
    std::lock_guard hold(mutex_);
    return asked_[name];
  }

 protected:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> asked_;
  bool released_ = false;
};

class StandInNames : public HeldLookups {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StandInNames(std::chrono::milliseconds slow_for = std::chrono::milliseconds(300),
                        std::chrono::milliseconds query_timeout = std::chrono::seconds(5))
      : slow_for_(slow_for) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Hundreds of queries may come at once.
    const int room = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
    base_utils::forget_name_answers_for_tests();
    base_utils::set_name_servers_for_tests("127.0.0.1:" + std::to_string(port_), query_timeout, 1);
  }
  ~StandInNames() {
    release();
    wait_idle();
    base_utils::set_name_servers_for_tests("");
    base_utils::forget_name_answers_for_tests();
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  StandInNames(const StandInNames&) = delete;
  StandInNames& operator=(const StandInNames&) = delete;

  static inline const std::set<std::string> kAnswer{"::1", "127.0.0.1"};
  static inline const std::vector<std::string> kTwo{"127.0.0.2", "127.0.0.1"};

  int most_at_once() {
    std::lock_guard hold(mutex_);
    return most_;
  }
  // Until `count` held names wait for an answer (false after 5 s).
  bool wait_running(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(5), [&] { return held_names() == count; });
  }
  // Until no lookup is under way (5 s at most).
  void wait_idle() {
    for (auto until = Clock::now() + std::chrono::seconds(5);
         base_utils::name_lookups_running() != 0 && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  struct Query {
    std::string packet;
    sockaddr_in peer;
    std::string name;
    std::uint16_t type;
    Clock::time_point due;
  };

  int held_names() const { return static_cast<int>(held_names_.size()); }

  // The question's name (lower case), type and the offset after it.
  static bool question(const std::string& packet, std::string& name, std::uint16_t& type, std::size_t& end) {
    std::size_t at = 12;
    name.clear();
    while (at < packet.size()) {
      const auto length = static_cast<unsigned char>(packet[at++]);
      if (length == 0) {
        if (at + 4 > packet.size()) return false;
        type = static_cast<std::uint16_t>((static_cast<unsigned char>(packet[at]) << 8) |
                                          static_cast<unsigned char>(packet[at + 1]));
        end = at + 4;
        return true;
      }
      if ((length & 0xC0) != 0 || at + length > packet.size()) return false;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < length; ++i) {
        char c = packet[at + i];
        name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      at += length;
    }
    return false;
  }

  void reply(const Query& q) {
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;
    if (!question(q.packet, name, type, end)) return;
    std::vector<std::string> records;
    const bool missing = name.starts_with("missing.");
    if (!missing) {
      std::vector<std::string> addresses =
          name.starts_with("two.") ? kTwo : std::vector<std::string>{"127.0.0.1", "::1"};
      for (const auto& address : addresses) {
        const bool v6 = address.find(':') != std::string::npos;
        if ((type == 1 && v6) || (type == 28 && !v6) || (type != 1 && type != 28)) continue;
        unsigned char raw[16];
        ::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), raw);
        std::string record{'\xC0', '\x0C', 0, static_cast<char>(type), 0, 1, 0, 0, 0, 60, 0,
                           static_cast<char>(v6 ? 16 : 4)};
        record.append(reinterpret_cast<const char*>(raw), v6 ? 16 : 4);
        records.push_back(std::move(record));
      }
    }
    std::string out = q.packet.substr(0, 2);
    const bool recursion = (static_cast<unsigned char>(q.packet[2]) & 0x01) != 0;
    out += static_cast<char>(0x84 | (recursion ? 0x01 : 0x00));  // QR, AA, RD as asked
    out += static_cast<char>(0x80 | (missing ? 3 : 0));         // RA, NXDOMAIN
    out += std::string{0, 1, 0, static_cast<char>(records.size()), 0, 0, 0, 0};
    out += q.packet.substr(12, end - 12);
    for (const auto& record : records) out += record;
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&q.peer), sizeof q.peer);
  }

  void run() {
    std::vector<Query> late;
    while (!stop_) {
      pollfd polled{fd_, POLLIN, 0};
      const int ready = ::poll(&polled, 1, 5);
      std::vector<Query> due;
      {
        std::lock_guard hold(mutex_);
        if (released_ && !held_.empty()) {
          // Paced, so that the resolver's socket has room for every answer.
          const auto now = Clock::now();
          for (std::size_t i = 0; i < held_.size(); ++i) {
            held_[i].due = now + std::chrono::milliseconds(i / 32);
            late.push_back(held_[i]);
          }
          held_.clear();
          held_names_.clear();
          changed_.notify_all();
        }
      }
      const auto now = Clock::now();
      for (auto it = late.begin(); it != late.end();) {
        if (it->due <= now) {
          due.push_back(*it);
          it = late.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto& q : due) reply(q);
      if (ready <= 0) continue;
      for (;;) {
        char buffer[1500];
        Query q{};
        socklen_t length = sizeof q.peer;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&q.peer), &length);
        if (got < 0) break;
        if (got < 12) continue;
        q.packet.assign(buffer, static_cast<std::size_t>(got));
        std::size_t end = 0;
        if (!question(q.packet, q.name, q.type, end)) continue;
        bool hold_it = false;
        {
          std::lock_guard hold(mutex_);
          if (q.type == 1) ++asked_[q.name];
          if (q.name.starts_with("held.") && !released_) {
            held_.push_back(q);
            held_names_.insert(q.name);
            most_ = std::max(most_, held_names());
            changed_.notify_all();
            hold_it = true;
          }
        }
        if (hold_it) continue;
        if (q.name.starts_with("slow.")) {
          q.due = Clock::now() + slow_for_;
          late.push_back(q);
          continue;
        }
        reply(q);
      }
    }
  }

  const std::chrono::milliseconds slow_for_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Query> held_;
  std::set<std::string> held_names_;
  int most_ = 0;
};

}  // namespace dodidod::testing
