/*
 * Takes a set of borrows for a Python-facing call while other Python threads keep running, and
 * turns a refusal into a Python exception. PythonWait releases the interpreter lock around each
 * sleep, polls every 50 ms when a signal watch is set, and ends the wait once that watch reports
 * cancellation.
 */
#include "dodidod_wrap_lib/py_borrows.hpp"

#include <chrono>

#include "dodidod_types/async_utils.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/gil.hpp"

namespace dodidod::dodidod_wrap_lib {
namespace {

class PythonWait final : public base_utils::BorrowWait {
 public:
  PythonWait() { dodidod_types::watch_signals(watch_, raised_); }

  void let_go_around(const std::function<void()>& sleep) override { pyapi::without_gil(sleep); }
  std::optional<std::chrono::milliseconds> poll_interval() const override {
    if (!watch_) return std::nullopt;
    return kSignalCheck;
  }
  // Runs pending signal handlers with the lock taken back; they may call
  // the module again.
  bool stop() override { return watch_ && watch_->cancelled(); }

  void restore_raised() { raised_.restore(); }

 private:
  static constexpr auto kSignalCheck = std::chrono::milliseconds(50);
  pyapi::PyErrorState raised_;
  std::optional<dodidod_types::CancelToken> watch_;
};

}  // namespace

std::optional<base_utils::Borrows> take_borrows(std::initializer_list<base_utils::BorrowNeed> needs) {
  PythonWait wait;
  auto taken = base_utils::Borrows::take(needs, wait);
  if (taken) return std::move(*taken);
  // A refusal gives nullopt with a Python exception in place: the two borrow conflicts raise
  // RuntimeError, and a stopped wait puts back the error state that raised_ holds.
  switch (taken.error()) {
    case base_utils::BorrowRefusal::kAlreadyBorrowed:
      pyapi::raise(PyExc_RuntimeError, "Already borrowed");
      break;
    case base_utils::BorrowRefusal::kAlreadyMutablyBorrowed:
      pyapi::raise(PyExc_RuntimeError, "Already mutably borrowed");
      break;
    case base_utils::BorrowRefusal::kStopped:
      wait.restore_raised();
      break;
  }
  return std::nullopt;
}

}  // namespace dodidod::dodidod_wrap_lib
