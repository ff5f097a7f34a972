#include "streaming_core/backend/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <malloc.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "base_utils/ascii.hpp"
#include "base_utils/debug_fmt.hpp"
#include "base_utils/env.hpp"
#include "base_utils/fork_watch.hpp"
#include "base_utils/io_loop.hpp"
#include "base_utils/made_once.hpp"
#include "base_utils/name_lookup.hpp"
#include "base_utils/thread_owned.hpp"

namespace dodidod::streaming_core::backend {
namespace {

std::atomic<CancelProbe> g_cancel_probe{nullptr};

// libcurl 7.88 meets a failed allocation in its bookkeeping of a socket's
// transfers by destroying a table it goes on using: a division by zero on
// the loop's thread later. Its allocations fall back on a reserve made at
// start (address space taken with the module, pages only once used), so
// memory running out reaches our code, which ends transfers, and not
// libcurl's. Blocks of the reserve are handed out in turn; it starts over
// once every one is back.
namespace curl_memory {

constexpr std::size_t kReserve = 8 << 20;
alignas(16) unsigned char g_reserve[kReserve];
std::mutex g_mutex;
std::size_t g_used = 0;
std::size_t g_live = 0;

struct alignas(16) Header {
  std::size_t size;
};

// Its holders wait for nothing else, so every fork takes it: the child
// copies a whole reserve, and its lock free.
struct ReserveForks final : base_utils::ForkWatcher {
  void before_fork() override { g_mutex.lock(); }
  void after_fork_in_parent() override { g_mutex.unlock(); }
  void after_fork_in_child() override { base_utils::renew_after_fork(g_mutex); }
};
[[maybe_unused]] const bool g_reserve_watched_at_load = (base_utils::watch_forks(new ReserveForks()), true);

bool in_reserve(const void* block) {
  const auto* at = static_cast<const unsigned char*>(block);
  return at >= g_reserve && at < g_reserve + kReserve;
}

void* from_reserve(std::size_t size) {
  const std::size_t rounded = (size + 15) & ~std::size_t{15};
  std::lock_guard hold(g_mutex);
  if (size > kReserve || sizeof(Header) + rounded > kReserve - g_used) return nullptr;
  auto* header = new (g_reserve + g_used) Header{size};
  g_used += sizeof(Header) + rounded;
  ++g_live;
  return header + 1;
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size)) return block;
  return from_reserve(size);
}

void release(void* block) {
  if (block == nullptr) return;
  if (!in_reserve(block)) return std::free(block);
  std::lock_guard hold(g_mutex);
  if (--g_live == 0) g_used = 0;
}

void* reallocate(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  size = std::max<std::size_t>(size, 1);  // realloc would free the block at 0
  std::size_t old = 0;
  if (!in_reserve(block)) {
    if (void* grown = std::realloc(block, size)) return grown;
    old = ::malloc_usable_size(block);
  } else {
    old = (static_cast<Header*>(block) - 1)->size;
  }
  void* moved = in_reserve(block) ? allocate(size) : from_reserve(size);
  if (moved == nullptr) return nullptr;  // the block stays as it was
  std::memcpy(moved, block, std::min(old, size));
  release(block);
  return moved;
}

char* duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  void* block = allocate(size);
  if (block != nullptr) std::memcpy(block, text, size);
  return static_cast<char*>(block);
}

void* zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  if (void* block = std::calloc(count, size)) return block;
  void* block = from_reserve(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

}  // namespace curl_memory

void global_init() {
  static constinit base_utils::MadeOnce<const bool> done;
  done.get([] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_memory::allocate, curl_memory::release, curl_memory::reallocate,
                         curl_memory::duplicate, curl_memory::zeroed);
    return new bool(true);
  });
}

namespace {
// At load, while one thread runs, as libcurl asks: its set-up (and the TLS
// library's) cut short by a fork would be half done in the child.
[[maybe_unused]] const bool g_curl_ready_at_load = (global_init(), true);
}  // namespace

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

// The loopback name, an IPv4 literal in 127.0.0.0/8 or the IPv6 one; a name
// that merely starts like them is a name like any other.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Whether the environment names a proxy that libcurl would reach over TLS.
bool names_tls_proxy() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const auto proxy = base_utils::env_var(name);
    if (proxy && base_utils::ascii_iequals(std::string_view(*proxy).substr(0, 8), "https://")) return true;
  }
  return false;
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

// The reply body, read up to the request's limit. Its buffer grows by
// doubling but never past the limit, and a declared length is taken at once,
// so a reply within the limit never holds more than twice it while growing.
struct ReplySink {
  CURL* handle;
  std::size_t limit;
  std::string body;
  bool sized = false;
  bool too_long = false;
  bool out_of_memory = false;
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
  // Called from inside libcurl, which no exception may cross.
  try {
    if (sink->body.capacity() - sink->body.size() < n) {
      const std::size_t wanted = std::max(
          sink->body.size() + n, std::min(sink->limit, std::max<std::size_t>(sink->body.capacity() * 2, 1 << 16)));
      // A fresh string takes exactly what it reserves; growing in place could
      // round it up past the limit.
      std::string grown;
      grown.reserve(wanted);
      grown.append(sink->body);
      sink->body.swap(grown);
    }
    sink->body.append(data, n);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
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

// Whether a reply's head has come whole: the status line of a final reply
// (not an interim 1xx one) and the blank line after its fields. Until then
// the peer has not replied, whatever status line it began with.
struct ReplyHead {
  bool final = false;
  bool complete = false;
};

std::size_t read_head(char* data, std::size_t size, std::size_t count, void* target) {
  auto* head = static_cast<ReplyHead*>(target);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    int code = 0;
    const std::size_t space = line.find(' ');
    for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() && i <= space + 3; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      code = code * 10 + (line[i] - '0');
    }
    head->final = code >= 200;
    head->complete = false;
  } else if (line == "\r\n" || line == "\n") {
    head->complete = head->final;
  }
  return n;
}

