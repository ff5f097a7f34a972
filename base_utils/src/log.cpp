#include "base_utils/log.hpp"

#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "base_utils/secret_scrubber.hpp"
#include "base_utils/thread_owned.hpp"

namespace dodidod::base_utils::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::atomic<bool> g_shut_down{false};
std::mutex g_sink_mutex;
// Never destroyed: worker threads may still log while statics are torn down.
std::shared_ptr<Sink>* g_sink = new std::shared_ptr<Sink>();
// The installed sink is never replaced or released, so records reach it
// through a plain pointer without a lock on every level test.
std::atomic<Sink*> g_sink_ptr{nullptr};

// Records made inside emit_after on this thread.
thread_local int t_keeping_depth = 0;
ThreadOwned<std::vector<OwnedRecord>>& kept_records() {
  static constinit ThreadOwned<std::vector<OwnedRecord>> kept;
  return kept;
}
thread_local RecordRoute* t_route = nullptr;

void deliver(Level level, std::string_view target, std::string_view module_path, const char* file,
             std::uint32_t line, std::string message) {
  if (is_shut_down()) return;
  if (t_route != nullptr) {
    t_route->take({level, std::string(target), std::string(module_path), file, line, std::move(message)});
    return;
  }
  Sink* sink = g_sink_ptr.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  sink->log(Record{level, target, module_path, file, line, std::move(message)});
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

bool install_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  if (*g_sink) return false;
  *g_sink = std::move(sink);
  g_sink_ptr.store(g_sink->get(), std::memory_order_release);
  return true;
}

std::shared_ptr<Sink> installed_sink() {
  if (g_sink_ptr.load(std::memory_order_acquire) == nullptr) return nullptr;
  std::lock_guard lock(g_sink_mutex);
  return *g_sink;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void shut_down() { g_shut_down.store(true, std::memory_order_release); }

bool is_shut_down() { return g_shut_down.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  if (level == Level::Off || is_shut_down()) return false;
  Sink* sink = g_sink_ptr.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

bool settled_enabled(Level level, std::string_view target) {
  if (!enabled(level, target)) return false;
  Sink* sink = g_sink_ptr.load(std::memory_order_acquire);
  return sink != nullptr && sink->settled_enabled(level, target);
}

namespace {

// Inlined into both doors: a record's way out costs no further call.
[[gnu::always_inline]] inline void keep_or_deliver(Level level, std::string_view target,
                                                   std::string_view module_path, const char* file,
                                                   std::uint32_t line, std::string&& message) {
  if (t_keeping_depth > 0) {
    kept_records().get().push_back({level, std::string(target), std::string(module_path), file, line, std::move(message)});
    return;
  }
  deliver(level, target, module_path, file, line, std::move(message));
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view module_path, const char* file,
          std::uint32_t line, std::string message) {
  // Whatever a record quotes (a host setting, a reply, a body), it leaves
  // by the one door.
  scrub_text(message);
  keep_or_deliver(level, target, module_path, file, line, std::move(message));
}

void detail::emit_source_text(SourceTextSite& site, Level level, std::string_view target,
                              std::string_view module_path, const char* file, std::uint32_t line,
                              std::string message) {
  scrub_constant_text(message, site.clean_under);
  keep_or_deliver(level, target, module_path, file, line, std::move(message));
}

RouteScope::RouteScope(RecordRoute* route) : previous_(std::exchange(t_route, route)) {}

RouteScope::~RouteScope() { t_route = previous_; }

RecordRoute* current_route() { return t_route; }

void emit_owned(OwnedRecord record) {
  if (t_keeping_depth > 0) {
    kept_records().get().push_back(std::move(record));
    return;
  }
  deliver(record.level, record.target, record.module_path, record.file, record.line, std::move(record.message));
}

namespace detail {

void begin_keeping() { ++t_keeping_depth; }

void end_keeping(bool emit_kept) {
  if (--t_keeping_depth > 0) return;
  std::vector<OwnedRecord> kept;
  if (auto* held = kept_records().find()) kept = std::exchange(*held, {});
  if (!emit_kept) return;
  // A sink that logs again while these are delivered emits at once.
  for (auto& r : kept) deliver(r.level, r.target, r.module_path, r.file, r.line, std::move(r.message));
}

}  // namespace detail

KeptWhileHeld KeptWhileHeld::held() {
  KeptWhileHeld hold;
  detail::begin_keeping();
  hold.active_ = true;
  return hold;
}

KeptWhileHeld& KeptWhileHeld::operator=(KeptWhileHeld&& other) noexcept {
  if (this != &other) {
    end();
    active_ = std::exchange(other.active_, false);
    parked_ = std::exchange(other.parked_, false);
    carried_ = std::move(other.carried_);
  }
  return *this;
}

void KeptWhileHeld::park() noexcept {
  if (!active_ || parked_) return;
  parked_ = true;
  if (--t_keeping_depth > 0) return;
  if (auto* held = kept_records().find()) carried_ = std::exchange(*held, {});
}

void KeptWhileHeld::unpark() noexcept {
  if (!std::exchange(parked_, false)) return;
  ++t_keeping_depth;
  if (carried_.empty()) return;
  // The carried records are the older ones.
  try {
    auto& held = kept_records().get();
    carried_.insert(carried_.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    held.swap(carried_);
  } catch (...) {
    // Memory running out loses the carried records, never the hold.
  }
  carried_ = {};
}

void KeptWhileHeld::end() noexcept {
  if (!std::exchange(active_, false)) return;
  if (std::exchange(parked_, false)) {
    // Ended while parked (its task dropped): this thread keeps nothing for it.
    std::vector<OwnedRecord> kept = std::move(carried_);
    carried_ = {};
    try {
      for (auto& record : kept) emit_owned(std::move(record));
    } catch (...) {
    }
    return;
  }
  // Ends in a destructor too: a record that cannot be delivered (memory
  // running out) is lost, never the hold's end.
  try {
    detail::end_keeping(true);
  } catch (...) {
    if (auto* held = kept_records().find()) *held = {};
  }
}

}  // namespace dodidod::base_utils::log
