#pragma once
// The request routine every JSON exchange with the back end goes through:
// URL, authentication, gzip of large bodies, a bounded number of attempts
// with growing delays (only timeouts and connection failures are retried),
// status handling, the NaN repair and the reply's parsing. The transfers and
// the delays between them wait on the I/O loop; the blocking forms wait for
// the task on the calling thread, never with a lock held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_utils/task.hpp"
#include "streaming_core/backend/api_error.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {

// The most reply body bytes each kind of request reads; a longer reply ends
// the request with a RequestError, never retried. Each is far above the
// largest reply of its kind:
//  - the deployment configuration: a settings document of a few kilobytes;
inline constexpr std::size_t kConfigReplyLimit = std::size_t{16} << 20;
//  - a graph query: 1,000,000 nmers each listing four 36-character edge ids
//    (about 200 bytes an entry, written with spaces) and a million edges with
//    their authorisation (about 80 bytes each) come to about 280 MB;
inline constexpr std::size_t kGraphReplyLimit = std::size_t{512} << 20;
//  - queue posts, storage uploads and API-map documents: a status and an id.
inline constexpr std::size_t kSmallReplyLimit = kDefaultReplyLimit;

// The longest preview of a reply that a log line or an error text shows.
inline constexpr std::size_t kPreviewBytes = 1000;

// How texts show a 200 reply: its first characters masked (Masked), or,
// for a reply that carries the deployment's credentials, only when it is a
// JSON object, whose members are masked by their names; any other reply
// (TOML, XML, a document cut short) shows as its length alone, beside where
// parsing failed (ObjectOnly).
enum class ReplyPreview { Masked, ObjectOnly };

// The same as tasks; `body` belongs to the caller, who awaits the task at once.
base_utils::Task<std::expected<nlohmann::json, ApiError>> send_json_request_async(
    std::string endpoint, const nlohmann::json& body, std::size_t reply_limit = kSmallReplyLimit);
base_utils::Task<std::expected<nlohmann::json, ApiError>> get_json_request_async(
    std::string endpoint, std::size_t reply_limit = kConfigReplyLimit, ReplyPreview preview = ReplyPreview::Masked);

// POST of `body` as JSON to an absolute URL or a path after the base URL.
std::expected<nlohmann::json, ApiError> send_json_request(std::string_view endpoint, const nlohmann::json& body,
                                                          std::size_t reply_limit = kSmallReplyLimit);
// GET of an absolute URL or a path after the base URL.
std::expected<nlohmann::json, ApiError> get_json_request(std::string_view endpoint,
                                                         std::size_t reply_limit = kConfigReplyLimit,
                                                         ReplyPreview preview = ReplyPreview::Masked);

// Authorization: Bearer {key}; none in internal deployments; MissingApiKey
// when unconfigured.
std::expected<HeaderList, ApiError> auth_headers();
// False when TAZEL_DISABLE_GZIP is set, else length > gzip_threshold.
bool should_gzip(std::uint64_t length);
// One gzip member: header 1F 8B 08 00 00000000 00 FF, deflate level 6.
std::expected<std::string, ApiError> gzip_body(std::string_view data);
std::string_view gzip_header_value();

// Helpers shared by the uploads and the lookups.

// Just past the closing quote of the JSON string literal that opens at
// `open`, or the end of the text when it is cut off.
std::size_t json_literal_end(std::string_view text, std::size_t open);
// The whole text up to `limit` bytes, else its first bytes cut back to a
// character boundary and "... (truncated from {} bytes)"; `full_size`, when
// given, is the size of the whole of which `text` is a prefix.
std::string preview_text(std::string_view text, std::size_t limit = kPreviewBytes,
                         std::optional<std::size_t> full_size = std::nullopt);
// A reply body as logs and error texts may show it: without what it echoes
// of the request it answers (`request`: its URL, header values and body),
// masked as the debug dumps are (events::mask_secret_text), then shortened.
std::string loggable_body(std::string_view text, std::span<const std::string_view> request = {});
std::string loggable_json(const nlohmann::json& value, std::span<const std::string_view> request = {});
// ": NaN," and ": NaN}" outside string literals become ": null," / ": null}".
std::string repair_nan(std::string_view text);
// Parses one JSON document, refusing nesting deeper than 512 levels.
std::expected<nlohmann::json, LibraryError> parse_json_document(std::string_view text);
// A failed reply's body as error texts show it (masked, shortened), or
// "Unknown error" when it could not be read.
std::string server_error_text(HttpReply& reply, std::span<const std::string_view> request = {});
// The texts of a request a reply may echo, its URL and header values, kept
// in one block while the request is out (the request itself goes to the
// transfer).
class SentTexts {
 public:
  SentTexts() = default;
  explicit SentTexts(const HttpRequest& request);
  // The URL, `body`, then the header values.
  std::vector<std::string_view> with_body(std::string_view body) const;

 private:
  // Each text as its length (four bytes) and its bytes.
  std::string block_;
};
// Warns that compression may be at fault when the server's text says so.
void hint_at_encoding(std::string_view server_text);
// A reply body as text: UTF-8, invalid sequences replaced.
std::string reply_text(std::string bytes);
// `text` without its trailing "/" characters.
std::string_view without_trailing_slashes(std::string_view text);
// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string compact_json(const nlohmann::json& value);

// The wait before a retry: nanoseconds rounded to nearest; a negative, NaN or
// infinite delay is none, a huge finite one the longest representable.
std::chrono::nanoseconds backoff_delay(double seconds);

}  // namespace dodidod::streaming_core::backend
