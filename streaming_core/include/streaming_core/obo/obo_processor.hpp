#pragma once
// The on-behalf-of processor: a flag and a shared handle to the connection
// pool. Copies share the pool; it closes when the last holder lets go. Holders
// let go through `release`, which logs, at the end of their work: never in a
// destructor, since the log sink may need the interpreter lock.

#include <memory>

#include "streaming_core/obo/pg_pool.hpp"

namespace dodidod::streaming_core::obo {

class OboProcessor {
 public:
  // A disabled processor.
  OboProcessor() = default;

  bool initialized() const { return initialized_; }
  // Set by `initialize`, also when it finds OBO disabled in the configuration.
  void set_initialized(bool value) { initialized_ = value; }
  bool has_pool() const { return pool_ != nullptr; }
  const std::shared_ptr<PgPool>& pool() const { return pool_; }
  void set_pool(std::shared_ptr<PgPool> pool) { pool_ = std::move(pool); }
  // Initialised and holding a pool: the only state in which decisions ask the
  // database.
  bool usable() const { return initialized_ && pool_ != nullptr; }

  bool operator==(const OboProcessor&) const = default;

 private:
  std::shared_ptr<PgPool> pool_;
  bool initialized_ = false;
};

// Lets go of this copy's share of the pool, logging the release lines when it
// held one. Call it outside native locks. The copy keeps its flag.
void release(OboProcessor& processor);

}  // namespace dodidod::streaming_core::obo
