/*
 * Finds this host's name and local address for event records, and provides case-folding and
 * member-lookup helpers. get_local_ip points a UDP socket at each probe destination in turn and
 * reads back the source address the kernel chose. get_hostname tries the HOSTNAME variable, then
 * the system host name, then the local address, all through a DocumentEnvironment. The overloads
 * without arguments use the system environment and the default probes. unicode_lowercase lowers
 * ASCII directly and valid UTF-8 through ICU, and json_value_to_string uses it for a
 * case-insensitive member lookup.
 */
#include "streaming_core/events/host_identity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base_utils/ascii.hpp"
#include "base_utils/env.hpp"
#include "base_utils/file_descriptor.hpp"
#include "base_utils/log.hpp"
#include "builder_support.hpp"
#include "streaming_core/events/document_environment.hpp"

DODIDOD_LOG_MODULE("streaming_core::event_post")

namespace dodidod::streaming_core::events {

namespace {

constexpr std::string_view kTarget = "dodidod::tazel_apis";

// Returns the address this host would send from toward the destination. It gives nullopt when the
// destination is not dotted IPv4, when socket, bind, connect or getsockname fails, or when the
// local address has any other family.
std::optional<std::string> probe(const ProbeDestination& destination) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(destination.port);
  if (::inet_pton(AF_INET, destination.address.c_str(), &peer.sin_addr) != 1) return std::nullopt;

  // SOCK_CLOEXEC keeps the descriptor from passing into processes started with exec.
  base_utils::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Any address and port 0 let the kernel choose both; the later connect settles which source
  // address the route uses.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // For UDP a connect only fixes the peer and the route; no packet leaves.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return std::nullopt;

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  // INET6_ADDRSTRLEN holds the text of either family, so one buffer serves both branches.
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, text, sizeof text))
      return std::nullopt;
  } else if (local.ss_family == AF_INET6) {
    if (!::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, text, sizeof text))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::vector<ProbeDestination> default_probe_destinations() {
  // Tried in this order, and the first one with a route supplies the address.
  return {{"8.8.8.8", 80}, {"1.1.1.1", 80}, {"192.168.1.1", 80}, {"10.0.0.1", 80}};
}

// An empty span, or one where every probe fails, gives nullopt.
std::optional<std::string> get_local_ip(std::span<const ProbeDestination> probes) {
  for (const auto& destination : probes)
    if (auto address = probe(destination)) return address;
  return std::nullopt;
}

std::optional<std::string> get_local_ip() {
  const auto probes = default_probe_destinations();
  return get_local_ip(probes);
}

std::string get_hostname(DocumentEnvironment& environment) {
  // An empty HOSTNAME counts as unset and falls through to the system name.
  if (auto name = environment.env("HOSTNAME"); name && !name->empty()) {
    DLOG_DEBUG(kTarget, "get_hostname: HOSTNAME env var returned: {}", *name);
    return *name;
  }
  // A system name that is not valid UTF-8 is passed over in favour of the IP address.
  if (auto name = environment.system_host_name();
      name && !name->empty() && base_utils::is_valid_utf8(*name)) {
    DLOG_DEBUG(kTarget, "get_hostname: system hostname returned: {}", *name);
    return *name;
  }
  if (auto address = environment.local_ip()) {
    DLOG_DEBUG(kTarget, "get_hostname: Empty hostname returning IP address: {}", *address);
    return *address;
  }
  DLOG_DEBUG(kTarget, "get_hostname: Could not get hostname or IP address");
  // All three sources failed, so the result is an empty string.
  return {};
}

std::string get_hostname() {
  SystemDocumentEnvironment environment;
  return get_hostname(environment);
}

std::string unicode_lowercase(std::string_view text) {
  if (is_ascii(text)) return base_utils::ascii_lower(text);
  // ICU takes int32 lengths, so longer text is returned unchanged, and so is invalid UTF-8. The
  // result is therefore not always lower-case.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) || !base_utils::is_valid_utf8(text)) return std::string(text);
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale applies no language-specific rules, such as the Turkish dotted i.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// An exact key match is tried first; otherwise the first member whose lowered name matches wins.
// Key "Content-Length" finds "content-length": 42 and returns "42", the number's JSON text.
// Strings come back as stored; other value types give nullopt.
std::optional<std::string> json_value_to_string(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end()) {
    const std::string wanted = unicode_lowercase(key);
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (unicode_lowercase(it.key()) == wanted) {
        found = it;
        break;
      }
    }
  }
  if (found == value.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number()) return found->dump();
  return std::nullopt;
}

}  // namespace dodidod::streaming_core::events
