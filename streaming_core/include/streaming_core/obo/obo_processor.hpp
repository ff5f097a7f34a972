#pragma once
// The on-behalf-of processor record. Until the PostgreSQL pool exists this is
// only the disabled processor: no pool, never initialised, so it touches no
// database and its release logs nothing.

namespace dodidod::streaming_core::obo {

class OboProcessor {
 public:
  // A disabled processor.
  OboProcessor() = default;

  bool initialized() const { return initialized_; }
  // Set by `initialize`, also when it finds OBO disabled in the configuration.
  void set_initialized(bool value) { initialized_ = value; }
  // A disabled processor holds no connection pool.
  bool has_pool() const { return false; }

  bool operator==(const OboProcessor&) const = default;

 private:
  bool initialized_ = false;
};

}  // namespace dodidod::streaming_core::obo
