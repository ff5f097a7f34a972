#pragma once
// 127.0.0.2 on a server's port (the server on 127.0.0.1), for a name whose
// first address is this one: silent (a listener whose backlog is full, so the
// kernel drops every further handshake and a connect neither completes nor
// fails), or refusing (nothing listens). Port 0: a free one, for a silent
// server of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace dodidod::testing {

class SecondAddress {
 public:
  SecondAddress(int port, bool silent) : port_(port) {
    if (!silent) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // Room for one handshake, which the filler takes.
    EXPECT_EQ(::listen(listener_, 0), 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~SecondAddress() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  SecondAddress(const SecondAddress&) = delete;
  SecondAddress& operator=(const SecondAddress&) = delete;

  int port() const { return port_; }

 private:
  int port_ = 0;
  int listener_ = -1;
  int filler_ = -1;
};

}  // namespace dodidod::testing
