/*
 * Uploads one object to the storage endpoint and posts JSON records to two event queues. An upload
 * runs in three steps: `uploading` calls `prepare_upload`, which checks and encodes the path,
 * picks a content type, optionally gzips the body and builds a PUT request; it then hands that
 * request to the HTTP client's `sending` awaitable. The returned `Uploading` holds that awaitable
 * until `await_resume` passes the reply to `upload_outcome`, which turns it into parsed JSON or an
 * `ApiError`. The `_async` functions return tasks, and the plain functions run those tasks to
 * completion with `run_blocking`, passing `cancel_requested`.
 */
#include "streaming_core/backend/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "content_typer/magic.hpp"
#include "content_typer/unwrap.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/http_client.hpp"
#include "streaming_core/backend/request.hpp"

DODIDOD_LOG_MODULE("streaming_core::tazel_apis")

namespace dodidod::streaming_core::backend {
namespace {

// Accepts the HTTP token characters: ASCII letters, digits and the fifteen listed punctuation
// marks.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns the index of the first non-token character at or after i. This equals i when text[i] is
// not a token character, and text.size() when the run reaches the end.
std::size_t token_end(std::string_view text, std::size_t i) {
  while (i < text.size() && is_token_char(text[i])) ++i;
  return i;
}

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) )
bool is_media_type(std::string_view text) {
  // Example "text/plain; charset=utf-8": the type ends at 4 on '/', and the subtype runs from 5 to
  // 10. The loop skips to ';', reads "charset" up to '=' at 19, reads the token "utf-8" up to 25
  // (the size), and returns true.
  std::size_t i = token_end(text, 0);
  // The type must be non-empty and be followed directly by '/'.
  if (i == 0 || i >= text.size() || text[i] != '/') return false;
  std::size_t j = token_end(text, i + 1);
  // An empty subtype, as in "text/", is rejected.
  if (j == i + 1) return false;
  auto skip_space = [&](std::size_t k) {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    return k;
  };
  i = j;
  for (;;) {
    i = skip_space(i);
    if (i == text.size()) return true;
    if (text[i] != ';') return false;
    i = skip_space(i + 1);
    // A trailing ';' with nothing after it, or only spaces, still counts as a valid media type.
    if (i == text.size()) return true;
    j = token_end(text, i);
    if (j == i || j >= text.size() || text[j] != '=') return false;
    i = j + 1;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= text.size()) return false;
      ++i;
    } else {
      j = token_end(text, i);
      if (j == i) return false;
      i = j;
    }
  }
}

// Only "%2e" and "%2E" are decoded, so ".%2e", "%2E." and "%2e%2e" all count as "..". Other
// escapes stay as they are, so "%2f" is never treated as a separator.
bool is_dot_segment(std::string_view segment) {
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  // An empty segment is not a dot segment, so "a//b" and a leading '/' pass this check.
  return decoded == "." || decoded == "..";
}

// The object path as it goes into the URL, or an error: a path must not climb
// out of the storage endpoint or smuggle control characters into the request.
std::expected<std::string, ApiError> encode_object_path(std::string_view path) {
  auto invalid = [&] {
    return std::unexpected(
        ApiError::invalid_parameter(fmt::format("Invalid object path: {}", base_utils::mask_path_secrets(path))));
  };
  // Checks every '/'-separated segment, the first and last included. For example, "a/../b" and
  // "a/." are refused, while "a/..b" passes.
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (is_dot_segment(segment)) return invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Bytes of 0x80 and above and the listed characters become "%XX" in uppercase hex: a space
  // becomes "%20", and the UTF-8 bytes C3 A9 become "%C3%A9". '/' is kept, so segments stay
  // segments.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // Control characters refuse the whole path instead of being percent-encoded.
    if (c < 0x20 || c == 0x7F) return invalid();
    // "%" too: a name holding "%41" is stored as "%41", not as "A".
    if (c >= 0x80 || std::string_view(" \"#%<>?`{}").find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// The record text must parse before any request goes out; a parse failure comes back as a
// serialization error. The URL is the named endpoint with trailing slashes trimmed, then "/" and
// the queue name. The reply is read up to kSmallReplyLimit.
base_utils::Task<std::expected<nlohmann::json, ApiError>> post_to_queue(std::string record_json,
                                                                        std::string_view endpoint,
                                                                        std::string_view queue) {
  auto record = parse_json_document(record_json);
  if (!record) co_return std::unexpected(ApiError::serialization_error(record.error()));
  auto url = endpoint_url(endpoint);
  if (!url) co_return std::unexpected(url.error());
  co_return co_await send_json_request_async(fmt::format("{}/{}", without_trailing_slashes(*url), queue), *record,
                                             kSmallReplyLimit);
}

}  // namespace

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
  return content_typer::mime_for_extension(extension);
}

