#pragma once
// Environment save/restore and small file helpers for the workspace tests.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../roaring_index/test_support.hpp"

namespace ruva_test {

// Saves the named variables and restores them (set or unset) on scope exit.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names = {"VYR_LOCAL_DATA_DIR", "VYR_DEPLOYMENT_MODE", "HOME"}) {
    for (auto& name : names) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_text(const std::string& path) {
  auto bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

inline void write_text(const std::string& path, const std::string& text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

}  // namespace ruva_test