// Whether the environment names a proxy for the URL's scheme, as libcurl
// reads it: libcurl then looks up the proxy's name, not the URL's.
bool names_proxy_for(std::string_view url) {
  const bool plain = has_plain_http_scheme(url);
  for (const char* name : {plain ? "http_proxy" : "https_proxy", plain ? "" : "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (name[0] == '\0') continue;
    const auto proxy = base_utils::env_var(name);
    if (proxy && !proxy->empty()) return true;
  }
  return false;
}

// The host name a transfer's addresses come from, looked up off the loop
// before libcurl has the transfer, and handed to it as resolve entries:
// libcurl's own lookup runs on a thread per transfer, which it joins on the
// loop's thread when the transfer ends before its lookup did.
struct NamedHost {
  std::string name;  // in its ASCII form, as libcurl looks it up
  long port = 0;
  curl_slist* resolve = nullptr;  // read by libcurl when the transfer starts
  bool several = false;           // more than one address: libcurl may move on to the next
  base_utils::NameLookupTicket ticket;

  NamedHost() = default;
  NamedHost(const NamedHost&) = delete;
  NamedHost& operator=(const NamedHost&) = delete;
  ~NamedHost() { curl_slist_free_all(resolve); }

  // False, or std::bad_alloc, when memory ran out.
  bool use(const base_utils::NameAnswer& answer) {
    several = answer.addresses.size() > 1;
    std::string addresses;
    for (const std::string& address : answer.addresses) {
      if (!addresses.empty()) addresses += ',';
      if (address.find(':') != std::string::npos) {
        addresses.append("[").append(address).append("]");
      } else {
        addresses += address;
      }
    }
    // libcurl may look the name up with or without a final dot.
    std::string_view bare = name;
    while (bare.ends_with('.')) bare.remove_suffix(1);
    const auto add = [&](std::string_view form) {
      curl_slist* next = curl_slist_append(resolve, fmt::format("+{}:{}:{}", form, port, addresses).c_str());
      if (next != nullptr) resolve = next;
      return next != nullptr;
    };
    if (!add(name)) return false;
    if (!bare.empty() && bare.size() != name.size() && !add(bare)) return false;
    return true;
  }
};

// A name that is not ASCII in the form libcurl looks it up by (and sends in
// Host and the TLS server name): libidn2's, with libcurl's flags, falling
// back as it does. Nothing when it cannot be converted: libcurl then fails
// the transfer itself, before any lookup.
std::optional<std::string> ascii_form(const char* host) {
  char* converted = nullptr;
  int rc = idn2_lookup_ul(host, &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) rc = idn2_lookup_ul(host, &converted, IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  std::optional<std::string> out;
  try {
    out.emplace(converted);
  } catch (...) {
    idn2_free(converted);
    throw;
  }
  idn2_free(converted);
  return out;
}

// The name a transfer to `url` needs looked up, if any: none for an
// address, for localhost (libcurl answers for it itself), nor when a proxy
// is named. A name that is not ASCII is looked up in its ASCII form.
std::unique_ptr<NamedHost> host_to_look_up(const std::string& url) {
  if (names_proxy_for(url)) return nullptr;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::unique_ptr<NamedHost> named;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const std::string_view given(host);
    const bool ascii = std::all_of(given.begin(), given.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::optional<std::string> name = ascii ? std::optional<std::string>(given) : ascii_form(host);
    const std::string lower = name ? base_utils::ascii_lower(*name) : std::string();
    if (!lower.empty() && !base_utils::is_address_literal(lower) && lower != "localhost" &&
        !lower.ends_with(".localhost")) {
      named = std::make_unique<NamedHost>();
      named->name = std::move(*name);
      named->port = std::strtol(port, nullptr, 10);
    }
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return named;
}

// The header lines libcurl sends, "Expect:" first and the client's
// User-Agent next, shared by the transfers whose headers are the same: posts
// to one back end carry the same ones, and a list per transfer would be held
// as long as each waits. libcurl would keep two copies of its own of a
// User-Agent given as an option in every transfer.
struct HeaderLines {
  curl_slist* list = nullptr;
  HeaderLines() = default;
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines() { curl_slist_free_all(list); }
  bool append(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

constexpr std::string_view kNoExpect = "Expect:";

// The line libcurl sends for a header: an empty value takes "name;".
bool is_header_line(std::string_view line, std::string_view name, std::string_view value) {
  if (value.empty()) return line.size() == name.size() + 1 && line.starts_with(name) && line.back() == ';';
  return line.size() == name.size() + 2 + value.size() && line.starts_with(name) &&
         line.substr(name.size(), 2) == ": " && line.ends_with(value);
}

constexpr std::string_view kUserAgent = "User-Agent";

// The client's User-Agent, unless the request names its own, which libcurl
// would send in its place.
const std::string* user_agent_line(const std::optional<std::string>& user_agent, const HeaderList& headers) {
  if (!user_agent) return nullptr;
  for (const auto& [name, value] : headers)
    if (base_utils::ascii_iequals(name, kUserAgent)) return nullptr;
  return &*user_agent;
}

bool has_lines(const HeaderLines& lines, const std::string* user_agent, const HeaderList& headers) {
  const curl_slist* line = lines.list;
  if (line == nullptr || kNoExpect != line->data) return false;
  if (user_agent != nullptr) {
    line = line->next;
    if (line == nullptr || !is_header_line(line->data, kUserAgent, *user_agent)) return false;
  }
  for (const auto& [name, value] : headers) {
    line = line->next;
    if (line == nullptr || !is_header_line(line->data, name, value)) return false;
  }
  return line->next == nullptr;
}

// The thread's last list, kept for its next transfers until headers differ
// (it holds credentials as long as the transfers do, and goes with them and
// the thread). Null when memory ran out. Not a thread_local: the C library
// ends the process when it cannot register one's destructor.
std::shared_ptr<const HeaderLines> header_lines(const std::optional<std::string>& client_user_agent,
                                                const HeaderList& headers) {
  static constinit base_utils::ThreadOwned<std::shared_ptr<const HeaderLines>> kept;
  std::shared_ptr<const HeaderLines>* last = kept.try_get();
  const std::string* user_agent = user_agent_line(client_user_agent, headers);
  if (last != nullptr && *last && has_lines(**last, user_agent, headers)) return *last;
  auto made = std::make_shared<HeaderLines>();
  bool ok = made->append(kNoExpect.data());
  std::string line;
  const auto add = [&](std::string_view name, std::string_view value) {
    line.assign(name).append(value.empty() ? ";" : ": ").append(value);
    ok = ok && made->append(line.c_str());
  };
  if (user_agent != nullptr) add(kUserAgent, *user_agent);
  for (const auto& [name, value] : headers) add(name, value);
  if (!ok) return nullptr;
  if (last != nullptr) *last = made;
  return made;
}

using SendResult = std::expected<HttpReply, HttpError>;

std::unexpected<HttpError> fails(std::string message) {
  return std::unexpected(HttpError{plain_error(std::move(message)), false, false});
}

// As libcurl words a transfer that ran out of time.
constexpr std::string_view kTimedOut = "Operation timed out after {} milliseconds with {} bytes received";

std::unexpected<HttpError> timed_out(std::int64_t after_ms, std::size_t received) {
  return std::unexpected(HttpError{
      curl_error(CURLE_OPERATION_TIMEDOUT, fmt::format(fmt::runtime(kTimedOut), after_ms, received).c_str()), true,
      false});
}

constexpr std::string_view kNoMemory = "out of memory";

// How the loop reports memory running out: its text fits in the string
// itself, so this needs no memory. The debug text would, and every waiting
// transfer kept one made ahead: the caller's side adds it (Sending::await_resume).
std::unexpected<HttpError> no_memory() noexcept {
  return std::unexpected(HttpError{LibraryError{std::string(kNoMemory), {}}, false, false});
}

bool is_bare_no_memory(const SendResult& sent) {
  return !sent && sent.error().error.debug.empty() && sent.error().error.display == kNoMemory;
}

// One whole error made ahead for the process, for a caller whose thread has
// no memory left to add the debug text; made again once there is.
std::atomic<std::unexpected<HttpError>*> g_spare_no_memory{nullptr};

void keep_spare_no_memory() noexcept {
  if (g_spare_no_memory.load(std::memory_order_acquire) != nullptr) return;
  try {
    auto made = std::make_unique<std::unexpected<HttpError>>(fails(std::string(kNoMemory)));
    std::unexpected<HttpError>* expected = nullptr;
    if (g_spare_no_memory.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) made.release();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

struct Shard;
struct LoopPart;

// One transfer in flight: its handle, the buffers libcurl reads and writes,
// and who waits for it.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  std::shared_ptr<const HeaderLines> headers;
  std::optional<std::string> body;
  ReplySink sink{nullptr, 0, {}};
  SendCount sends;
  ReplyHead head;
  char detail[CURL_ERROR_SIZE] = {};
  int socket_errno = 0;  // why a socket could not be opened
  std::shared_ptr<HttpClient::Pool> pool;
  LoopPart* part = nullptr;
  Shard* shard = nullptr;
  // The whole-request timeout counts from the call, and ends the transfer
  // by this timer: libcurl's own starts only once the loop first runs the
  // transfer, which a burst of thousands puts off.
  base_utils::IoLoop::Clock::time_point called;
  base_utils::IoLoop::Clock::time_point deadline;
  // None: 0, as a loop numbers its timers from 1. Plain values, not
  // optionals: the record is held by every waiting transfer.
  base_utils::IoLoop::TimerId deadline_timer = 0;
  std::int64_t ran_out_after_ms = -1;  // once its deadline ended it
  std::optional<base_utils::Completion<SendResult>> done;
  // Set when a host name is to be looked up before libcurl has it.
  std::unique_ptr<NamedHost> named;
  // In one of its loop part's queues: of transfers still to be given to
  // libcurl, and later of those still to be taken out of it.
  std::shared_ptr<Transfer> next_in_queue;

  // Out of its multi handle, its connection closed unless libcurl keeps it.
  void leave(CURLM* multi) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
  }

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// Transfers in a loop part's hands, first in first out, linked through
// themselves: a queue costs no block of its own.
struct TransferQueue {
  std::shared_ptr<Transfer> first;
  Transfer* last = nullptr;

  explicit operator bool() const { return first != nullptr; }
  void push(std::shared_ptr<Transfer> transfer) {
    Transfer* added = transfer.get();
    (last != nullptr ? last->next_in_queue : first) = std::move(transfer);
    last = added;
  }
  std::shared_ptr<Transfer> pop() {
    std::shared_ptr<Transfer> next = std::move(first);
    if (next) first = std::move(next->next_in_queue);
    if (!first) last = nullptr;
    return next;
  }
  // The parent's, in a forked child: their memory is left.
  void forget() {
    if (first) new std::shared_ptr<Transfer>(std::move(first));
    last = nullptr;
  }
};

// While libcurl connects a transfer it holds a block of about 1 KiB, freed
// once connected. Given a burst of thousands at once it connects them all
// in one turn of the loop, and their freed blocks stay as holes between the
// blocks the waiting transfers keep: a burst goes to libcurl this many at a
// turn, each batch reusing the blocks of the one before.
constexpr std::size_t kStartsPerTurn = 256;

// Stopped transfers whose connections a loop closes at a turn: about a
// millisecond of its time.
constexpr std::size_t kClosesPerTurn = 64;

// libcurl looks through all of a multi handle's connections to a host for
// one to reuse, and through them again to drop one, so a handle with
// thousands of transfers to one host spends the loop's time there. Transfers
// fill the first handle with room for them: one at a time they all reuse the
// first handle's connections; a burst spreads over several handles.
constexpr std::size_t kTransfersPerShard = 256;

// How often a transfer to a name with several addresses is run while it
// connects (Shard::connecting), and the socket that stands for running every
// transfer of a handle.
constexpr auto kNudgeEvery = std::chrono::milliseconds(100);
constexpr curl_socket_t kEveryTransfer = -2;

// One multi handle of a client, driven on its I/O loop's thread alone.
struct Shard {
  LoopPart* part = nullptr;
  base_utils::IoLoop* loop = nullptr;
  CURLM* multi = nullptr;
  std::size_t active = 0;
  std::unordered_set<curl_socket_t> watched;
  std::optional<base_utils::IoLoop::TimerId> timer;
  // Transfers to a name with several addresses, not yet connected. libcurl
  // gives each address a share of the time left and then moves on to the
  // next, but it notices the share's end, and starts the next address, only
  // when it next runs the transfer, which nothing asks of it in this
  // interface (a timer of its own it sets for neither): it is run every
  // kNudgeEvery until it has connected.
  std::vector<std::uint64_t> connecting;
  std::optional<base_utils::IoLoop::TimerId> nudge_timer;
  // A socket or timer libcurl asked for could not be had (memory ran out):
  // libcurl gave the handle up, and its transfers end with their errors.
  bool failed = false;
  // Inside a libcurl call on the handle, which must not be cleaned up then.
  int acting = 0;
  // Being cleaned up: what libcurl's cleanup asks for would outlive the shard.
  bool closing = false;

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  void act(curl_socket_t fd, int flags);
  // Adds a transfer to those run until they connect.
  void nudge_until_connected(std::uint64_t id);
  void nudge();

  // The connections close; no transfer is left on it.
  void close() {
    closing = true;
    if (timer) loop->cancel_timer(*timer);
    if (nudge_timer) loop->cancel_timer(*nudge_timer);
    for (curl_socket_t fd : watched) loop->unwatch(fd);
    watched.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
    multi = nullptr;
  }
};

// The share of a client's transfers that one I/O loop drives. Everything
// but `load` is that loop thread's.
struct LoopPart {
  HttpClient::Pool* pool = nullptr;
  std::size_t index = 0;
  base_utils::IoLoop* loop = nullptr;
  std::vector<std::unique_ptr<Shard>> shards;
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> active;
  // Transfers handed to this part and not yet finished, for choosing one.
  std::atomic<std::size_t> load{0};
  // Transfers not yet given to libcurl (with their deadlines running), and
  // how many were given to it since the loop's last turn.
  TransferQueue to_start;
  std::size_t started_in_turn = 0;
  bool starting_posted = false;
  // Transfers stopped before libcurl ended them, whose callers have their
  // outcome already. Taking one out closes its connection, which costs the
  // loop tens of microseconds: thousands of deadlines due at one instant
  // would each wait for the closing of all before it. They close on the
  // loop's later turns, once every ending due at this one is out, a few at
  // a turn, so that the deadlines coming due meanwhile are not held up by
  // thousands of closings either.
  TransferQueue to_close;
  bool closing_posted = false;

  // Only the first handle of the first part keeps idle connections between
  // requests, so the client keeps no more of them than its limit.
  bool keeps(const Shard* shard) const { return index == 0 && !shards.empty() && shard == shards.front().get(); }

  Shard* shard_with_room();
  void add(const std::shared_ptr<Transfer>& transfer);
  void queue_start(const std::shared_ptr<Transfer>& transfer);
  void look_up(const std::shared_ptr<Transfer>& transfer);
  void looked_up(std::uint64_t id, const base_utils::NameLookupResult& found);
  void start_waiting();
  void start(const std::shared_ptr<Transfer>& transfer);
  void end_unstarted(const std::shared_ptr<Transfer>& transfer, SendResult outcome);
  void time_out(std::uint64_t id);
  void finish(std::uint64_t id, std::optional<CURLcode> code);
  void take_out(Transfer& transfer);
  void close_later(std::shared_ptr<Transfer> transfer);
  void close_stopped();
  void fail(Shard* shard);
  void retire(Shard* shard);
  void close();
  void forget_after_fork();
};

// The client's multi handles, which keep its idle connections for the next
// requests, one part per I/O loop. Everything but `sockets` and the parts'
// loads is the loops' threads'. In a forked child it starts empty: the
// parent's connections stay the parent's.
struct HttpClient::Pool final : base_utils::ForkWatcher {
  std::uint64_t max_idle = 10;
  std::vector<std::unique_ptr<LoopPart>> parts;
  std::atomic<std::uint64_t> next_id{1};
  // Every socket of the pool's connections, for a forked child to close.
  std::mutex sockets_mutex;
  std::unordered_set<curl_socket_t> sockets;

  Pool() {
    for (std::size_t i = 0; i < base_utils::IoLoop::count(); ++i) {
      parts.push_back(std::make_unique<LoopPart>());
      parts.back()->pool = this;
      parts.back()->index = i;
    }
    base_utils::watch_forks(this);
  }
  ~Pool() { base_utils::unwatch_forks(this); }

  // The first part while its first handle has room, so requests one at a
  // time reuse its connections; a burst goes to the least loaded part.
  LoopPart* pick() {
    LoopPart* best = parts.front().get();
    if (best->load.load(std::memory_order_relaxed) < kTransfersPerShard) return best;
    for (auto& part : parts)
      if (part->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) best = part.get();
    return best;
  }

  // Held only around a set change, so a fork waits for no more than that.
  void before_fork() override { sockets_mutex.lock(); }
  void after_fork_in_parent() override { sockets_mutex.unlock(); }
  void after_fork_in_child() override {
    base_utils::renew_after_fork(sockets_mutex);
    // Closing the child's copy of a socket sends nothing while the parent
    // holds its own. The handles are never cleaned up: that could write to
    // the parent's connection (a TLS close_notify). Their memory is left,
    // and so are the transfers, whose waiters are the parent's.
    for (curl_socket_t fd : sockets) ::close(fd);
    sockets.clear();
    for (auto& part : parts) part->forget_after_fork();
  }

  static SendResult outcome(Transfer& transfer, std::optional<CURLcode> performed, long status) {
    if (!performed) return fails("request cancelled");
    const CURLcode code = *performed;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // One text whichever timer ended it, the deadline's or libcurl's own;
      // written over whatever taking the handle out left there.
      const std::int64_t after =
          transfer.ran_out_after_ms >= 0
              ? transfer.ran_out_after_ms
              : std::chrono::duration_cast<std::chrono::milliseconds>(base_utils::IoLoop::Clock::now() - transfer.called)
                    .count();
      const auto written = fmt::format_to_n(transfer.detail, sizeof transfer.detail - 1, kTimedOut, after,
                                            transfer.sink.body.size());
      *written.out = '\0';
    }
    if (transfer.sends.refused)
      return fails("the connection was closed after the request was sent; it is not sent again");
    if (transfer.sink.out_of_memory || transfer.socket_errno == ENOMEM) return no_memory();
    // A status line alone, or an interim reply, is no reply yet.
    const bool replied = transfer.head.complete || code == CURLE_OK;
    if (replied && status > 0 && status <= 0xFFFF) {
      HttpReply reply{static_cast<std::uint16_t>(status), {}};
      if (transfer.sink.too_long) {
        reply.too_long = true;
        reply.body = std::unexpected(plain_error(fmt::format(
            "the reply body is longer than {} bytes, the most read for this request", transfer.sink.limit)));
      } else if (code == CURLE_OK) {
        reply.body = std::move(transfer.sink.body);
      } else {
        reply.body = std::unexpected(curl_error(code, transfer.detail));
      }
      return reply;
    }
    // At the descriptor limit the back end is not to blame, and trying
    // again at once would meet the same limit.
    if (transfer.socket_errno != 0)
      return fails(fmt::format("cannot open a socket: {}", base_utils::os_error_text(transfer.socket_errno)));
    HttpError error{curl_error(code, transfer.detail), false, false};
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

  static curl_socket_t open_socket(void* target, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(target);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
      transfer->socket_errno = errno;
      return CURL_SOCKET_BAD;
    }
    Pool& pool = *transfer->pool;
    std::lock_guard hold(pool.sockets_mutex);
    try {
      pool.sockets.insert(fd);
    } catch (const std::bad_alloc&) {
      // Called from inside libcurl, which no exception may cross; a socket
      // a forked child could not find is not opened.
      ::close(fd);
      transfer->socket_errno = ENOMEM;
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  // Set per connection when it opens; the pool outlives its connections.
  static int close_socket(void* self, curl_socket_t fd) {
    auto* pool = static_cast<Pool*>(self);
    {
      std::lock_guard hold(pool->sockets_mutex);
      pool->sockets.erase(fd);
    }
    return ::close(fd);
  }
};

// Loop thread: the first handle with room for one more transfer, made when
// none has.
Shard* LoopPart::shard_with_room() {
  for (auto& shard : shards)
    if (shard->active < kTransfersPerShard) return shard.get();
  auto shard = std::make_unique<Shard>();
  shard->part = this;
  shard->loop = loop;
  shard->multi = curl_multi_init();
  if (shard->multi == nullptr) return nullptr;
  curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, Shard::on_socket);
  curl_multi_setopt(shard->multi, CURLMOPT_SOCKETDATA, shard.get());
  curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, Shard::on_timer);
  curl_multi_setopt(shard->multi, CURLMOPT_TIMERDATA, shard.get());
  curl_multi_setopt(shard->multi, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(std::min<std::uint64_t>(pool->max_idle, LONG_MAX)));
  shards.push_back(std::move(shard));
  return shards.back().get();
}

void LoopPart::add(const std::shared_ptr<Transfer>& transfer) {
  // On the loop's thread nothing may throw: a shortage of memory fails this
  // transfer with the error made when it was.
  try {
    active.emplace(transfer->id, transfer);
  } catch (const std::bad_alloc&) {
    load.fetch_sub(1, std::memory_order_relaxed);
    (*transfer->done)(no_memory());
    return;
  }
  try {
    transfer->deadline_timer = loop->add_timer(transfer->deadline, [this, id = transfer->id] { time_out(id); });
  } catch (const std::bad_alloc&) {
    // Without its deadline the transfer could outlast its caller's timeout.
    end_unstarted(transfer, no_memory());
    return;
  }
  if (transfer->named) return look_up(transfer);
  queue_start(transfer);
}

void LoopPart::queue_start(const std::shared_ptr<Transfer>& transfer) {
  to_start.push(transfer);
  if (!starting_posted) start_waiting();
}

// The transfer's host name is looked up on a lookup thread, its deadline
// running meanwhile; the answer comes back through the loop.
void LoopPart::look_up(const std::shared_ptr<Transfer>& transfer) {
  base_utils::NameLookupBegun begun;
  try {
    begun = base_utils::begin_name_lookup(
        transfer->named->name,
        [io = loop, pool = transfer->pool, part = this, id = transfer->id](const base_utils::NameLookupResult& found) {
          try {
            io->post([pool, part, id, found] { part->looked_up(id, found); });
          } catch (const std::bad_alloc&) {
            // Its deadline ends the transfer.
          }
        });
  } catch (const std::bad_alloc&) {
    return end_unstarted(transfer, no_memory());
  }
  if (begun.outcome) return looked_up(transfer->id, *begun.outcome);
  transfer->named->ticket = std::move(begun.ticket);
}

void LoopPart::looked_up(std::uint64_t id, const base_utils::NameLookupResult& found) {
  const auto it = active.find(id);
  // Ended meanwhile, by its deadline or its caller.
  if (it == active.end() || it->second->named == nullptr || it->second->named->resolve != nullptr) return;
  const std::shared_ptr<Transfer> transfer = it->second;
  NamedHost& named = *transfer->named;
  named.ticket = base_utils::NameLookupTicket();
  try {
    if (!found) {
      if (found.error().kind != base_utils::NameLookupError::Kind::NotFound) {
        if (found.error().text == kNoMemory) return end_unstarted(transfer, no_memory());
        return end_unstarted(transfer, fails(found.error().text));
      }
      // As libcurl tells a name it could not look up: a connection that
      // could not be made, tried again.
      const std::string detail = fmt::format("Could not resolve host: {}", named.name);
      return end_unstarted(
          transfer, std::unexpected(HttpError{curl_error(CURLE_COULDNT_RESOLVE_HOST, detail.c_str()), false, true}));
    }
    if (!named.use(**found)) return end_unstarted(transfer, no_memory());
    curl_easy_setopt(transfer->easy, CURLOPT_RESOLVE, named.resolve);
  } catch (const std::bad_alloc&) {
    return end_unstarted(transfer, no_memory());
  }
  queue_start(transfer);
}

// Gives libcurl what this turn's share allows of the transfers waiting for
// it, and the rest on the next turns.
void LoopPart::start_waiting() {
  starting_posted = false;
  // The pool, this part's owner, stays until the next turn has run.
  std::shared_ptr<HttpClient::Pool> keep;
  while (to_start && started_in_turn < kStartsPerTurn) {
    std::shared_ptr<Transfer> transfer = to_start.pop();
    if (!keep) keep = transfer->pool;
    // Ended while it waited: by its deadline, or its caller.
    if (!active.contains(transfer->id)) continue;
    ++started_in_turn;
    start(transfer);
  }
  if (started_in_turn == 0) return;
  try {
    loop->post([this, keep = std::move(keep)] {
      started_in_turn = 0;
      start_waiting();
    });
    starting_posted = true;
  } catch (const std::bad_alloc&) {
    // No turn to be had for them: they start now.
    started_in_turn = 0;
    while (to_start) {
      std::shared_ptr<Transfer> transfer = to_start.pop();
      if (active.contains(transfer->id)) start(transfer);
    }
  }
}

// Ends a transfer libcurl never had.
void LoopPart::end_unstarted(const std::shared_ptr<Transfer>& transfer, SendResult outcome) {
  load.fetch_sub(1, std::memory_order_relaxed);
  if (transfer->deadline_timer != 0) loop->cancel_timer(transfer->deadline_timer);
  active.erase(transfer->id);
  const auto done = std::move(*transfer->done);
  done(std::move(outcome));
}

void LoopPart::start(const std::shared_ptr<Transfer>& transfer) {
  Shard* shard = nullptr;
  try {
    shard = shard_with_room();
  } catch (const std::bad_alloc&) {
    shard = nullptr;
  }
  if (shard == nullptr) {
    end_unstarted(transfer, no_memory());
    return;
  }
  transfer->shard = shard;
  ++shard->active;
  const CURLMcode added = curl_multi_add_handle(shard->multi, transfer->easy);
  if (shard->failed) {
    fail(shard);
    return;
  }
  if (added == CURLM_OK) {
    if (transfer->named && transfer->named->several) shard->nudge_until_connected(transfer->id);
    return;
  }
  transfer->shard = nullptr;
  --shard->active;
  bool out_of_memory = added == CURLM_OUT_OF_MEMORY;
  try {
    if (shard->active == 0 && !keeps(shard)) loop->post([this, shard] { retire(shard); });
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (out_of_memory) return end_unstarted(transfer, no_memory());
  try {
    end_unstarted(transfer, fails("failed to start the request"));
  } catch (const std::bad_alloc&) {
    end_unstarted(transfer, no_memory());
  }
}

// The transfer's deadline came before libcurl ended it: it ends as libcurl
// ends one that ran out of time.
void LoopPart::time_out(std::uint64_t id) {
  auto found = active.find(id);
  if (found == active.end()) return;
  Transfer& transfer = *found->second;
  transfer.deadline_timer = 0;
  transfer.ran_out_after_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(base_utils::IoLoop::Clock::now() - transfer.called).count();
  finish(id, CURLE_OPERATION_TIMEDOUT);
}

// Ends a transfer, finished by libcurl or stopped by its caller (nullopt).
void LoopPart::finish(std::uint64_t id, std::optional<CURLcode> code) {
  auto found = active.find(id);
  if (found == active.end()) return;
  std::shared_ptr<Transfer> transfer = std::move(found->second);
  active.erase(found);
  load.fetch_sub(1, std::memory_order_relaxed);
  if (transfer->deadline_timer != 0) loop->cancel_timer(transfer->deadline_timer);
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  // One that libcurl ended leaves its connection at once: the caller's next
  // request, run on this thread later, may reuse it. One that libcurl never
  // had leaves its queue when its turn to start comes.
  const bool stopped = !code || transfer->ran_out_after_ms >= 0;
  Shard* shard = transfer->shard;
  if (!stopped) take_out(*transfer);
  const auto done = std::move(*transfer->done);
  std::optional<SendResult> outcome;
  try {
    outcome.emplace(HttpClient::Pool::outcome(*transfer, code, status));
  } catch (const std::bad_alloc&) {
    outcome.emplace(no_memory());
  }
  done(std::move(*outcome));
  if (shard == nullptr) return;
  if (stopped) close_later(std::move(transfer));
  if (shard->failed && shard->acting == 0) fail(shard);
}

// An unfinished transfer's connection is closed here, never reused; a
// finished one's stays for the next request.
void LoopPart::take_out(Transfer& transfer) {
  // Already out with the handle that failed.
  if (transfer.easy == nullptr) return;
  Shard* shard = transfer.shard;
  transfer.leave(shard->multi);
  // A burst's extra handles go once idle, with their connections and
  // descriptors; not from inside their own callbacks.
  if (--shard->active == 0 && !keeps(shard) && !shard->failed) {
    try {
      loop->post([this, shard] { retire(shard); });
    } catch (const std::bad_alloc&) {
      // The idle handle stays until a later transfer ends on it.
    }
  }
}

void LoopPart::close_later(std::shared_ptr<Transfer> transfer) {
  to_close.push(std::move(transfer));
  if (closing_posted) return;
  try {
    loop->post([this] { close_stopped(); });
    closing_posted = true;
  } catch (const std::bad_alloc&) {
    // No turn to be had for them: they close now.
    close_stopped();
  }
}

void LoopPart::close_stopped() {
  closing_posted = false;
  // The last may hold the last reference to the pool, this part's owner,
  // which goes once nothing here is touched any more.
  std::shared_ptr<HttpClient::Pool> keep = to_close ? to_close.first->pool : nullptr;
  for (std::size_t closed = 0; to_close && closed < kClosesPerTurn; ++closed) take_out(*to_close.pop());
  if (!to_close) return;
  try {
    loop->post([this, keep = std::move(keep)] { close_stopped(); });
    closing_posted = true;
  } catch (const std::bad_alloc&) {
    // No turn to be had for them: they close now.
    while (to_close) take_out(*to_close.pop());
  }
}

// The handle's view of its sockets and timer is no longer the loop's, and
// libcurl drives it no more: every transfer on it ends with the error made
// with it, and the handle goes with its connections.
void LoopPart::fail(Shard* shard) {
  auto it = std::find_if(shards.begin(), shards.end(), [&](const auto& s) { return s.get() == shard; });
  if (it == shards.end()) return;
  for (auto entry = active.begin(); entry != active.end();) {
    if (entry->second->shard != shard) {
      ++entry;
      continue;
    }
    const std::shared_ptr<Transfer> transfer = std::move(entry->second);
    entry = active.erase(entry);
    load.fetch_sub(1, std::memory_order_relaxed);
    if (transfer->deadline_timer != 0) loop->cancel_timer(transfer->deadline_timer);
    transfer->leave(shard->multi);
    const auto done = std::move(*transfer->done);
    done(no_memory());
  }
  // Stopped ones still waiting to close leave with it.
  for (Transfer* waiting = to_close.first.get(); waiting != nullptr; waiting = waiting->next_in_queue.get()) {
    if (waiting->shard != shard || waiting->easy == nullptr) continue;
    waiting->leave(shard->multi);
  }
  shard->active = 0;
  shard->close();
  shards.erase(it);
}

void LoopPart::retire(Shard* shard) {
  auto it = std::find_if(shards.begin(), shards.end(), [&](const auto& s) { return s.get() == shard; });
  if (it == shards.end() || shard->active != 0 || keeps(shard)) return;
  shard->close();
  shards.erase(it);
}

// Loop thread, once no transfer holds the pool: the connections close.
void LoopPart::close() {
  for (auto& [id, transfer] : active) {
    if (transfer->deadline_timer != 0) loop->cancel_timer(transfer->deadline_timer);
    if (transfer->shard != nullptr) curl_multi_remove_handle(transfer->shard->multi, transfer->easy);
    transfer->done.reset();
  }
  active.clear();
  while (to_start) to_start.pop();
  for (auto& shard : shards) shard->close();
  shards.clear();
}

void LoopPart::forget_after_fork() {
  for (auto& [id, transfer] : active) {
    transfer->easy = nullptr;
    if (transfer->named) transfer->named->ticket.abandon();
  }
  active.clear();
  // The parent's, as their handles are: their memory is left.
  to_start.forget();
  to_close.forget();
  started_in_turn = 0;
  starting_posted = false;
  closing_posted = false;
  for (auto& shard : shards) (void)shard.release();
  shards.clear();
  loop = nullptr;
  load.store(0, std::memory_order_relaxed);
}

// libcurl's callbacks never throw through its C frames: a watch or timer
// that cannot be had for lack of memory is -1, which makes libcurl give the
// handle up; its caller then fails the handle's transfers.
int Shard::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* shard = static_cast<Shard*>(self);
  if (what == CURL_POLL_REMOVE || shard->closing) {
    shard->loop->unwatch(fd);
    shard->watched.erase(fd);
    return 0;
  }
  std::uint32_t events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EPOLLOUT;
  try {
    shard->watched.insert(fd);
    shard->loop->watch(fd, events, [shard, fd](std::uint32_t ready) {
      int flags = 0;
      if ((ready & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0) flags |= CURL_CSELECT_IN;
      if ((ready & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((ready & EPOLLERR) != 0) flags |= CURL_CSELECT_ERR;
      shard->act(fd, flags);
    });
  } catch (const std::bad_alloc&) {
    shard->failed = true;
    return -1;
  }
  return 0;
}

int Shard::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* shard = static_cast<Shard*>(self);
  if (shard->timer) shard->loop->cancel_timer(*shard->timer);
  shard->timer.reset();
  if (timeout_ms < 0 || shard->closing) return 0;
  try {
    shard->timer =
        shard->loop->add_timer(base_utils::IoLoop::Clock::now() + std::chrono::milliseconds(timeout_ms), [shard] {
          shard->timer.reset();
          shard->act(CURL_SOCKET_TIMEOUT, 0);
        });
  } catch (const std::bad_alloc&) {
    shard->failed = true;
    return -1;
  }
  return 0;
}

void Shard::act(curl_socket_t fd, int flags) {
  ++acting;
  int running = 0;
  if (fd == kEveryTransfer) {
    // Every transfer of the handle, not only those whose socket or timer is
    // due: the one interface that does that is kept for old programs.
    CURL_IGNORE_DEPRECATION(curl_multi_socket_all(multi, &running);)
  } else {
    curl_multi_socket_action(multi, fd, flags, &running);
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    const CURLcode code = message->data.result;
    if (transfer != nullptr) part->finish(transfer->id, code);
  }
  --acting;
  if (failed) part->fail(this);  // the last use of this shard: it is freed
}

namespace {

// Whether libcurl has a connection for the transfer: its peer's address is
// known from then on, a reused connection's too.
bool has_connection(CURL* easy) {
  char* address = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr && *address != '\0')
    return true;
  curl_off_t connected_after = 0;
  return curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after) == CURLE_OK && connected_after > 0;
}

}  // namespace

void Shard::nudge_until_connected(std::uint64_t id) {
  try {
    connecting.push_back(id);
    if (!nudge_timer) nudge_timer = loop->add_timer(base_utils::IoLoop::Clock::now() + kNudgeEvery, [this] { nudge(); });
  } catch (const std::bad_alloc&) {
    // Not nudged: libcurl tries its next address only if something else
    // runs the transfer; its deadline ends it in any case.
  }
}

void Shard::nudge() {
  nudge_timer.reset();
  std::erase_if(connecting, [&](std::uint64_t id) {
    const auto it = part->active.find(id);
    return it == part->active.end() || it->second->shard != this || it->second->easy == nullptr ||
           has_connection(it->second->easy);
  });
  if (connecting.empty() || closing) return;
  try {
    nudge_timer = loop->add_timer(base_utils::IoLoop::Clock::now() + kNudgeEvery, [this] { nudge(); });
  } catch (const std::bad_alloc&) {
    // As above: this run is the last.
  }
  act(kEveryTransfer, 0);  // may free the shard: the last thing here
}

namespace {

// A pool's parts close each on its own loop thread, which alone touches
// their handles, one after the other; the last frees the pool.
void close_parts_from(HttpClient::Pool* pool, std::size_t first) {
  for (std::size_t i = first; i < pool->parts.size(); ++i) {
    LoopPart* part = pool->parts[i].get();
    if (part->loop == nullptr || part->shards.empty()) continue;
    try {
      part->loop->post([pool, part, i] {
        part->close();
        close_parts_from(pool, i + 1);
      });
    } catch (const std::bad_alloc&) {
      // Run from the pool's deleter, which cannot fail: with no memory to
      // close them, the connections and the pool are left for the process.
    }
    return;
  }
  delete pool;
}

std::shared_ptr<HttpClient::Pool> make_pool(std::uint64_t max_idle) {
  auto* made = new HttpClient::Pool();
  made->max_idle = max_idle;
  return std::shared_ptr<HttpClient::Pool>(made, [](HttpClient::Pool* pool) { close_parts_from(pool, 0); });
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
    : settings_(std::move(settings)), pool_(make_pool(settings_.max_idle_per_host)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, LibraryError> HttpClient::build(HttpClientSettings settings) {
  global_init();
  if (settings.user_agent && !is_valid_header_value(*settings.user_agent))
    return std::unexpected(plain_error("failed to parse header value"));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

std::expected<HttpReply, HttpError> HttpClient::send(const HttpRequest& request) const {
  return base_utils::run_blocking(send_async(request), cancel_requested);
}

namespace {

// A transfer set up and ready for its loop.
struct ReadyTransfer {
  base_utils::IoLoop* io = nullptr;
  LoopPart* part = nullptr;
  std::shared_ptr<Transfer> transfer;
};

// The set-up is a plain function: a coroutine's frame would keep every one of
// its temporaries for as long as the transfer waits.
std::expected<ReadyTransfer, HttpError> ready_transfer(const HttpClientSettings& settings,
                                                       const std::shared_ptr<HttpClient::Pool>& pool,
                                                       HttpRequest& request) {
  // libcurl would guess plain HTTP for "host:port/path"; a key must never go
  // out that way.
  if (!has_http_scheme(request.url))
    return std::unexpected(HttpError{plain_error(fmt::format("builder error: relative URL without a base: {}",
                                                             base_utils::debug_str(request.url))),
                                     false, false});
  if (exposes_credentials(request))
    return std::unexpected(HttpError{
        plain_error("refusing to send credentials over plain HTTP to a host other than this machine"), false, false});
  if (settings.timeout_secs == 0) return std::unexpected(HttpError{plain_error("operation timed out"), true, false});
  const base_utils::TaskContext* context = base_utils::current_task_context();
  if (context != nullptr && context->cancel->cancelled()) return fails("request cancelled");

  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(LONG_MAX) / 1000;
  const long timeout_ms = static_cast<long>(std::min(settings.timeout_secs, kMaxSecs) * 1000);
  // A post's timeout counts from its call (or the end of the wait before
  // this one), not from here: the work before the request, and its turn on
  // a busy runtime, are the request's time too.
  const auto now = base_utils::IoLoop::Clock::now();
  const bool from_call = context != nullptr && context->ready_since != base_utils::IoLoop::Clock::time_point{};
  const auto called = from_call ? std::min(context->ready_since, now) : now;
  // Far timeouts stay within the clock's range.
  const auto deadline = called + std::chrono::milliseconds(std::min(timeout_ms, 100L * 365 * 86400 * 1000));
  if (deadline <= now) return timed_out(std::chrono::duration_cast<std::chrono::milliseconds>(now - called).count(), 0);
  // The record and its reference count in one block.
  auto transfer = std::make_shared<Transfer>();
  transfer->called = called;
  transfer->deadline = deadline;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_value(value) || name.find_first_of(":\r\n") != std::string::npos)
      return fails("builder error: invalid header value");
  }
  transfer->headers = header_lines(settings.user_agent, request.headers);
  if (!transfer->headers) return fails(std::string(kNoMemory));
  // libcurl sends the list; the frame keeps no second copy while it waits.
  HeaderList().swap(request.headers);

  transfer->named = host_to_look_up(request.url);
  LoopPart* part = pool->pick();
  auto loop = base_utils::IoLoop::get(part->index);
  if (!loop) return fails(loop.error());
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) return fails("failed to create a request handle");
  CURL* handle = transfer->easy;
  transfer->id = pool->next_id.fetch_add(1);
  transfer->pool = pool;
  transfer->part = part;
  transfer->body = std::move(request.body);
  transfer->sink = ReplySink{handle, request.reply_limit, {}};

  curl_easy_setopt(handle, CURLOPT_PRIVATE, transfer.get());
  // libcurl keeps a copy of its own.
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A name libcurl still looks up itself (a proxy's) is never waited for
  // on the loop's thread when its transfer ends first.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, read_head);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer->head);
  // The receive buffer is allocated with the handle and held while the call
  // waits, which is most of a call's life: replies of a back-end call are
  // small, and libcurl's least buffer reads them in a few more calls.
  if (request.reply_limit <= kDefaultReplyLimit) curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 1024L);
  // Over TLS, libcurl copies what it sends into an upload buffer made at the
  // first send and held while the call waits, 64 KiB unless told; its least
  // is one TLS record's worth, which it then sends at a time.
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
  // libcurl reads a cache of 0 as its default size: no idle connection is
  // kept only when none is reused.
  if (settings.max_idle_per_host == 0) curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (has_plain_http_scheme(request.url)) {
    // No use for the bundle's names, which libcurl would otherwise copy into
    // the handle and again into its connection.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  } else if (auto bundle = base_utils::env_var("SSL_CERT_FILE"); bundle && !bundle->empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle->c_str());
  }
  // libcurl copies the bundle's names for a proxy too, again into every
  // connection; only a proxy reached over TLS checks its certificate
  // against them.
  if (!names_tls_proxy()) {
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
  }
  std::string().swap(request.url);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer->headers->list);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer->detail);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer->sink);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, HttpClient::Pool::open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, transfer.get());
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, HttpClient::Pool::close_socket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, pool.get());
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl reads the body from the transfer itself while it sends.
    const char* data = transfer->body ? transfer->body->data() : "";
    const std::size_t size = transfer->body ? transfer->body->size() : 0;
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, before_send);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer->sends);
  }

  return ReadyTransfer{*loop, part, std::move(transfer)};
}

}  // namespace

