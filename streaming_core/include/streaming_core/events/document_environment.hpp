#pragma once
// The outside sources the document builders read: the UTC clock, the system's
// host name, the local address, secure random bytes and the process
// environment. Builders take them through this interface so that documents can
// be built byte for byte in tests, without a clock, a network or a host name.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streaming_core/events/host_identity.hpp"

namespace dodidod::streaming_core::events {

using RandomBytes = std::array<std::uint8_t, 16>;

class DocumentEnvironment {
 public:
  virtual ~DocumentEnvironment() = default;

  // Nanoseconds since 1970-01-01T00:00:00 UTC.
  virtual std::int64_t now_utc_ns() = 0;
  // The operating system's host name as the system call gives it (any bytes),
  // or nothing when the call fails.
  virtual std::optional<std::string> system_host_name() = 0;
  // The address the system would use for outbound traffic, or nothing.
  virtual std::optional<std::string> local_ip() = 0;
  // 16 bytes from a secure random source, or the source's error text.
  virtual std::expected<RandomBytes, std::string> secure_random() = 0;
  // An environment variable that is set and valid UTF-8 (empty included).
  virtual std::optional<std::string> env(std::string_view name) = 0;
};

// The process's own sources: the system clock, gethostname, `get_local_ip`
// over the given probes, OpenSSL's RAND_bytes and the real environment.
class SystemDocumentEnvironment final : public DocumentEnvironment {
 public:
  SystemDocumentEnvironment() : probes_(default_probe_destinations()) {}
  explicit SystemDocumentEnvironment(std::vector<ProbeDestination> probes) : probes_(std::move(probes)) {}

  std::int64_t now_utc_ns() override;
  std::optional<std::string> system_host_name() override;
  std::optional<std::string> local_ip() override;
  std::expected<RandomBytes, std::string> secure_random() override;
  std::optional<std::string> env(std::string_view name) override;

 private:
  std::vector<ProbeDestination> probes_;
};

// Sources fixed by a test. Clock readings are handed out in order (the last
// one repeats once the list runs out); every source counts how often it was
// asked, so tests can check when and how often a builder reads it.
class ScriptedDocumentEnvironment final : public DocumentEnvironment {
 public:
  std::deque<std::int64_t> clock_ns{0};
  std::optional<std::string> host_name;
  std::optional<std::string> address;
  std::expected<RandomBytes, std::string> random = RandomBytes{};
  std::map<std::string, std::string, std::less<>> variables;

  int clock_reads = 0;
  int host_name_reads = 0;
  int local_ip_reads = 0;
  int random_reads = 0;
  std::vector<std::string> env_reads;

  std::int64_t now_utc_ns() override;
  std::optional<std::string> system_host_name() override;
  std::optional<std::string> local_ip() override;
  std::expected<RandomBytes, std::string> secure_random() override;
  std::optional<std::string> env(std::string_view name) override;
};

}  // namespace dodidod::streaming_core::events
