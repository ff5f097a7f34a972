#include "base_utils/thread_start.hpp"

#include <cxxabi.h>
#include <sys/mman.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace dodidod::base_utils {
namespace {

// Address space kept for a new thread until it has its thread-local storage
// and its first allocator arena: under an address-space limit, the stack
// alone may fit where those then do not.
constexpr std::size_t kHeadroom = std::size_t{1} << 20;

thread_local int t_touched = 0;

// Allocates this thread's storage of this library and of the C++ runtime
// (its exception state, which the first throw on the thread would otherwise
// allocate), the first thing the thread does. Asked of the runtime directly:
// std::uncaught_exceptions() is pure, and a call whose answer is unused is
// compiled out.
void touch_thread_storage() {
  t_touched = 1;
  abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  (void)globals;
}

}  // namespace

ThreadStartError::ThreadStartError(std::error_code code) : std::system_error(code, "failed to spawn thread") {}

std::thread start_thread(std::function<void()> body) {
  void* headroom = ::mmap(nullptr, kHeadroom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (headroom == MAP_FAILED) throw ThreadStartError(std::error_code(errno, std::generic_category()));
  try {
    return std::thread([headroom, body = std::move(body)] {
      ::munmap(headroom, kHeadroom);
      touch_thread_storage();
      body();
    });
  } catch (const std::system_error& error) {
    ::munmap(headroom, kHeadroom);
    throw ThreadStartError(error.code());
  } catch (...) {
    ::munmap(headroom, kHeadroom);
    throw;
  }
}

}  // namespace dodidod::base_utils
