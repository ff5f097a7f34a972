/*
 * A log sink that keeps every record it is given in memory, so code can read back what was logged.
 * Each record is copied in under the mutex as it arrives, and each query scans or copies the list
 * under the same lock; capture() hands out one process-wide sink, installed once, and empties it
 * on each call.
 */
#include "base_utils/log_capture.hpp"

#include <stdexcept>

namespace dodidod::base_utils::log {

void CaptureSink::log(const Record& record) {
  std::lock_guard lock(mutex_);
  // File and line are dropped; target and module path become owned strings so they outlive the
  // call.
  records_.push_back({record.level, std::string(record.target), std::string(record.module_path),
                      record.message});
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.target == target) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureSink::messages(std::string_view target, Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.target == target && r.level == level) out.push_back(r.message);
  return out;
}

bool CaptureSink::contains(std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.target == target && r.message == message) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

CaptureSink& capture() {
  // Made once per process: if another sink was installed first, the throw leaves the static unset,
  // so a later call tries again.
  static const std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    if (!install_sink(s)) throw std::logic_error("another log sink is already installed");
    set_max_level(Level::Trace);
    return s;
  }();
  // Cleared on every call, so each caller sees only records logged after it asked.
  sink->clear();
  return *sink;
}

}  // namespace dodidod::base_utils::log
