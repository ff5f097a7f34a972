#pragma once
// Starting a thread where the process may be short of threads or memory. A
// new thread's first touch of this library's (and the C++ runtime's)
// thread-local storage allocates it, and the C library ends the process when
// that allocation fails: so the thread's storage is allocated first thing,
// with address space kept free for it until then, and a thread that cannot
// be started that way is an error for the caller to report.

#include <functional>
#include <system_error>
#include <thread>

namespace dodidod::base_utils {

// No thread could be started: the process is at its thread limit or out of
// memory.
class ThreadStartError : public std::system_error {
 public:
  explicit ThreadStartError(std::error_code code);
};

// Allocates the calling thread's share of the C++ runtime's thread-local
// storage if it has none yet; false, with nothing allocated, when memory is
// too short for it. A thread that did not come from start_thread calls this
// before it can throw.
bool ready_thread_storage() noexcept;

// Starts `body` on a new thread. Throws ThreadStartError when none can be
// started, std::bad_alloc when `body` cannot be copied.
std::thread start_thread(std::function<void()> body);

}  // namespace dodidod::base_utils
