#pragma once
// The HTTP client every back-end request goes through: libcurl handles pooled
// with one multi handle, so a finished request leaves its keep-alive
// connection with the client for the next one. http and https only, redirects off, TLS verified
// against the system bundle or the file named by SSL_CERT_FILE, one timeout
// for the whole request, a cap on the reply body, and a request with a body
// sent at most once per call. Transfers run on the I/O loops through
// libcurl multi handles of the client, whose first keeps the connections; a
// waiting request holds its socket, not a thread. Its timeout counts from the
// call. Safe to share between threads.

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base_utils/task.hpp"
#include "base_utils/ascii.hpp"
#include "streaming_core/library_error.hpp"

namespace dodidod::streaming_core::backend {

// A scheme is read in any letter case: "HTTPS://h" is "https://h".
inline bool has_plain_http_scheme(std::string_view url) {
  return base_utils::ascii_iequals(url.substr(0, 7), "http://");
}
inline bool has_http_scheme(std::string_view url) {
  return has_plain_http_scheme(url) || base_utils::ascii_iequals(url.substr(0, 8), "https://");
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The most reply body bytes a request reads unless it names its own limit.
inline constexpr std::size_t kDefaultReplyLimit = std::size_t{1} << 20;

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;     // must start with "http://" or "https://" (any letter case)
  HeaderList headers;  // an empty value is sent as an empty header
  std::optional<std::string> body;
  // A reply body longer than this is not read on: the reply's body is then
  // an error and `too_long` is set.
  std::size_t reply_limit = kDefaultReplyLimit;
};

// A reply counts as received once its status line arrived; a body that could
// not be read whole is an error beside the status.
struct HttpReply {
  std::uint16_t status = 0;
  std::expected<std::string, LibraryError> body;
  bool too_long = false;  // the body is the error: it was longer than the request's limit
};

struct HttpError {
  LibraryError error;
  bool timed_out = false;
  bool connect_failed = false;  // resolve, TCP connect or TLS handshake

  bool retryable() const { return timed_out || connect_failed; }
};

struct Transfer;
struct LoopPart;

// One send as an awaitable: the awaiting task's frame holds it, where a
// coroutine of its own would add a frame for as long as the transfer waits.
// Made by HttpClient::sending, which sets the transfer up at once; awaited
// at once, by the task that made it.
class Sending {
 public:
  // Ready at once with the refusal of a request whose transfer could not
  // start.
  bool await_ready() const noexcept { return parking_.settled(); }
  void await_suspend(std::coroutine_handle<> caller);
  std::expected<HttpReply, HttpError> await_resume();

 private:
  friend class HttpClient;

  base_utils::IoLoop* io_ = nullptr;
  LoopPart* part_ = nullptr;
  std::shared_ptr<Transfer> transfer_;
  base_utils::Parking<std::expected<HttpReply, HttpError>> parking_;
};

struct HttpClientSettings {
  std::optional<std::string> user_agent;  // none: libcurl sends no User-Agent
  std::uint64_t timeout_secs = 20;        // 0: every send times out at once
  std::uint64_t max_idle_per_host = 10;
};

class HttpClient {
 public:
  // Fails when the user agent is not a valid header value.
  static std::expected<std::shared_ptr<HttpClient>, LibraryError> build(HttpClientSettings settings);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Blocks the calling thread until the transfer ends (cancel_requested is
  // asked every 50 ms meanwhile, and stops it).
  std::expected<HttpReply, HttpError> send(const HttpRequest& request) const;
  // The same as a task; the client must outlive it.
  base_utils::Task<std::expected<HttpReply, HttpError>> send_async(HttpRequest request) const;
  // The same as an awaitable for the calling task to await at once; the
  // client must outlive it.
  Sending sending(HttpRequest request) const;

  const HttpClientSettings& settings() const { return settings_; }

  struct Pool;

 private:
  explicit HttpClient(HttpClientSettings settings);

  HttpClientSettings settings_;
  std::shared_ptr<Pool> pool_;
};

// True when every byte is a tab or at least 0x20 and not 0x7F.
bool is_valid_header_value(std::string_view value);

// Asked by a blocking request every 50 ms while it waits (in flight, and
// through the backoff): true once the caller gave up on the work,
// which then ends as a request error. The Python layer points it at its
// cancellation token; null means never. Asking may run the caller's signal
// handlers under the interpreter lock: it is asked with no lock held.
using CancelProbe = bool (*)();
void set_cancel_probe(CancelProbe probe);
bool cancel_requested();

// "200 OK", "418 I'm a teapot", "299 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace dodidod::streaming_core::backend
