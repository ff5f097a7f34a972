#pragma once
// The error of memory running out, made once while the module loads. Whatever
// keeps a failure for later (a task's result, a call's outcome waiting for its
// event loop) keeps this one in place of a thrown std::bad_alloc: the C++
// runtime makes the object of an exception thrown with no memory left in a
// small emergency pool, and thousands of calls each keeping their own would
// run it dry; the next throw anywhere would then end the process.

#include <exception>

namespace dodidod::base_utils {

// The one made ahead.
const std::exception_ptr& no_memory_error() noexcept;

// The exception being handled, to keep: the one made ahead when it is a
// std::bad_alloc. Called inside a handler only.
std::exception_ptr kept_current_exception() noexcept;

}  // namespace dodidod::base_utils
