/*
 * Sends JSON requests to the back end and builds the texts that logs and errors show of their
 * replies. execute_json_request drives each call: it resolves the URL against the base URL, adds
 * auth headers, gzips a large body, and sends through the current HTTP client. It retries only
 * retryable transport failures, with a growing backoff, then judges the reply by status, length,
 * readability and parse. The blocking wrappers run these tasks with run_blocking, stopping when
 * cancel_requested says so. Reply previews are masked twice, once for credentials and once for
 * what the reply echoes of the request. SentTexts records the URL and header values for that echo
 * check.
 */
#include "streaming_core/backend/request.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/task.hpp"
#include "base_utils/url_secrets.hpp"
#include "base_utils/utf8.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/events/json_text.hpp"

DODIDOD_LOG_MODULE("streaming_core::tazel_apis")

namespace dodidod::streaming_core::backend {
namespace {

// parse_json_document refuses nesting deeper than this by a text scan, before the parser sees the
// text.
constexpr std::size_t kMaxReplyDepth = 512;
// Enough of a reply to mask before its first 500 characters are shown: a
// secret value cut off at its end is masked to the end all the same.
constexpr std::size_t kMaskedPrefix = 64 * 1024;

// A reply as a text shows it: masked as the dumps are, values of credential
// keywords included (a deployment document's DSN is not known before it is
// read), and without what it echoes of the request. Both read the reply as
// it came, and what either hides is hidden (each run as one "****"): an
// echo cut first could break the quotes of a JSON member whose value is then
// read as no member's.
std::string shown_reply(std::string_view text, std::span<const std::string_view> request) {
  std::string masked = events::mask_secret_text(text);
  if (request.empty()) return masked;
  // Each transformation's hidden ranges are taken as offsets into the original text, so both masks
  // can be merged over one text.
  auto spans = base_utils::hidden_spans(text, masked);
  for (const auto& span : base_utils::hidden_spans(text, base_utils::without_echo(text, request)))
    spans.push_back(span);
  // Sorted spans that overlap or touch merge into one masked run: (2,5), (4,9) and (12,14) give
  // text[0,2), mask, text[9,12), mask, then text from 14 on.
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t copied = 0;
  for (std::size_t k = 0; k < spans.size();) {
    const std::size_t begin = spans[k].first;
    std::size_t end = spans[k].second;
    for (++k; k < spans.size() && spans[k].first <= end; ++k) end = std::max(end, spans[k].second);
    out.append(text.substr(copied, begin - copied));
    out.append(base_utils::kMaskedUrlPart);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

bool depth_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    // Brackets inside string literals are skipped, so a string value like "[[[" adds no depth.
    if (c == '"') {
      i = json_literal_end(text, i);
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return false;
}

// True once the running task's caller gave up on it.
bool task_cancelled() {
  const base_utils::TaskContext* context = base_utils::current_task_context();
  // Outside any task there is no context, and this gives false.
  return context != nullptr && context->cancel->cancelled();
}

std::string host_text() {
  auto base = get_base_url();
  return base ? *base : std::string("unknown host");
}

// A reply that is not shown: its length alone.
std::string withheld_reply(std::string_view text) {
  return fmt::format("{} bytes, not shown (the configuration reply carries credentials)", text.size());
}

// `body` belongs to the caller, who awaits the request at once.
base_utils::Task<std::expected<nlohmann::json, ApiError>> execute_json_request(std::string method,
                                                                               std::string endpoint,
                                                                               const nlohmann::json* body,
                                                                               std::size_t reply_limit,
                                                                               ReplyPreview preview) {
  // Settings and client are read once per call, so every retry uses the same ones.
  const RetrySettings retry = retry_settings();
  const std::shared_ptr<HttpClient> client = current_http_client();

  std::string url;
  if (has_http_scheme(endpoint)) {
    url = endpoint;
  } else {
    auto base = get_base_url();
    // Without a base URL, a relative endpoint fails before anything is sent.
    if (!base) co_return std::unexpected(base.error());
    // Only a path is joined; anything else stays as given and is refused as
    // a URL without scheme before it could go out as plain HTTP.
    url = endpoint.starts_with('/') ? *base + std::string(endpoint) : std::string(endpoint);
  }
  // Texts show the endpoint and URL with their credentials masked; the
  // request goes out with them as given. A back end may quote the request in
  // its reply: the URL's own secrets are known for as long as the call runs.
  const std::string shown_endpoint = base_utils::mask_path_secrets(endpoint);
  const std::string shown_url = base_utils::mask_path_secrets(url);
  const base_utils::KnownSecrets url_secrets(base_utils::hidden_pieces(url, base_utils::mask_url_secrets(url)));
  DLOG_DEBUG(kApiLogTarget, "Constructed URL: {}", shown_url);

  auto auth = auth_headers();
  // Missing or invalid credentials end the call before the first attempt.
  if (!auth) co_return std::unexpected(auth.error());
  DLOG_DEBUG(kApiLogTarget, "Created auth headers, count: {}", auth->size());

  // The body is serialised once; each attempt copies it because the request, body included, is
  // moved into send_async.
  const std::string body_text = body != nullptr ? compact_json(*body) : std::string();
  // Seconds to wait after a failed attempt, multiplied by backoff_factor each time: with 0.5 and
  // factor 2, the waits are 0.5, 1, 2 seconds.
  double backoff = retry.initial_backoff;
  std::uint64_t attempt = 0;
  for (;;) {
    ++attempt;
    DLOG_DEBUG(kApiLogTarget, "Starting attempt {} for {}", attempt, shown_url);
    // A fresh request each attempt, since the previous one was moved away.
    HttpRequest request{method, url, *auth, std::nullopt, reply_limit};
    DLOG_DEBUG(kApiLogTarget, "Cloned auth headers for attempt {}, header count: {}", attempt,
               request.headers.size());
    if (body != nullptr) {
      std::string text = body_text;
      if (should_gzip(text.size())) {
        auto compressed = gzip_body(text);
        if (compressed) {
          request.headers.emplace_back("Content-Encoding", std::string(gzip_header_value()));
          request.headers.emplace_back("Content-Type", "application/json");
          DLOG_DEBUG(kApiLogTarget, "Compressed JSON from {} to {} bytes for {}", text.size(), compressed->size(),
                     shown_endpoint);
          request.body = std::move(*compressed);
        } else {
          DLOG_WARN(kApiLogTarget, "Gzip compression failed for {}: {}. Falling back to uncompressed data.",
                    shown_endpoint, compressed.error().display());
          request.headers.emplace_back("Content-Type", "application/json");
          request.body = std::move(text);
        }
      } else {
        request.headers.emplace_back("Content-Type", "application/json");
        DLOG_DEBUG(kApiLogTarget, "Sending uncompressed JSON ({} bytes, below {} byte threshold) for {}",
                   text.size(), gzip_threshold(), shown_endpoint);
        request.body = std::move(text);
      }
    }

    // What the echo check compares a reply with, kept apart: the request
    // itself is handed over whole.
    const SentTexts sent_texts(request);
    auto sent = co_await client->send_async(std::move(request));
    if (!sent) {
      const HttpError& failure = sent.error();
      // A caller that gave up says so itself, once; its request did not fail.
      if (!task_cancelled())
        DLOG_ERROR(kApiLogTarget, "Request attempt {} failed for {}: {}", attempt, shown_endpoint,
                   failure.error.display);
      // A failure that is not retryable, or a cancelled task, ends the call at once; attempt - 1
      // passes the number of attempts before this one.
      if (!failure.retryable() || task_cancelled()) {
        record_api_request(false, attempt - 1);
        co_return std::unexpected(ApiError::request_error(failure.error));
      }
      // With max_retries 3, the third failed attempt returns service_unavailable; a value of 0 or
      // 1 stops after the first.
      if (attempt >= retry.max_retries) {
        record_api_request(false, attempt - 1);
        co_return std::unexpected(ApiError::service_unavailable(attempt, host_text()));
      }
      if (attempt % 5 == 0)
        DLOG_WARN(kApiLogTarget, "Tazel host {} is not responding after {} attempts. Continuing to retry...",
                  host_text(), attempt);
      // The delay is a timer on the I/O loop: no thread waits it out.
      if (!co_await base_utils::sleep_until(std::chrono::steady_clock::now() + backoff_delay(backoff))) {
        record_api_request(false, attempt - 1);
        co_return std::unexpected(ApiError::request_error(
            LibraryError{"request cancelled", "HttpError { code: None, message: \"request cancelled\" }"}));
      }
      backoff *= retry.backoff_factor;
      continue;
    }

    HttpReply& reply = *sent;
    // The echo list runs URL, body, then header values.
    const std::vector<std::string_view> echoed = sent_texts.with_body(body_text);
    DLOG_DEBUG(kApiLogTarget, "Received response for {} with status: {}", shown_endpoint, status_text(reply.status));
    // 401 is tested before length and other statuses and is never retried: an invalid key would
    // fail the same way again.
    if (reply.status == 401) {
      record_api_request(false, attempt - 1);
      co_return std::unexpected(ApiError::invalid_api_key());
    }
    if (reply.too_long) {
      // Whatever its status: a reply past the limit is not read on, and
      // sending the request again would only fetch it again.
      DLOG_ERROR(kApiLogTarget, "Failed to read response text from {}: {}", shown_endpoint, reply.body.error().display);
      record_api_request(false, attempt - 1);
      co_return std::unexpected(ApiError::request_error(reply.body.error()));
    }
    // Any other status than 200 is a server error, carrying the reply text masked for credentials
    // and echoes; hint_at_encoding may add a warning.
    if (reply.status != 200) {
      std::string message = server_error_text(reply, echoed);
      DLOG_ERROR(kApiLogTarget, "Server error for {} (status {}): {}", shown_endpoint, status_text(reply.status), message);
      hint_at_encoding(message);
      record_api_request(false, attempt - 1);
      co_return std::unexpected(ApiError::server_error(reply.status, std::move(message)));
    }
    if (!reply.body) {
      DLOG_ERROR(kApiLogTarget, "Failed to read response text from {}: {}", shown_endpoint, reply.body.error().display);
      record_api_request(false, attempt - 1);
      co_return std::unexpected(ApiError::request_error(reply.body.error()));
    }

    // Invalid UTF-8 is replaced lossily, so logs and the parser always get valid text.
    std::string text = reply_text(std::move(*reply.body));
    const bool has_nan = text.find("NaN") != std::string::npos;
    // A reply shown only as an object is read before its debug line.
    std::optional<std::expected<nlohmann::json, LibraryError>> parsed;
    // An ObjectOnly reply is parsed before its debug line, so that line knows whether it may show
    // the reply.
    if (preview == ReplyPreview::ObjectOnly) parsed = parse_json_document(has_nan ? repair_nan(text) : text);
    // True only for an ObjectOnly reply that failed to parse or is not an object; such a reply
    // shows as its length alone.
    const bool withheld = parsed && !(*parsed && (*parsed)->is_object());
    if (base_utils::log::enabled(base_utils::log::Level::Debug, kApiLogTarget)) {
      DLOG_DEBUG(kApiLogTarget, "Response body from {} (first 500 chars): {}", shown_endpoint,
                 withheld ? withheld_reply(text)
                          : base_utils::utf8_first_chars(
                                shown_reply(std::string_view(text).substr(0, kMaskedPrefix), echoed), 500));
    }
    if (has_nan) {
      DLOG_DEBUG(kApiLogTarget, "Response contains NaN, replacing with null for JSON compatibility");
      text = repair_nan(text);
    }
    // An ObjectOnly reply was already parsed, with the NaN repair, and is not parsed again.
    if (!parsed) parsed = parse_json_document(text);
    if (*parsed) {
      record_api_request(true, attempt - 1);
      co_return std::move(**parsed);
    }
    // A reply that does not parse is not retried; its preview follows the same withholding rule as
    // the debug line.
    std::string preview_shown = withheld ? withheld_reply(text) : loggable_body(text, echoed);
    const LibraryError& failure = parsed->error();
    DLOG_ERROR(kApiLogTarget, "Failed to parse response from {} as expected type: {}", shown_endpoint,
               failure.display);
    DLOG_ERROR(kApiLogTarget, "Response body: {}", preview_shown);
    std::string message = fmt::format("Failed to parse response from {}: {}. Response: {}", shown_endpoint,
                                      failure.display, preview_shown);
    co_return std::unexpected(ApiError::serialization_error(
        LibraryError{message, "Error(" + base_utils::debug_str(message) + ")"}));
  }
}

}  // namespace

base_utils::Task<std::expected<nlohmann::json, ApiError>> send_json_request_async(std::string endpoint,
                                                                                  const nlohmann::json& body,
                                                                                  std::size_t reply_limit) {
  DLOG_DEBUG(kApiLogTarget, ">>>> BEGIN POST JSON to {}", base_utils::mask_path_secrets(endpoint));
  // The reference to body is held across the await, so the JSON must outlive the task.
  co_return co_await execute_json_request("POST", std::move(endpoint), &body, reply_limit, ReplyPreview::Masked);
}

// Unlike POST, which always uses Masked, the caller chooses how a GET reply may be shown.
base_utils::Task<std::expected<nlohmann::json, ApiError>> get_json_request_async(std::string endpoint,
                                                                                 std::size_t reply_limit,
                                                                                 ReplyPreview preview) {
  DLOG_DEBUG(kApiLogTarget, ">>>> BEGIN GET JSON from {}", base_utils::mask_path_secrets(endpoint));
  co_return co_await execute_json_request("GET", std::move(endpoint), nullptr, reply_limit, preview);
}

std::expected<nlohmann::json, ApiError> send_json_request(std::string_view endpoint, const nlohmann::json& body,
                                                          std::size_t reply_limit) {
  // Runs the task to its end on this thread, giving up when cancel_requested becomes true.
  return base_utils::run_blocking(send_json_request_async(std::string(endpoint), body, reply_limit), cancel_requested);
}

std::expected<nlohmann::json, ApiError> get_json_request(std::string_view endpoint, std::size_t reply_limit,
                                                         ReplyPreview preview) {
  return base_utils::run_blocking(get_json_request_async(std::string(endpoint), reply_limit, preview),
                                  cancel_requested);
}

std::expected<HeaderList, ApiError> auth_headers() {
  AuthSnapshot snapshot = auth_snapshot();
  if (!snapshot.api_key) {
    // Internal deployment: requests carry no Authorization header, and the empty list is not an
    // error.
    if (snapshot.endpoints_stored) {
      DLOG_DEBUG(kApiLogTarget, "Internal Deployment Mode - no authentication headers");
      return HeaderList{};
    }
    return std::unexpected(ApiError::missing_api_key());
  }
  const std::string& key = *snapshot.api_key;
  DLOG_DEBUG(kApiLogTarget, "External Deployment Mode - API key present, length: {} chars", key.size());
  std::string value = "Bearer " + key;
  // Only a preview of the key is logged, never the header value.
  DLOG_DEBUG(kApiLogTarget, "Authorization header created: Bearer {}...", api_key_preview(key));
  // A key holding characters a header cannot carry is refused here instead of failing in the HTTP
  // client.
  if (!is_valid_header_value(value)) {
    DLOG_ERROR(kApiLogTarget, "Failed to create authorization header value: {}", "failed to parse header value");
    return std::unexpected(ApiError::other("Invalid authorization header value"));
  }
  HeaderList headers;
  headers.emplace_back("Authorization", std::move(value));
  DLOG_DEBUG(kApiLogTarget, "Successfully created auth headers");
  return headers;
}

bool should_gzip(std::uint64_t length) {
  // While TAZEL_DISABLE_GZIP is set, nothing is compressed.
  if (base_utils::env_var("TAZEL_DISABLE_GZIP")) return false;
  // Strictly greater: with a threshold of 1024, a 1024-byte body goes plain and a 1025-byte one is
  // gzipped.
  return length > gzip_threshold();
}

std::string_view gzip_header_value() { return "gzip"; }

std::expected<std::string, ApiError> gzip_body(std::string_view data) {
  z_stream stream{};
  // windowBits 15 + 16: a gzip wrapper; level 6 leaves the extra-flags byte 0.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(ApiError::other("Failed to write data to gzip encoder: out of memory"));
  gz_header header{};
  header.os = 0xFF;  // unknown, no name, comment, extra field or mtime
  deflateSetHeader(&stream, &header);

  std::string out;
  // Starts at zlib's bound plus 32 spare bytes, so one buffer usually holds the whole output.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
  const char* next = data.data();
  std::size_t left = data.size();
  int rc = Z_OK;
  do {
    // avail_in is a uInt, so larger input is handed over in pieces of at most its maximum.
    if (stream.avail_in == 0 && left > 0) {
      std::size_t chunk = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
      stream.avail_in = static_cast<uInt>(chunk);
      next += chunk;
      left -= chunk;
    }
    // A full buffer is doubled, and output continues after the bytes already written.
    if (stream.avail_out == 0) {
      std::size_t used = out.size();
      out.resize(used * 2);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, std::numeric_limits<uInt>::max()));
    }
    // Z_FINISH is asked for only once all input has been handed to zlib; Z_BUF_ERROR means no
    // progress for lack of space, and the loop then grows the buffer.
    rc = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  std::size_t produced = stream.total_out;
  // The stream is released on success and on error alike.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END)
    return std::unexpected(ApiError::other(fmt::format("Failed to finish gzip compression: {}", zError(rc))));
  // Trims the buffer to the bytes zlib actually wrote.
  out.resize(produced);
  return out;
}

std::string reply_text(std::string bytes) {
  if (base_utils::is_valid_utf8(bytes)) return bytes;
  return base_utils::utf8_lossy(bytes);
}

std::string server_error_text(HttpReply& reply, std::span<const std::string_view> request) {
  // Moves the body out of the reply; an unread body gives "Unknown error".
  return reply.body ? loggable_body(reply_text(std::move(*reply.body)), request) : std::string("Unknown error");
}

SentTexts::SentTexts(const HttpRequest& request) {
  // Each record is a 4-byte length plus its bytes, so the block is reserved once at its final
  // size.
  std::size_t size = 4 + request.url.size();
  for (const auto& [name, value] : request.headers) size += 4 + value.size();
  block_.reserve(size);
  const auto add = [&](std::string_view text) {
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
    // The length is copied in native byte order, and a text longer than UINT32_MAX is cut to that
    // length.
    block_.append(reinterpret_cast<const char*>(&length), 4).append(text.substr(0, length));
  };
  add(request.url);
  // Only header values are kept, since names are not secret.
  for (const auto& [name, value] : request.headers) add(value);
}

std::vector<std::string_view> SentTexts::with_body(std::string_view body) const {
  std::vector<std::string_view> texts;
  const std::string_view block = block_;
  for (std::size_t at = 0; at < block.size();) {
    std::uint32_t length = 0;
    // memcpy because a length in the block may sit at any alignment.
    std::memcpy(&length, block.data() + at, 4);
    texts.push_back(block.substr(at + 4, length));
    // The body goes right after the URL, the first record.
    if (texts.size() == 1) texts.push_back(body);
    at += 4 + length;
  }
  // With no records, an empty URL still holds first place, so the body is always second.
  if (texts.empty()) texts = {std::string_view(), body};
  return texts;
}

void hint_at_encoding(std::string_view server_text) {
  if (server_text.find("JSON serializable") != std::string_view::npos ||
      server_text.find("encoding") != std::string_view::npos)
    DLOG_WARN(kApiLogTarget,
              "Server error might be related to content encoding. Consider disabling compression for this endpoint.");
}

// Strips every trailing slash: "a//" gives "a" and "/" gives "".
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// open is the index of the opening quote; the result is one past the closing quote, or text.size()
// if the string never closes. For "a\"b" from 0: i goes 1, 2, jumps the escape to 4, then 5 is the
// quote, giving 6.
std::size_t json_literal_end(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return text.size();
}

std::string preview_text(std::string_view text, std::size_t limit, std::optional<std::size_t> full_size) {
  // A given full_size forces the truncation suffix even for a short text, so a preview of a masked
  // prefix reports the original size.
  if (text.size() <= limit && !full_size) return std::string(text);
  std::size_t cut = std::min(limit, text.size());
  // Back off to the start of the character that byte `limit` falls inside.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... (truncated from {} bytes)", text.substr(0, cut), full_size.value_or(text.size()));
}

std::string loggable_body(std::string_view text, std::span<const std::string_view> request) {
  // Only a prefix is masked: the preview shows far less of it, and a reply
  // may be large.
  const std::string masked = shown_reply(text.substr(0, kMaskedPrefix), request);
  // A text within the masked prefix is previewed whole; a longer one reports its own full size,
  // not the prefix's.
  if (text.size() <= kMaskedPrefix) return preview_text(masked);
  return preview_text(masked, kPreviewBytes, text.size());
}

std::string loggable_json(const nlohmann::json& value, std::span<const std::string_view> request) {
  return loggable_body(compact_json(value), request);
}

std::string repair_nan(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // String literals are copied untouched, so "NaN" inside a string is kept.
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      std::size_t end = json_literal_end(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    std::string_view rest = text.substr(i);
    // Only ": NaN" with one space and a following comma or closing brace is repaired: {"a": NaN}
    // becomes {"a": null}, while ":NaN" stays and the parse then fails.
    if (rest.starts_with(": NaN,") || rest.starts_with(": NaN}")) {
      out += ": null";
      out += rest[5];
      i += 6;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::expected<nlohmann::json, LibraryError> parse_json_document(std::string_view text) {
  // The depth scan runs before the parser, so too deep a document is refused without being parsed.
  if (depth_exceeds(text, kMaxReplyDepth)) {
    std::string message = fmt::format("nesting deeper than {} levels", kMaxReplyDepth);
    return std::unexpected(LibraryError{message, "Error(" + base_utils::debug_str(message) + ")"});
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(json_library_error(error));
  }
}

std::string compact_json(const nlohmann::json& value) {
  // Compact output without escaping non-ASCII; invalid UTF-8 in a string becomes U+FFFD instead of
  // throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::chrono::nanoseconds backoff_delay(double seconds) {
  // Negative, zero, NaN or infinite: an infinite wait would never end.
  if (!(seconds > 0) || !std::isfinite(seconds)) return std::chrono::nanoseconds(0);
  // 1.5 seconds gives 1500000000 ns.
  double ns = std::round(seconds * 1e9);
  constexpr double kMax = 9.2e18;  // below INT64_MAX, so the conversion is defined
  // A wait too long to fit is capped instead of converted with undefined behaviour.
  if (!(ns < kMax)) return std::chrono::nanoseconds(static_cast<std::int64_t>(kMax));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace dodidod::streaming_core::backend
