// Memory of reading RUVA files whose table entries share bodies: a binary of
// its own, as it replaces the global allocation functions to count the bytes
// live at once. (Under AddressSanitizer the sanitizer owns those functions;
// the reader's fuzz target checks the same bound there.)

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "roaring_index/msgpack.hpp"
#include "roaring_index/ruva_reader.hpp"
#include "test_support.hpp"

#if !defined(__SANITIZE_ADDRESS__)
namespace {

bool g_counting = false;
long long g_live = 0;
long long g_peak = 0;

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting) {
    g_live += static_cast<long long>(malloc_usable_size(p));
    if (g_live > g_peak) g_peak = g_live;
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  if (g_counting) g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
#endif

namespace {

using namespace dodidod::roaring_index;
using namespace ruva_test;

// A file of one metadata blob and `lists` chunk lists of `ids` ids each,
// then `entries` table entries; entry i names list i % lists, or, when
// `step` is given, the list bytes `step` × i bytes into the first list.
Bytes shared_body_file(std::uint64_t entries, std::uint64_t lists, std::uint64_t ids, std::uint64_t step = 0) {
  DocMetadata meta;
  meta.filename = std::string(200, 'f');
  const Bytes blob = encode_doc_metadata(meta);
  Bytes bodies = blob;
  for (std::uint64_t l = 0; l < lists; ++l) {
    put_le(bodies, ids, 8);
    for (std::uint64_t i = 0; i < ids; ++i) put_le(bodies, l * ids + i, 8);
  }
  const std::uint64_t list_size = 8 + 8 * ids;
  const std::uint64_t table1 = 76 + bodies.size();
  Bytes out = {0x52, 0x42, 0x49, 0x58};
  put_le(out, 1, 4);
  put_le(out, 1, 4);
  put_le(out, entries, 8);
  put_le(out, 0, 16);
  put_le(out, table1, 8);
  put_le(out, table1 + 28 * entries, 8);
  put_le(out, table1 + 28 * entries, 8);
  put_le(out, 0, 16);
  out.insert(out.end(), bodies.begin(), bodies.end());
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t chunks_off = 76 + blob.size() + (step ? step * e : (e % lists) * list_size);
    put_le(out, e, 8);
    put_le(out, 76, 8);
    put_le(out, chunks_off, 8);
    put_le(out, list_size, 4);
  }
  return out;
}

struct Read {
  std::expected<std::vector<RuvaDocument>, IndexError> documents;
  long long peak_bytes;
};

Read read_counted(const Bytes& file) {
  TempDir tmp;
  write_file(tmp / "shared.rbixb", file);
  auto reader = RuvaReader::open(tmp / "shared.rbixb");
  EXPECT_TRUE(reader.has_value());
#if !defined(__SANITIZE_ADDRESS__)
  g_live = g_peak = 0;
  g_counting = true;
#endif
  auto documents = read_ruva_documents(*reader);
#if !defined(__SANITIZE_ADDRESS__)
  g_counting = false;
  return {std::move(documents), g_peak};
#else
  return {std::move(documents), 0};
#endif
}

TEST(RuvaReaderMemory, EntriesNamingOneBodyShareIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "allocation counting needs the plain allocator";
#endif
  // 40,000 entries over one list of 8,192 ids: 1.2 MB of file, which copied
  // per entry would be 2.6 GB of ids.
  const Bytes file = shared_body_file(40000, 1, 8192);
  Read read = read_counted(file);
  ASSERT_TRUE(read.documents.has_value()) << read.documents.error().display();
  const auto& docs = *read.documents;
  ASSERT_EQ(docs.size(), 40000u);
  EXPECT_EQ(docs.back().doc_id, 39999u);
  EXPECT_EQ(docs.back().chunks->size(), 8192u);
  EXPECT_EQ(docs.back().chunks->back(), 8191u);
  EXPECT_EQ(docs.back().metadata->filename, std::string(200, 'f'));
  EXPECT_LT(read.peak_bytes, static_cast<long long>(8 * file.size())) << file.size();

  // Several lists, each shared by many entries, read as their own sets.
  read = read_counted(shared_body_file(3000, 3, 1000));
  ASSERT_TRUE(read.documents.has_value());
  for (std::size_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(read.documents->at(i).chunks->front(), (i % 3) * 1000) << i;
    ASSERT_EQ(read.documents->at(i).chunks.get(), read.documents->at(i % 3).chunks.get()) << i;
  }
}

TEST(RuvaReaderMemory, OverlappingListsAreRefusedBeforeTheyGrowSquare) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "allocation counting needs the plain allocator";
#endif
  // Entry i starts its list 8 × i bytes into the first one: each reads as a
  // different, long set. A well-formed file never lays bodies over each other.
  const Bytes file = shared_body_file(2000, 1, 2000, 8);
  Read read = read_counted(file);
  ASSERT_FALSE(read.documents.has_value());
  EXPECT_EQ(read.documents.error().display(), "invalid data format: Overlapping document bodies in .ruva file");
  EXPECT_LT(read.peak_bytes, static_cast<long long>(8 * file.size())) << file.size();
}

}  // namespace
