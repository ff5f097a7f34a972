// Arbitrary bytes opened and read as an RUVA file must never crash the reader,
// and what it allocates must stay linear in the file's size: no single
// allocation beyond what the file's size allows (byte buffers and id lists at
// most the file's size, small fixed buffers aside; the document list at most
// one document per 28-byte table entry the file can hold), and the bytes live
// at once, the documents list with everything it holds included, within a
// fixed multiple of the file's size. Malloc and free hooks check the read.

#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "roaring_index/ruva_reader.hpp"

namespace {

using namespace dodidod::roaring_index;

constexpr std::size_t kSmallAllocation = 4096;

thread_local bool armed = false;
thread_local std::size_t file_size = 0;

bool allowed(std::size_t size) {
  if (size <= kSmallAllocation || size <= file_size) return true;
  // The document list: a whole number of documents, as many as table 1 fits
  // in the file, with the vector's doubling.
  const std::size_t max_docs = 2 * (file_size / kRuvaDocEntrySize + 1);
  return size % sizeof(RuvaDocument) == 0 && size / sizeof(RuvaDocument) <= max_docs;
}

// Decoded metadata costs more than its bytes in the file (an attribute of a
// one-byte key and an empty value is three bytes there and a map node here),
// but never more than this many times over.
constexpr std::size_t kLiveBytesPerFileByte = 128;
constexpr std::size_t kLiveBytesSlack = 1 << 20;

thread_local long long live_bytes = 0;  // allocated less freed while armed

void on_malloc(const volatile void*, std::size_t size) {
  if (!armed) return;
  live_bytes += static_cast<long long>(size);
  const bool too_much = static_cast<unsigned long long>(std::max(live_bytes, 0LL)) >
                        kLiveBytesPerFileByte * file_size + kLiveBytesSlack;
  if (allowed(size) && !too_much) return;
  armed = false;
  std::fprintf(stderr, "ruva_reader_fuzz: allocation of %zu bytes (%lld live) for a file of %zu bytes\n", size,
               live_bytes, file_size);
  std::abort();
}

void on_free(const volatile void* pointer) {
  if (armed && pointer != nullptr)
    live_bytes -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer)));
}

// An anonymous in-memory file, opened by the reader through its /proc path,
// so no run leaves a file behind.
int scratch_fd = -1;
std::string scratch_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free)) std::abort();
  scratch_fd = ::memfd_create("ruva_reader_fuzz", MFD_CLOEXEC);
  if (scratch_fd < 0) std::abort();
  scratch_path = "/proc/self/fd/" + std::to_string(scratch_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(scratch_fd, 0) != 0) std::abort();
  if (size && ::pwrite(scratch_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  file_size = size;
  live_bytes = 0;
  armed = true;
  {
    auto reader = RuvaReader::open(scratch_path);
    if (reader) {
      auto documents = read_ruva_documents(*reader);
      if (documents) {
        for (const auto& d : *documents) {
          const auto& chunks = *d.chunks;
          for (std::size_t i = 1; i < chunks.size(); ++i)
            if (chunks[i - 1] >= chunks[i]) std::abort();  // sets are sorted, each id once
        }
      } else if (documents.error().display().empty()) {
        std::abort();
      }
    } else if (reader.error().display().empty()) {
      std::abort();
    }
  }
  armed = false;
  return 0;
}
