#include "base_utils/no_memory.hpp"

#include <new>

namespace dodidod::base_utils {
namespace {

// Made at load, while there is memory.
const std::exception_ptr g_no_memory = std::make_exception_ptr(std::bad_alloc());

}  // namespace

const std::exception_ptr& no_memory_error() noexcept { return g_no_memory; }

std::exception_ptr kept_current_exception() noexcept {
  try {
    // Rethrowing the exception being handled makes no new object.
    throw;
  } catch (const std::bad_alloc&) {
    return g_no_memory;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace dodidod::base_utils
