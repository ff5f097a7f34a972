#include "streaming_core/backend/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>

#include "base_utils/ascii.hpp"
#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/peer_wait.hpp"

namespace dodidod::streaming_core::backend {
namespace {

std::atomic<CancelProbe> g_cancel_probe{nullptr};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

LibraryError curl_error(CURLcode code, const char* detail) {
  std::string message = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
  std::string debug = fmt::format("HttpError {{ code: {}, message: {} }}", static_cast<int>(code),
                                  base_utils::debug_str(message));
  return LibraryError{std::move(message), std::move(debug)};
}

LibraryError plain_error(std::string message) {
  std::string debug = fmt::format("HttpError {{ code: None, message: {} }}", base_utils::debug_str(message));
  return LibraryError{std::move(message), std::move(debug)};
}

// scheme://host:port, the key under which a finished handle keeps its
// connection for the next request to the same origin.
std::string origin_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  std::string key;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      key = base_utils::ascii_lower(fmt::format("{}://{}:{}", scheme, host, port));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return key;
}

// The loopback name, an IPv4 literal in 127.0.0.0/8 or the IPv6 one; a name
// that merely starts like them is a name like any other.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Credentials travel over TLS, or over plain HTTP to this machine only.
bool exposes_credentials(const HttpRequest& request) {
  if (!has_plain_http_scheme(request.url)) return false;
  bool has_credentials = false;
  for (const auto& [name, value] : request.headers) has_credentials = has_credentials || base_utils::ascii_lower(name) == "authorization";
  if (!has_credentials) return false;
  CURLU* parsed = curl_url();
  char* host = nullptr;
  bool loopback = false;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    loopback = is_loopback_host(base_utils::ascii_lower(host));
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return !loopback;
}

// A cancelled caller is noticed within this long while a request is in flight.
constexpr int kPollSliceMs = 50;

// The reply body, read up to the request's limit. Its buffer grows by
// doubling but never past the limit, and a declared length is taken at once,
// so a reply within the limit never holds more than twice it while growing.
struct ReplySink {
  CURL* handle;
  std::size_t limit;
  std::string body;
  bool sized = false;
  bool too_long = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* sink = static_cast<ReplySink*>(target);
  const std::size_t n = size * count;
  if (!sink->sized) {
    sink->sized = true;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0) {
      if (static_cast<std::uint64_t>(declared) > sink->limit) {
        sink->too_long = true;
        return 0;
      }
      sink->body.reserve(static_cast<std::size_t>(declared));
    }
  }
  if (n > sink->limit - sink->body.size()) {
    sink->too_long = true;
    return 0;  // libcurl ends the transfer
  }
  if (sink->body.capacity() - sink->body.size() < n) {
    const std::size_t wanted = std::max(sink->body.size() + n,
                                        std::min(sink->limit, std::max<std::size_t>(sink->body.capacity() * 2, 1 << 16)));
    // A fresh string takes exactly what it reserves; growing in place could
    // round it up past the limit.
    std::string grown;
    grown.reserve(wanted);
    grown.append(sink->body);
    sink->body.swap(grown);
  }
  sink->body.append(data, n);
  return n;
}

// Called by libcurl right before it sends a request on a connection. A second
// call within one transfer is libcurl sending the request again on a new
// connection, after the reused one it went out on turned out dead: the back
// end may have read and acted on the first. A request with a body is then
// stopped, never sent twice.
struct SendCount {
  int sends = 0;
  bool refused = false;
};

int before_send(void* target, char*, char*, int, int) {
  auto* count = static_cast<SendCount*>(target);
  if (++count->sends == 1) return CURL_PREREQFUNC_OK;
  count->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

struct HeaderGuard {
  curl_slist* list = nullptr;
  ~HeaderGuard() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// A transfer handle and the multi handle that drives it, so a request in
// flight can be waited on in short slices. The multi handle keeps the
// connection between requests.
struct CurlPair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  void close() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    multi = nullptr;
    easy = nullptr;
  }
};

}  // namespace

// Idle handles by origin, each keeping its connection. In a forked child the
// pool starts empty: the parent's connections stay the parent's.
struct HttpClient::Pool final : base_utils::ForkWatcher {
  std::mutex mutex;
  std::map<std::string, std::vector<CurlPair>> idle;
  std::vector<curl_socket_t> sockets;  // every socket of the pool's handles

  Pool() { base_utils::watch_forks(this); }

  ~Pool() {
    base_utils::unwatch_forks(this);
    for (auto& [origin, handles] : idle)
      for (CurlPair& handle : handles) handle.close();
  }

  // The lock is never held across a request, so a fork waits for no more
  // than a list change, and the child copies whole lists.
  void before_fork() override { mutex.lock(); }
  void after_fork_in_parent() override { mutex.unlock(); }
  void after_fork_in_child() override {
    base_utils::renew_after_fork(mutex);
    // Closing the child's copy of a socket sends nothing while the parent
    // holds its own. The handles are never cleaned up: that could write to
    // the parent's connection (a TLS close_notify). Their memory is left.
    for (curl_socket_t fd : sockets) ::close(fd);
    sockets.clear();
    idle.clear();
  }

  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto* pool = static_cast<Pool*>(self);
    std::lock_guard hold(pool->mutex);
    pool->sockets.push_back(fd);
    return fd;
  }

  static int close_socket(void* self, curl_socket_t fd) {
    auto* pool = static_cast<Pool*>(self);
    {
      std::lock_guard hold(pool->mutex);
      if (auto it = std::find(pool->sockets.begin(), pool->sockets.end(), fd); it != pool->sockets.end()) {
        *it = pool->sockets.back();
        pool->sockets.pop_back();
      }
    }
    return ::close(fd);
  }

  CurlPair take(const std::string& origin) {
    {
      std::lock_guard hold(mutex);
      auto it = idle.find(origin);
      if (it != idle.end() && !it->second.empty()) {
        CurlPair handle = it->second.back();
        it->second.pop_back();
        return handle;
      }
    }
    CurlPair handle{curl_multi_init(), curl_easy_init()};
    if (handle.multi == nullptr || handle.easy == nullptr) {
      handle.close();
      return handle;
    }
    curl_multi_setopt(handle.multi, CURLMOPT_MAXCONNECTS, 1L);
    return handle;
  }

  void give_back(const std::string& origin, CurlPair handle, std::uint64_t limit) {
    if (!origin.empty()) {
      std::lock_guard hold(mutex);
      auto& handles = idle[origin];
      if (handles.size() < limit) {
        handles.push_back(handle);
        return;
      }
    }
    handle.close();
  }
};

