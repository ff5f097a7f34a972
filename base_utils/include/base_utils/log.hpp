#pragma once
// Logging facade. Records carry level, target, module path, file, line and the
// formatted text. Exactly one sink is installed per process: the Python bridge in
// the module, a capture sink in C++ tests. Macros test the level for the target
// before formatting anything, so hot loops may log per block.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <atomic>

namespace dodidod::base_utils::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view module_path;
  const char* file;
  std::uint32_t line;
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap pre-format test; a sink may drop a target it knows is silent.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  // The same test where enabled() may answer yes for a target it has not
  // looked up yet: this one looks it up, however much that costs.
  virtual bool settled_enabled(Level level, std::string_view target) { return enabled(level, target); }
};

// A record that owns its texts, to be handed to another thread.
struct OwnedRecord {
  Level level;
  std::string target;
  std::string module_path;
  const char* file;
  std::uint32_t line;
  std::string message;
};

// Takes the records made on a thread while a RouteScope names it, in place of
// the sink. A thread that runs a call for another one, which waits for it,
// hands its records to the waiting thread: a Python handler that made the call
// holds its own lock there, and would wait for itself if the records came from
// elsewhere. take() may be called from any thread.
class RecordRoute {
 public:
  virtual void take(OwnedRecord record) = 0;

 protected:
  ~RecordRoute() = default;
};

// Sends the records made on this thread to `route` (null: to the sink) for
// its lifetime.
class RouteScope {
 public:
  explicit RouteScope(RecordRoute* route);
  ~RouteScope();
  RouteScope(const RouteScope&) = delete;
  RouteScope& operator=(const RouteScope&) = delete;

 private:
  RecordRoute* previous_;
};

// The route of this thread's records, or null.
RecordRoute* current_route();

// A record that another thread handed over, emitted as if made on this one:
// to this thread's route when it has one, else to the sink.
void emit_owned(OwnedRecord record);

// Installs the process's sink. Returns false, keeping the installed one, when a
// sink is already in place.
bool install_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> installed_sink();

void set_max_level(Level level);
Level max_level();

// Once set, records are dropped (interpreter finalisation has begun).
void shut_down();
bool is_shut_down();

bool enabled(Level level, std::string_view target);
// enabled() without the cheap test's benefit of the doubt: for work that
// is done another way when records are wanted.
bool settled_enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view module_path, const char* file,
          std::uint32_t line, std::string message);

namespace detail {
// A call site whose text is its format string alone: the version of the set
// of known secrets under which that text last passed the door unchanged.
struct SourceTextSite {
  std::atomic<std::uint64_t> clean_under{~std::uint64_t{0}};
};

void emit_source_text(SourceTextSite& site, Level level, std::string_view target, std::string_view module_path,
                      const char* file, std::uint32_t line, std::string message);

template <typename... Args>
void emit_formatted(SourceTextSite& site, Level level, std::string_view target, std::string_view module_path,
                    const char* file, std::uint32_t line, ::fmt::format_string<Args...> format, Args&&... args) {
#ifdef FMT_HAS_CONSTEVAL
  // Only a constant is taken for a format string here: the same text each time.
  if constexpr (sizeof...(Args) == 0) {
    emit_source_text(site, level, target, module_path, file, line, ::fmt::format(format));
    return;
  }
#endif
  emit(level, target, module_path, file, line, ::fmt::format(format, std::forward<Args>(args)...));
}

// A format string made at run time may quote anything.
template <typename... Args>
void emit_formatted(SourceTextSite&, Level level, std::string_view target, std::string_view module_path,
                    const char* file, std::uint32_t line, ::fmt::basic_runtime<char> format, Args&&... args) {
  emit(level, target, module_path, file, line, ::fmt::format(format, std::forward<Args>(args)...));
}

void begin_keeping();
// Ends the innermost keeping scope; the outermost emits what was kept, or
// drops it when `emit_kept` is false (the work threw).
void end_keeping(bool emit_kept);
}  // namespace detail

