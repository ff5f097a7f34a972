#pragma once
// A record route of tests: keeps what is routed to it, with the thread that
// handed each record over.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/log.hpp"

namespace dodidod::test_support {

class Mailbox final : public base_utils::log::RecordRoute {
 public:
  void take(base_utils::log::OwnedRecord record) override {
    std::lock_guard lock(mutex_);
    taken_.push_back(record.message);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> taken_;
  std::vector<std::thread::id> threads_;
};

}  // namespace dodidod::test_support
