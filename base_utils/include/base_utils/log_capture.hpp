#pragma once
// A sink that records every line, for tests that assert exact log texts.

#include <mutex>
#include <string>
#include <vector>

#include "base_utils/log.hpp"

namespace dodidod::base_utils::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string module_path;
  std::string message;
};

class CaptureSink final : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record& record) override;

  std::vector<CapturedRecord> records() const;
  // Messages of one target, in emission order.
  std::vector<std::string> messages(std::string_view target) const;
  // Messages of one target at one level.
  std::vector<std::string> messages(std::string_view target, Level level) const;
  bool contains(std::string_view target, std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs (once per process) a capture sink at trace level and returns it,
// cleared. Tests call it at the start of each case that checks log lines.
CaptureSink& capture();

}  // namespace dodidod::base_utils::log