std::string detect_mime_by_magic(std::string_view data) {
  return std::string(content_typer::detect_mime_by_magic(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
}

std::string guess_mime_type(std::string_view data, const std::optional<std::string>& file_name,
                            std::optional<std::string_view> shown_name) {
  // Only the last path component supplies an extension. A leading dot, as in ".env", means no
  // extension. The generic octet-stream result from the extension table falls through to
  // magic-byte sniffing.
  std::optional<std::string> candidate;
  if (file_name) {
    std::string_view name = *file_name;
    std::size_t slash = name.find_last_of('/');
    std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t dot = component.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      auto type = mime_type_for_extension(component.substr(dot + 1));
      if (type && *type != "application/octet-stream") candidate = std::string(*type);
    }
  }
  if (!candidate) candidate = detect_mime_by_magic(data);
  // The log shows shown_name when given, otherwise the file name with its secrets masked, and
  // never the raw file name.
  DLOG_DEBUG(kApiLogTarget, "Detected MIME type: {} (filename: {})", *candidate,
             shown_name ? std::string(*shown_name)
             : file_name ? base_utils::mask_path_secrets(*file_name)
                         : std::string("<none>"));
  // Whatever was chosen must parse as a media type to be returned; anything else becomes
  // "application/octet-stream".
  if (!is_media_type(*candidate)) return "application/octet-stream";
  return *candidate;
}

// What an upload holds while its request is out, under its awaitable; the
// steps before and after the wait are plain functions, which keep nothing
// of theirs through it.
struct PreparedUpload {
  // Null when the path has no hidden pieces. Otherwise it holds those pieces together with their
  // URL-encoded forms.
  std::unique_ptr<base_utils::KnownSecrets> known;
  // The masked path that every log line and error message uses for this upload.
  std::string shown_path;
  // Shared ownership keeps the client held for as long as the Uploading that owns this struct.
  std::shared_ptr<HttpClient> client;
  // Freed once handed to the send, whose transfer keeps what it needs.
  std::unique_ptr<HttpRequest> request;
  // What the echo check compares a reply with, kept apart: the request
  // itself is handed over whole.
  SentTexts sent_texts;
};

namespace {

// The shown path and the set of known secrets are built before any validation, so even the early
// log lines show only masked text.
std::expected<PreparedUpload, ApiError> prepare_upload(const std::string& object_path, std::string_view data,
                                                       const std::optional<std::string>& mime_type,
                                                       const std::optional<std::string>& file_name,
                                                       const std::optional<std::string>& shown) {
  PreparedUpload prepared;
  // Object paths come from observed traffic and callers: texts show them
  // with their query values masked.
  prepared.shown_path = shown ? std::string(*shown) : base_utils::mask_path_secrets(object_path);
  const std::string& shown_path = prepared.shown_path;
  // A reply that quotes the request quotes the path as it went out.
  std::vector<std::string> hidden = base_utils::hidden_pieces(object_path, shown_path);
  // n is fixed before the loop, so the encoded forms appended here are not themselves re-encoded.
  // A piece that fails to encode, or that encodes to itself, adds nothing.
  for (std::size_t i = 0, n = hidden.size(); i < n; ++i)
    if (auto encoded = encode_object_path(hidden[i]); encoded && *encoded != hidden[i]) hidden.push_back(*encoded);
  // None for a path that hides nothing: an empty set would be held through
  // the wait for nothing.
  if (!hidden.empty()) prepared.known = std::make_unique<base_utils::KnownSecrets>(std::move(hidden));
  DLOG_DEBUG(kApiLogTarget, "Starting upload to path '{}' with {} bytes", shown_path, data.size());
  // An empty path is refused here, after the masking and the first log line but before any client
  // or endpoint lookup.
  if (object_path.empty()) {
    DLOG_ERROR(kApiLogTarget, "Empty object path provided");
    return std::unexpected(ApiError::invalid_parameter("Object path cannot be empty"));
  }
  prepared.client = current_http_client();
  auto storage = endpoint_url("storage");
  if (!storage) return std::unexpected(storage.error());
  auto encoded_path = encode_object_path(object_path);
  if (!encoded_path) return std::unexpected(encoded_path.error());
  std::string url = fmt::format("{}/{}", without_trailing_slashes(*storage), *encoded_path);
  // The log encodes the shown path so it has the same form as the real URL. If the shown path
  // cannot be encoded, the log falls back to the shown path as it is.
  DLOG_DEBUG(kApiLogTarget, "Target URL: {}/{}", without_trailing_slashes(*storage),
             encode_object_path(shown_path).value_or(shown_path));

  auto auth = auth_headers();
  if (!auth) return std::unexpected(auth.error());
  DLOG_DEBUG(kApiLogTarget, "Authentication headers created successfully");

  std::string type;
  if (mime_type) {
    DLOG_DEBUG(kApiLogTarget, "Using explicit MIME type: {}", *mime_type);
    type = *mime_type;
  } else {
    DLOG_DEBUG(kApiLogTarget, "No explicit MIME type provided, using auto-detection");
    type = guess_mime_type(data, file_name);
    DLOG_DEBUG(kApiLogTarget, "Auto-detected MIME type: {}", type);
  }
  // An explicit MIME type skips is_media_type and gets only this header-value check; a guessed
  // type has passed both checks.
  if (!is_valid_header_value(type)) return std::unexpected(ApiError::other("Invalid content type header value"));

  prepared.request = std::make_unique<HttpRequest>();
  HttpRequest& request = *prepared.request;
  // Assigning a fresh HttpRequest replaces the default-made one whole, with auth headers first.
  // Content-Type and any Content-Encoding are appended after them.
  request = HttpRequest{"PUT", std::move(url), std::move(*auth), std::nullopt, kSmallReplyLimit};
  request.headers.emplace_back("Content-Type", type);
  // A gzip failure is not an error: the upload goes ahead with the raw bytes and without a
  // Content-Encoding header.
  if (should_gzip(data.size())) {
    auto compressed = gzip_body(data);
    if (compressed) {
      request.headers.emplace_back("Content-Encoding", std::string(gzip_header_value()));
      DLOG_DEBUG(kApiLogTarget, "Compressed data from {} to {} bytes with Content-Type: {} for {}", data.size(),
                 compressed->size(), type, shown_path);
      request.body = std::move(*compressed);
    } else {
      DLOG_WARN(kApiLogTarget, "Gzip compression failed for storage object {}: {}. Falling back to uncompressed data.",
                shown_path, compressed.error().display());
      request.body = std::string(data);
    }
  } else {
    DLOG_DEBUG(kApiLogTarget, "Sending uncompressed data ({} bytes, below {} byte threshold) with Content-Type: {} for {}",
               data.size(), gzip_threshold(), type, shown_path);
    request.body = std::string(data);
  }
  // Taken after the body is final, so the texts match exactly what is sent.
  prepared.sent_texts = SentTexts(request);
  return prepared;
}

// A transport failure and an over-limit reply both become request errors. A 2xx reply must carry a
// body that parses as JSON. Any other status becomes a server error whose text is built from the
// reply and the sent texts, with the uncompressed data.
std::expected<nlohmann::json, ApiError> upload_outcome(const PreparedUpload& prepared, std::string_view data,
                                                       std::expected<HttpReply, HttpError> sent) {
  if (!sent) return std::unexpected(ApiError::request_error(sent.error().error));
  HttpReply& reply = *sent;
  DLOG_DEBUG(kApiLogTarget, "Received response with status: {}", status_text(reply.status));
  // Checked before the status, so an oversize reply is an error even when it is 2xx.
  if (reply.too_long) return std::unexpected(ApiError::request_error(reply.body.error()));
  if (reply.status >= 200 && reply.status <= 299) {
    if (!reply.body) return std::unexpected(ApiError::request_error(reply.body.error()));
    auto parsed = parse_json_document(*reply.body);
    if (!parsed) return std::unexpected(ApiError::request_error(parsed.error()));
    DLOG_DEBUG(kApiLogTarget, "Successfully uploaded object, response: {}", loggable_json(*parsed));
    return std::move(*parsed);
  }
  std::string message = server_error_text(reply, prepared.sent_texts.with_body(data));
  DLOG_ERROR(kApiLogTarget, "Server error for storage object {} (status {}): {}", prepared.shown_path,
             status_text(reply.status), message);
  hint_at_encoding(message);
  return std::unexpected(ApiError::server_error(reply.status, std::move(message)));
}

}  // namespace

// Defined here, where PreparedUpload is a complete type, as std::unique_ptr members of that type
// need for destruction and move assignment.
Uploading::Uploading() = default;
Uploading::Uploading(Uploading&&) noexcept = default;
Uploading& Uploading::operator=(Uploading&&) noexcept = default;
Uploading::~Uploading() = default;

std::expected<nlohmann::json, ApiError> Uploading::await_resume() {
  // A refused upload never started a request and sending_ holds nothing to resume, so this check
  // must come first.
  if (refused_) return std::unexpected(std::move(*refused_));
  return upload_outcome(*prepared_, data_, sending_.await_resume());
}

Uploading uploading(const std::string& object_path, std::string_view data,
                    const std::optional<std::string>& mime_type, const std::optional<std::string>& file_name,
                    const std::optional<std::string>& shown_path) {
  Uploading made;
  made.data_ = data;
  // Preparation errors are stored instead of returned, so callers always get an awaiter and see
  // the error only on resume.
  auto prepared = prepare_upload(object_path, data, mime_type, file_name, shown_path);
  if (!prepared) {
    made.refused_ = std::make_unique<ApiError>(std::move(prepared.error()));
    return made;
  }
  made.prepared_ = std::make_unique<PreparedUpload>(std::move(*prepared));
  // The request goes to the transfer whole; the emptied one goes too.
  made.sending_ = made.prepared_->client->sending(std::move(*made.prepared_->request));
  made.prepared_->request.reset();
  return made;
}

// All parameters except data are taken by value, so they live in the coroutine frame across the
// suspension. data is a string_view, so the caller's bytes must stay alive until the task
// finishes.
base_utils::Task<std::expected<nlohmann::json, ApiError>> upload_object_async(std::string object_path,
                                                                              std::string_view data,
                                                                              std::optional<std::string> mime_type,
                                                                              std::optional<std::string> file_name,
                                                                              std::optional<std::string> shown) {
  // A named awaiter: g++ 12 destroys a closure made inside a co_await
  // expression twice.
  auto waiting = uploading(object_path, data, mime_type, file_name, shown);
  co_return co_await waiting;
}

// Blocks until the upload finishes or cancel_requested stops it. shown becomes an owning string
// because the task keeps it beyond this call's arguments.
std::expected<nlohmann::json, ApiError> upload_object(std::string_view object_path, std::string_view data,
                                                      const std::optional<std::string>& mime_type,
                                                      const std::optional<std::string>& file_name,
                                                      std::optional<std::string_view> shown) {
  return base_utils::run_blocking(
      upload_object_async(std::string(object_path), data, mime_type, file_name,
                          shown ? std::optional<std::string>(*shown) : std::nullopt),
      cancel_requested);
}

// Each public queue function pairs one endpoint key with one fixed queue name.
base_utils::Task<std::expected<nlohmann::json, ApiError>> post_to_s3_event_queue_async(std::string record_json) {
  return post_to_queue(std::move(record_json), "s3_event_queue", "S3eventQueue");
}

base_utils::Task<std::expected<nlohmann::json, ApiError>> post_to_api_event_queue_async(std::string record_json) {
  return post_to_queue(std::move(record_json), "api_event_queue", "APIshdwQueue");
}

// The record is copied into a std::string because the task takes ownership of its text.
std::expected<nlohmann::json, ApiError> post_to_s3_event_queue(std::string_view record_json) {
  return base_utils::run_blocking(post_to_s3_event_queue_async(std::string(record_json)), cancel_requested);
}

std::expected<nlohmann::json, ApiError> post_to_api_event_queue(std::string_view record_json) {
  return base_utils::run_blocking(post_to_api_event_queue_async(std::string(record_json)), cancel_requested);
}

}  // namespace dodidod::streaming_core::backend