// Keeps the records made on this thread, as emit_after does, for a hold that
// is not one scope (a pooled connection, from hand-out to give-back). It
// begins with held() and ends with end() or destruction, on the same thread;
// a moved-from one ends nothing. The kept records are emitted, in order,
// when the outermost keeping ends, whatever ended the hold.
class KeptWhileHeld {
 public:
  KeptWhileHeld() = default;
  static KeptWhileHeld held();
  KeptWhileHeld(KeptWhileHeld&& other) noexcept
      : active_(std::exchange(other.active_, false)),
        parked_(std::exchange(other.parked_, false)),
        carried_(std::move(other.carried_)) {}
  KeptWhileHeld& operator=(KeptWhileHeld&& other) noexcept;
  KeptWhileHeld(const KeptWhileHeld&) = delete;
  KeptWhileHeld& operator=(const KeptWhileHeld&) = delete;
  ~KeptWhileHeld() { end(); }
  void end() noexcept;
  // A hold that outlives a park of its task: before the task parks, the
  // thread stops keeping for it and the records kept so far go along with
  // the hold; once the task runs again (perhaps on another thread), that
  // thread keeps for it again, those records first.
  void park() noexcept;
  void unpark() noexcept;

 private:
  bool active_ = false;
  bool parked_ = false;
  std::vector<OwnedRecord> carried_;
};

// Runs `work` and returns what it returns, keeping the records it makes on
// this thread and emitting them, in order, once it has returned. Work that
// takes a native lock runs inside: a sink may call back into code that takes
// the same lock (a Python handler calling the module), so no record may reach
// the sink while the lock is held.
template <typename Work>
auto emit_after(Work&& work) -> decltype(std::forward<Work>(work)()) {
  struct Scope {
    bool open = true;
    Scope() { detail::begin_keeping(); }
    ~Scope() {
      if (open) detail::end_keeping(false);
    }
  } scope;
  if constexpr (std::is_void_v<decltype(std::forward<Work>(work)())>) {
    std::forward<Work>(work)();
    scope.open = false;
    detail::end_keeping(true);
  } else {
    auto result = std::forward<Work>(work)();
    scope.open = false;
    detail::end_keeping(true);
    return result;
  }
}

}  // namespace dodidod::base_utils::log

// Declares the module path carried by the records of one source file.
#define DODIDOD_LOG_MODULE(path) \
  namespace {                    \
  [[maybe_unused]] constexpr std::string_view dodidod_log_module_path = path; \
  }

#define DLOG_AT(lvl, target, ...)                                                              \
  do {                                                                                        \
    if (::dodidod::base_utils::log::enabled((lvl), (target))) {                               \
      static ::dodidod::base_utils::log::detail::SourceTextSite dodidod_log_site;             \
      ::dodidod::base_utils::log::detail::emit_formatted(dodidod_log_site, (lvl), (target),    \
                                                         dodidod_log_module_path, __FILE__,     \
                                                         static_cast<std::uint32_t>(__LINE__), \
                                                         __VA_ARGS__);                          \
    }                                                                                         \
  } while (0)

#define DLOG_ERROR(target, ...) DLOG_AT(::dodidod::base_utils::log::Level::Error, target, __VA_ARGS__)
#define DLOG_WARN(target, ...) DLOG_AT(::dodidod::base_utils::log::Level::Warn, target, __VA_ARGS__)
#define DLOG_INFO(target, ...) DLOG_AT(::dodidod::base_utils::log::Level::Info, target, __VA_ARGS__)
#define DLOG_DEBUG(target, ...) DLOG_AT(::dodidod::base_utils::log::Level::Debug, target, __VA_ARGS__)
#define DLOG_TRACE(target, ...) DLOG_AT(::dodidod::base_utils::log::Level::Trace, target, __VA_ARGS__)