namespace {

// Runs the transfer, waking at least every kPollSliceMs to ask whether the
// caller gave up. The result, or nullopt when it did.
std::optional<CURLcode> perform(const CurlPair& handle) {
  base_utils::PeerWait waiting;
  if (curl_multi_add_handle(handle.multi, handle.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(handle.multi, &left);
      result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (cancel_requested()) break;
    if (curl_multi_poll(handle.multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // An unfinished transfer's connection is closed here, never reused.
  curl_multi_remove_handle(handle.multi, handle.easy);
  return result;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

void set_cancel_probe(CancelProbe probe) { g_cancel_probe.store(probe, std::memory_order_release); }

bool cancel_requested() {
  CancelProbe probe = g_cancel_probe.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, LibraryError> HttpClient::build(HttpClientSettings settings) {
  global_init();
  if (settings.user_agent && !is_valid_header_value(*settings.user_agent))
    return std::unexpected(plain_error("failed to parse header value"));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

std::expected<HttpReply, HttpError> HttpClient::send(const HttpRequest& request) const {
  // libcurl would guess plain HTTP for "host:port/path"; a key must never go
  // out that way.
  if (!has_http_scheme(request.url))
    return std::unexpected(HttpError{plain_error(fmt::format("builder error: relative URL without a base: {}",
                                                             base_utils::debug_str(request.url))),
                                     false, false});
  if (exposes_credentials(request))
    return std::unexpected(HttpError{
        plain_error("refusing to send credentials over plain HTTP to a host other than this machine"), false, false});
  if (settings_.timeout_secs == 0)
    return std::unexpected(HttpError{plain_error("operation timed out"), true, false});
  if (cancel_requested()) return std::unexpected(HttpError{plain_error("request cancelled"), false, false});

  HeaderGuard headers;
  bool headers_ok = headers.append("Expect:");
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_value(value) || name.find_first_of(":\r\n") != std::string::npos)
      return std::unexpected(HttpError{plain_error("builder error: invalid header value"), false, false});
    headers_ok = headers_ok && headers.append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!headers_ok) return std::unexpected(HttpError{plain_error("out of memory"), false, false});

  std::string origin = origin_of(request.url);
  CurlPair pair = pool_->take(origin);
  if (pair.easy == nullptr) return std::unexpected(HttpError{plain_error("failed to create a request handle"), false, false});
  CURL* handle = pair.easy;

  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(LONG_MAX) / 1000;
  long timeout_ms = static_cast<long>(std::min(settings_.timeout_secs, kMaxSecs) * 1000);
  char detail[CURL_ERROR_SIZE] = {};
  ReplySink sink{handle, request.reply_limit, {}};
  SendCount sends;

  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto bundle = base_utils::env_var("SSL_CERT_FILE"); bundle && !bundle->empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle->c_str());
  if (settings_.user_agent) curl_easy_setopt(handle, CURLOPT_USERAGENT, settings_.user_agent->c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  // A connection keeps the callbacks it was opened with, and its handle
  // never leaves this pool.
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, Pool::open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, pool_.get());
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, Pool::close_socket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, pool_.get());
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl reads the body from the request itself while it sends.
    const char* data = request.body ? request.body->data() : "";
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, before_send);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &sends);
  }

  const std::optional<CURLcode> performed = perform(pair);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps no pointer into this frame once reset.
  curl_easy_reset(handle);
  pool_->give_back(origin, pair, settings_.max_idle_per_host);

  if (!performed) return std::unexpected(HttpError{plain_error("request cancelled"), false, false});
  const CURLcode code = *performed;
  if (sends.refused) {
    return std::unexpected(HttpError{
        plain_error("the connection was closed after the request was sent; it is not sent again"), false, false});
  }
  if (status > 0 && status <= 0xFFFF) {
    HttpReply reply{static_cast<std::uint16_t>(status), {}};
    if (sink.too_long) {
      reply.too_long = true;
      reply.body = std::unexpected(plain_error(
          fmt::format("the reply body is longer than {} bytes, the most read for this request", request.reply_limit)));
    } else if (code == CURLE_OK) {
      reply.body = std::move(sink.body);
    } else {
      reply.body = std::unexpected(curl_error(code, detail));
    }
    return reply;
  }
  HttpError error{curl_error(code, detail), false, false};
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: error.timed_out = true; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: error.connect_failed = true; break;
    default: break;
  }
  return std::unexpected(std::move(error));
}

std::string status_text(std::uint16_t status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, reason != nullptr ? reason : "<unknown status code>");
}

}  // namespace dodidod::streaming_core::backend
