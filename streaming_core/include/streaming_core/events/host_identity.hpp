#pragma once
// Host identity and value helpers shared by the document builders: the host
// name written when the caller gave none, the machine's outbound address, and
// one member of a JSON object read as text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core::events {

class DocumentEnvironment;

// An IPv4 destination whose route tells the local address; nothing is sent.
struct ProbeDestination {
  std::string address;  // dotted decimal
  std::uint16_t port = 80;
};

// Two public DNS resolvers, then two private-network gateways, port 80.
std::vector<ProbeDestination> default_probe_destinations();

// The local address of a UDP socket connected to the first destination that
// accepts the connect, without a port; nothing when every attempt fails.
std::optional<std::string> get_local_ip(std::span<const ProbeDestination> probes);
std::optional<std::string> get_local_ip();

// HOSTNAME when set, valid and not empty; else the system's host name when
// valid UTF-8 and not empty; else the local address; else the empty text.
// Logs which source answered.
std::string get_hostname(DocumentEnvironment& environment);
std::string get_hostname();

// The member `key` of an object as text: exact key first, else the first
// member in key order whose lower-cased key equals the lower-cased `key`.
// Strings as they stand, numbers as their JSON text; anything else is nothing.
std::optional<std::string> json_value_to_string(const nlohmann::json& value, std::string_view key);

// Full Unicode lower-casing (ICU root locale); invalid UTF-8 comes back as is.
std::string unicode_lowercase(std::string_view text);

}  // namespace dodidod::streaming_core::events