Sending HttpClient::sending(HttpRequest request) const {
  keep_spare_no_memory();
  Sending made;
  auto ready = ready_transfer(settings_, pool_, request);
  if (!ready) {
    made.parking_.settle(std::unexpected(std::move(ready.error())));
    return made;
  }
  made.io_ = ready->io;
  made.part_ = ready->part;
  made.transfer_ = std::move(ready->transfer);
  return made;
}

void Sending::await_suspend(std::coroutine_handle<> caller) {
  parking_.park(caller, [io = io_, part = part_, moved = std::move(transfer_)](
                            base_utils::Completion<SendResult> done) {
    const std::uint64_t id = moved->id;
    moved->done.emplace(done);
    part->load.fetch_add(1, std::memory_order_relaxed);
    // From here only the loop thread touches the transfer.
    try {
      io->post([io, part, moved] {
        part->loop = io;
        part->add(moved);
      });
    } catch (const std::bad_alloc&) {
      // The task goes on with the error; nothing was handed to the loop.
      part->load.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    // The pool, and with it the part, lives as long as this is posted.
    done.on_cancel(
        [io, pool = moved->pool, part, id] { io->post([pool, part, id] { part->finish(id, std::nullopt); }); });
  });
}

SendResult Sending::await_resume() {
  SendResult sent = parking_.take();
  if (!is_bare_no_memory(sent)) return sent;
  try {
    sent = fails(std::string(kNoMemory));
  } catch (const std::bad_alloc&) {
    // With the spare taken too, the step ends with bad_alloc as any other.
    std::unique_ptr<std::unexpected<HttpError>> spare(g_spare_no_memory.exchange(nullptr, std::memory_order_acq_rel));
    if (!spare) throw;
    sent = std::move(*spare);
  }
  return sent;
}

base_utils::Task<std::expected<HttpReply, HttpError>> HttpClient::send_async(HttpRequest request) const {
  // A named awaiter: g++ 12 destroys a closure made inside a co_await
  // expression twice.
  auto waiting = sending(std::move(request));
  co_return co_await waiting;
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
