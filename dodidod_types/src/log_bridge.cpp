#include "dodidod_types/log_bridge.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base_utils/log.hpp"
#include "base_utils/thread_owned.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/gil.hpp"
#include "pyapi/object.hpp"

namespace dodidod::dodidod_types {
namespace {

namespace log = base_utils::log;

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
    case log::Level::Off: break;
  }
  return 0;
}

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class PythonLogBridge final : public log::Sink {
 public:
  PythonLogBridge(PyObject* logging, unsigned long main_thread) : logging_(logging), main_thread_(main_thread) {}

  bool enabled(log::Level level, std::string_view target) const override {
    return !dropped_by_cache(level, target);
  }

  bool settled_enabled(log::Level level, std::string_view target) override {
    if (const std::optional<log::Level> cached = cached_level(target))
      return static_cast<int>(level) <= static_cast<int>(*cached);
    {
      auto gil = pyapi::Gil::acquire();
      if (!gil) return false;
      pyapi::Object logger = pyapi::call_method(logging_, "getLogger", {pyapi::str(logger_name(target)).get()});
      if (!logger) {
        if (!keep_interrupt()) PyErr_Clear();
        return true;
      }
      cache(target, std::move(logger));
      if (PyErr_Occurred() != nullptr && !keep_interrupt()) PyErr_Clear();
    }
    return !dropped_by_cache(level, target);
  }

  void log(const log::Record& record) override {
    if (dropped_by_cache(record.level, record.target)) return;
    auto gil = pyapi::Gil::acquire();
    if (!gil) return;
    forward(record);
    if (PyErr_Occurred() != nullptr && !keep_interrupt()) pyapi::print_and_clear();
  }

 private:
  // Python code run here lets the main thread run a pending Ctrl-C's
  // handler; its KeyboardInterrupt belongs to the caller, not to the log
  // bridge, so it is made pending again for the run's next check.
  bool keep_interrupt() const {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyThread_get_thread_ident() != main_thread_) return false;
    PyErr_Clear();
    PyErr_SetInterrupt();
    return true;
  }

  struct Entry {
    PyObject* logger;  // one reference, kept for the life of the process
    log::Level level;  // most verbose level enabled when cached
  };

  bool dropped_by_cache(log::Level level, std::string_view target) const {
    const std::optional<log::Level> cached = cached_level(target);
    return cached && static_cast<int>(level) > static_cast<int>(*cached);
  }

  // A target's cached level never changes once cached, so each thread keeps
  // the answers it looked up in a small table of its own: a hot loop tests
  // the same few targets millions of times, and a lookup there costs a
  // comparison instead of hashing the target.
  std::optional<log::Level> cached_level(std::string_view target) const {
    struct Recent {
      std::string_view target;  // a key of a snapshot, which lives as long as the process
      log::Level level;
    };
    static constexpr std::size_t kRecent = 32;
    // Kept apart from the thread's storage: short of memory, a thread goes
    // without the table rather than have the C library end the process.
    static constinit base_utils::ThreadOwned<std::array<Recent, kRecent>> tables;
    std::array<Recent, kRecent>* recent = tables.try_get();
    // Targets are module paths: their length and a few bytes tell them apart.
    std::size_t pick = target.size();
    for (const std::size_t at : {std::size_t{0}, target.size() / 2, target.size() - 1})
      if (at < target.size()) pick = pick * 31 + static_cast<unsigned char>(target[at]);
    Recent* slot = recent != nullptr ? &(*recent)[pick % kRecent] : nullptr;
    if (slot != nullptr && slot->target.data() != nullptr && slot->target == target) return slot->level;

    const Cache* cache = snapshot_.load(std::memory_order_acquire);
    auto found = cache->find(target);
    if (found == cache->end()) return std::nullopt;
    if (slot != nullptr) *slot = Recent{found->first, found->second.level};
    return found->second.level;
  }

  // The interpreter lock is held; a native lock is taken only around the map.
  void forward(const log::Record& record) {
    std::string name = logger_name(record.target);
    PyObject* logger = nullptr;
    {
      const Cache* cache = snapshot_.load(std::memory_order_acquire);
      auto found = cache->find(record.target);
      if (found != cache->end()) logger = found->second.logger;
    }
    pyapi::Object fresh;
    if (logger == nullptr) {
      fresh = pyapi::call_method(logging_, "getLogger", {pyapi::str(name).get()});
      if (!fresh) return;
      logger = fresh.get();
    }

    int level = python_level(record.level);
    pyapi::Object levelno = pyapi::Object::steal(PyLong_FromLong(level));
    pyapi::Object enabled =
        levelno ? pyapi::call_method_named(logger, is_enabled_for_, "isEnabledFor", levelno.get()) : pyapi::Object();
    if (!enabled) return;
    if (PyObject_IsTrue(enabled.get()) == 1) {
      pyapi::Object py_name = pyapi::str(name);
      pyapi::Object file = pyapi::str(record.file != nullptr ? record.file : "");
      pyapi::Object line = pyapi::Object::steal(PyLong_FromUnsignedLong(record.line));
      pyapi::Object message = pyapi::str(record.message);
      pyapi::Object no_args = pyapi::Object::steal(PyTuple_New(0));
      if (!py_name || !file || !line || !message || !no_args) return;
      pyapi::Object made =
          pyapi::call_method_named(logger, make_record_, "makeRecord", py_name.get(), levelno.get(), file.get(),
                                   line.get(), message.get(), no_args.get(), Py_None);
      if (!made) return;
      if (!pyapi::call_method_named(logger, handle_, "handle", made.get())) return;
    }

    if (fresh) cache(record.target, std::move(fresh));
  }

  void cache(std::string_view target, pyapi::Object logger) {
    log::Level most_verbose = log::Level::Off;
    for (log::Level level : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn,
                             log::Level::Error}) {
      pyapi::Object levelno = pyapi::Object::steal(PyLong_FromLong(python_level(level)));
      pyapi::Object answer = levelno ? pyapi::call_method(logger.get(), "isEnabledFor", {levelno.get()})
                                     : pyapi::Object();
      if (!answer) return;
      if (PyObject_IsTrue(answer.get()) == 1) {
        most_verbose = level;
        break;
      }
    }
    bool inserted;
    {
      std::lock_guard lock(mutex_);
      const Cache* current = snapshot_.load(std::memory_order_relaxed);
      inserted = !current->contains(target);
      if (inserted) {
        auto next = new Cache(*current);
        next->try_emplace(std::string(target), Entry{logger.get(), most_verbose});
        snapshot_.store(next, std::memory_order_release);
      }
    }
    // Another thread cached the target first; its entry stands.
    if (inserted) logger.release();
  }

  using Cache = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

  PyObject* logging_;  // the logging module, kept for the life of the process
  // Method names, interned on first use (under the interpreter lock).
  PyObject* is_enabled_for_ = nullptr;
  PyObject* make_record_ = nullptr;
  PyObject* handle_ = nullptr;
  unsigned long main_thread_;  // the only thread Python runs signal handlers on
  mutable std::mutex mutex_;  // serialises writers only
  // Readers test levels on every record without a lock: the cache only grows,
  // once per target, so each growth publishes a new copy and the old copies
  // stay valid (a handful, one per target ever logged, kept for the process).
  std::atomic<const Cache*> snapshot_{new Cache()};
};

// threading.main_thread().ident; nothing with the error set.
std::optional<unsigned long> main_thread_ident() {
  pyapi::Object threading = pyapi::Object::steal(PyImport_ImportModule("threading"));
  if (!threading) return std::nullopt;
  pyapi::Object main = pyapi::call_method(threading.get(), "main_thread", {});
  if (!main) return std::nullopt;
  pyapi::Object ident = pyapi::Object::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return std::nullopt;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<void, std::string> install_python_log_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) {
    pyapi::PyErrorState error = pyapi::PyErrorState::fetch();
    return std::unexpected(error.message());
  }
  std::optional<unsigned long> main_thread = main_thread_ident();
  if (!main_thread || !pyapi::install_exit_hook()) {
    Py_DECREF(logging);
    pyapi::PyErrorState error = pyapi::PyErrorState::fetch();
    return std::unexpected(error.message());
  }
  // A second installation (an import retried after a failure) keeps the first.
  if (!log::install_sink(std::make_shared<PythonLogBridge>(logging, *main_thread))) Py_DECREF(logging);
  log::set_max_level(log::Level::Debug);
  return {};
}

}  // namespace dodidod::dodidod_types
