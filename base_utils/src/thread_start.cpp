#include "base_utils/thread_start.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

namespace dodidod::base_utils {
namespace {

// Address space kept for a new thread until it has its thread-local storage
// and its first allocator arena: under an address-space limit, the stack
// alone may fit where those then do not.
constexpr std::size_t kHeadroom = std::size_t{1} << 20;

thread_local bool t_ready = false;

constexpr std::size_t kUnknown = ~std::size_t{0};

// The size of the C++ runtime's thread-local block: the C library allocates
// that much on a thread's first touch of it. Zero when it cannot be told.
std::size_t runtime_storage_size() noexcept {
  // Threads that ask at once each find the same; no one-time guard, which a
  // fork could leave half taken.
  static constinit std::atomic<std::size_t> known{kUnknown};
  if (const std::size_t size = known.load(std::memory_order_acquire); size != kUnknown) return size;
  const std::size_t size = [] {
    Dl_info runtime{};
    if (::dladdr(reinterpret_cast<void*>(&abi::__cxa_get_globals), &runtime) == 0) return std::size_t{0};
    std::pair<const void*, std::size_t> found{runtime.dli_fbase, 0};
    ::dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
          auto& [base, size] = *static_cast<std::pair<const void*, std::size_t>*>(data);
          const ElfW(Phdr)* first = nullptr;
          const ElfW(Phdr)* tls = nullptr;
          for (int i = 0; i < object->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = object->dlpi_phdr[i];
            if (header.p_type == PT_LOAD && first == nullptr) first = &header;
            if (header.p_type == PT_TLS) tls = &header;
          }
          const auto page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
          if (first == nullptr || object->dlpi_addr + (first->p_vaddr & ~(page - 1)) !=
                                      reinterpret_cast<ElfW(Addr)>(base))
            return 0;
          size = tls != nullptr ? tls->p_memsz : 0;
          return 1;
        },
        &found);
    return found.second;
  }();
  known.store(size, std::memory_order_release);
  return size;
}

}  // namespace

bool ready_thread_storage() noexcept {
  if (t_ready) return true;
  // The C library ends the process when it cannot allocate the block, so
  // this thread first allocates that much itself and frees it: the freed
  // block stays in the thread's own cache for the C library to take.
  if (const std::size_t size = runtime_storage_size(); size != 0) {
    void* room = std::malloc(size);
    if (room == nullptr) return false;
    std::free(room);
  }
  // Asked of the runtime directly: std::uncaught_exceptions() is pure, and a
  // call whose answer is unused is compiled out.
  abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  (void)globals;
  t_ready = true;
  return true;
}

namespace {

// This library's own thread-locals are in the static block the thread got
// with its stack; the C++ runtime's (its exception state, which the first
// throw on the thread would otherwise allocate) is allocated the first thing
// the thread does.
void touch_thread_storage() { (void)ready_thread_storage(); }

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
