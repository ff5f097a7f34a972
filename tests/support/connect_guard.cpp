// Preloaded into every test run so that no test reaches another machine: a
// connect (or an addressed send) to an IPv4 or IPv6 address outside loopback
// is refused without touching the network and recorded, one line per attempt,
// in the file named by DODIDOD_CONNECT_LOG ("tcp 8.8.8.8:53 pid 42"; standard
// error when it is unset). The test script fails the run when that file holds
// a TCP line. Unix sockets and other families pass through unchanged.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using connect_fn = int (*)(int, const sockaddr*, socklen_t);
using sendto_fn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using sendmsg_fn = ssize_t (*)(int, const msghdr*, int);

template <typename Fn>
Fn next_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  Fn function = nullptr;
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

bool is_guarded_family(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return false;
  return addr->sa_family == AF_INET || addr->sa_family == AF_INET6;
}

bool is_loopback(const sockaddr* addr, socklen_t length) {
  if (addr->sa_family == AF_INET) {
    sockaddr_in in;
    if (length < static_cast<socklen_t>(sizeof in)) return false;
    std::memcpy(&in, addr, sizeof in);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  sockaddr_in6 in6;
  if (length < static_cast<socklen_t>(sizeof in6)) return false;
  std::memcpy(&in6, addr, sizeof in6);
  if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
}

const char* kind_of(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return "other";
  if (type == SOCK_STREAM) return "tcp";
  if (type == SOCK_DGRAM) return "udp";
  return "other";
}

void record(int fd, const sockaddr* addr, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
  } else if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    port = ntohs(in6.sin6_port);
  }
  char line[160];
  const int size = std::snprintf(line, sizeof line, "%s %s%s%s:%u pid %ld\n", kind_of(fd),
                            addr->sa_family == AF_INET6 ? "[" : "", host, addr->sa_family == AF_INET6 ? "]" : "",
                            port, static_cast<long>(getpid()));
  if (size <= 0) return;
  const char* path = std::getenv("DODIDOD_CONNECT_LOG");
  const int out = path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  const int target = out >= 0 ? out : STDERR_FILENO;
  // One write per line, so lines from parallel processes never interleave.
  ssize_t ignored = write(target, line, std::min(static_cast<size_t>(size), sizeof line - 1));
  (void)ignored;
  if (out >= 0) close(out);
}

// Refuses a guarded destination: true when refused (errno set), false to pass on.
bool refuse(int fd, const sockaddr* addr, socklen_t length) {
  if (!is_guarded_family(addr, length) || is_loopback(addr, length)) return false;
  const bool is_tcp = std::strcmp(kind_of(fd), "tcp") == 0;
  record(fd, addr, length);
  errno = is_tcp ? ECONNREFUSED : ENETUNREACH;
  return true;
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr* addr, socklen_t length) {
  static const connect_fn real = next_symbol<connect_fn>("connect");
  if (refuse(fd, addr, length)) return -1;
  return real(fd, addr, length);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* addr, socklen_t length) {
  static const sendto_fn real = next_symbol<sendto_fn>("sendto");
  if (refuse(fd, addr, length)) return -1;
  return real(fd, data, size, flags, addr, length);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const sendmsg_fn real = next_symbol<sendmsg_fn>("sendmsg");
  if (message != nullptr && refuse(fd, static_cast<const sockaddr*>(message->msg_name), message->msg_namelen))
    return -1;
  return real(fd, message, flags);
}

}  // extern "C"
