#pragma once
// Peers on 127.0.0.1 for the HTTP client's tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/task.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend::test_peers {

// A listening socket on a free port of 127.0.0.1, and the URL of an upload
// to it.
inline int listen_on_loopback(int flags, int backlog, std::string& url) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/storage/o.bin";
  return fd;
}

// A peer on 127.0.0.1 that answers every request with an empty JSON object
// at once and keeps the connection open; it counts the connections open and
// keeps the heads of the requests it answered.
class AnsweringPeer {
 public:
  AnsweringPeer() : listener_(listen_on_loopback(SOCK_NONBLOCK, 4096, url_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AnsweringPeer() {
    stop_ = true;
    thread_.join();
    for (auto& c : connections_) ::close(c.fd);
    ::close(listener_);
  }
  const std::string& url() const { return url_; }
  std::size_t open() const { return open_.load(); }
  std::vector<std::string> heads() const {
    std::lock_guard hold(heads_mutex_);
    return heads_;
  }

 private:
  struct Connection {
    int fd;
    std::string read;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> polled{{listener_, POLLIN, 0}};
      for (auto& c : connections_) polled.push_back({c.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = polled.size() - 1; i >= 1; --i) {
        if (polled[i].revents == 0) continue;
        Connection& c = connections_[i - 1];
        char buffer[4096];
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          ::close(c.fd);
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i - 1));
          --open_;
          continue;
        }
        c.read.append(buffer, static_cast<std::size_t>(got));
        // Every request carries a body of one byte after its head.
        const std::size_t head = c.read.find("\r\n\r\n");
        if (head == std::string::npos || c.read.size() < head + 5) continue;
        {
          std::lock_guard hold(heads_mutex_);
          heads_.push_back(c.read.substr(0, head));
        }
        c.read.erase(0, head + 5);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        EXPECT_EQ(::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
      }
      if (polled[0].revents != 0) {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          connections_.push_back({fd, {}});
          ++open_;
        }
      }
    }
  }

  std::string url_;  // before the descriptor, whose making sets it
  int listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0};
  std::vector<Connection> connections_;
  mutable std::mutex heads_mutex_;
  std::vector<std::string> heads_;
};

// Runs a task's steps where they are scheduled: after a wait, on the I/O
// loop's thread.
class InlineExecutor final : public base_utils::Executor {
 public:
  void schedule(std::function<void()> step) override { step(); }
};

using SendOutcome = std::optional<std::expected<HttpReply, HttpError>>;

// Starts every request from the calling thread, each set up before the next
// starts, and waits until all ended or `limit` passed: the outcomes in the
// requests' order, none for a request that had not ended.
inline std::vector<SendOutcome> send_all(const HttpClient& client, std::vector<HttpRequest> requests,
                                         std::chrono::seconds limit) {
  struct Ends {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SendOutcome> outcomes;
    std::size_t ended = 0;
  };
  auto ends = std::make_shared<Ends>();
  ends->outcomes.resize(requests.size());
  auto executor = std::make_shared<InlineExecutor>();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    base_utils::start_detached<std::expected<HttpReply, HttpError>>(
        client.send_async(std::move(requests[i])), {executor, std::make_shared<base_utils::TaskCancel>()},
        [ends, i](SendOutcome sent, std::exception_ptr) {
          std::lock_guard hold(ends->mutex);
          ends->outcomes[i] = std::move(sent);
          ++ends->ended;
          ends->changed.notify_all();
        });
  }
  std::unique_lock hold(ends->mutex);
  ends->changed.wait_for(hold, limit, [&] { return ends->ended == ends->outcomes.size(); });
  return ends->outcomes;
}

}  // namespace dodidod::streaming_core::backend::test_peers
