/*
 * Gives document builders their clock, host name, local address, random bytes and environment
 * variables. The system version reads the real clock, the host and OpenSSL's generator. The
 * scripted version returns values set on it in advance and counts every read. A test can therefore
 * control the inputs and also check how often each one was asked for.
 */
#include "streaming_core/events/document_environment.hpp"

#include <unistd.h>

#include <chrono>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base_utils/env.hpp"

namespace dodidod::streaming_core::events {

std::int64_t SystemDocumentEnvironment::now_utc_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> SystemDocumentEnvironment::system_host_name() {
  char name[256] = {};
  // The buffer starts zeroed and one byte is withheld from gethostname, so the name stays
  // terminated even if it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> SystemDocumentEnvironment::local_ip() { return get_local_ip(probes_); }

std::expected<RandomBytes, std::string> SystemDocumentEnvironment::secure_random() {
  RandomBytes bytes{};
  // RAND_bytes signals success only by returning 1.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    const unsigned long code = ERR_get_error();
    char text[256] = "RAND_bytes failed";
    // When no OpenSSL error is queued, the fixed text is returned.
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return std::unexpected(std::string(text));
  }
  return bytes;
}

std::optional<std::string> SystemDocumentEnvironment::env(std::string_view name) {
  return base_utils::env_var(name);
}

std::int64_t ScriptedDocumentEnvironment::now_utc_ns() {
  ++clock_reads;
  // An empty script reads as 0. The last scripted value is never popped, so it repeats: {5, 9}
  // yields 5, 9, 9, and so on.
  if (clock_ns.empty()) return 0;
  const std::int64_t reading = clock_ns.front();
  if (clock_ns.size() > 1) clock_ns.pop_front();
  return reading;
}

std::optional<std::string> ScriptedDocumentEnvironment::system_host_name() {
  ++host_name_reads;
  return host_name;
}

std::optional<std::string> ScriptedDocumentEnvironment::local_ip() {
  ++local_ip_reads;
  return address;
}

std::expected<RandomBytes, std::string> ScriptedDocumentEnvironment::secure_random() {
  ++random_reads;
  return random;
}

std::optional<std::string> ScriptedDocumentEnvironment::env(std::string_view name) {
  // Every requested name is recorded, whether or not it is found.
  env_reads.emplace_back(name);
  if (auto it = variables.find(name); it != variables.end()) return it->second;
  return std::nullopt;
}

}  // namespace dodidod::streaming_core::events
