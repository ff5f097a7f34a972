#pragma once
// Borrows of the records of Python objects (base_utils/borrow_line.hpp),
// asked with the interpreter lock held. A call that must wait sleeps with the
// lock let go, and on the main thread runs pending signal handlers meanwhile.

#include <initializer_list>
#include <optional>

#include "base_utils/borrow_line.hpp"

namespace dodidod::dodidod_wrap_lib {

// The borrows, or nothing with the Python error set: RuntimeError "Already
// borrowed" or "Already mutably borrowed", or the exception a signal handler
// raised while the call waited (Ctrl-C's KeyboardInterrupt).
std::optional<base_utils::Borrows> take_borrows(std::initializer_list<base_utils::BorrowNeed> needs);

}  // namespace dodidod::dodidod_wrap_lib
