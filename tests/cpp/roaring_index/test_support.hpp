/*
 * Builds the raw bytes of single-document RUVA files, and reads and writes them, for tests.
 * FileSpec holds the metadata and chunk-list bodies plus optional overrides for individual header
 * and entry fields. build_file lays these out as a 76-byte header, then the bodies, then a 28-byte
 * entry record. Tests set an override to corrupt exactly one field while every other offset stays
 * consistent. TempDir gives each test its own directory, which is deleted when the TempDir goes
 * out of scope.
 */
#pragma once
// Helpers for building RUVA files byte by byte in tests.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace ruva_test {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `bytes` bytes of v, least significant first. For example, v = 0x0102 with bytes
// = 2 appends 0x02 then 0x01. Higher bytes of v are dropped.
inline void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Inverse of put_le: starts at the highest-addressed byte and shifts each lower one in below it.
// Indexing is unchecked, so the caller keeps at + bytes within in.size().
inline std::uint64_t get_le(const Bytes& in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

// The count is written separately from ids, so a test can make the stored count disagree with the
// number of ids that follow it.
inline Bytes chunk_list(const std::vector<std::uint64_t>& ids, std::uint64_t count) {
  Bytes out;
  put_le(out, count, 8);
  for (auto id : ids) put_le(out, id, 8);
  return out;
}

// Each unset optional falls back to the value build_file computes. The setters return *this so
// overrides can be chained after construction.
struct FileSpec {
  Bytes metadata;
  Bytes chunks;
  std::uint64_t entry_doc_id = 1;
  std::uint32_t version = 1;
  std::uint32_t flags = 1;
  std::optional<std::uint64_t> doc_count;      // default 1
  std::optional<std::uint64_t> table1_offset;  // default: after the bodies
  std::optional<std::uint32_t> chunks_len;     // default: chunks.size()
  std::optional<std::uint64_t> meta_off;       // default 76

  FileSpec(Bytes meta, Bytes list) : metadata(std::move(meta)), chunks(std::move(list)) {}
  FileSpec& doc_id(std::uint64_t v) { entry_doc_id = v; return *this; }
  FileSpec& version_flags(std::uint32_t v, std::uint32_t f) { version = v; flags = f; return *this; }
  FileSpec& count(std::uint64_t v) { doc_count = v; return *this; }
  FileSpec& table1(std::uint64_t v) { table1_offset = v; return *this; }
  FileSpec& len(std::uint32_t v) { chunks_len = v; return *this; }
  FileSpec& meta_at(std::uint64_t v) { meta_off = v; return *this; }
};

// A one-document file laid out as the writer lays it out, with overrides.
inline Bytes build_file(const FileSpec& layout) {
  // Only the stored metadata offset is overridden here; the bytes are still placed at 76 +
  // metadata size, so an override makes the record point somewhere else.
  const std::uint64_t meta_off = layout.meta_off.value_or(76);
  // 76 is the header length: three 4-byte fields plus eight 8-byte fields. The metadata follows it
  // directly.
  const std::uint64_t chunks_off = 76 + layout.metadata.size();
  // By default this points just past the chunk bodies, where the entry record starts. For example,
  // empty metadata and a 16-byte chunk list give chunks_off 76 and table1 92.
  const std::uint64_t table1 = layout.table1_offset.value_or(chunks_off + layout.chunks.size());
  Bytes out = {0x52, 0x42, 0x49, 0x58};
  put_le(out, layout.version, 4);
  put_le(out, layout.flags, 4);
  put_le(out, layout.doc_count.value_or(1), 8);
  put_le(out, 0, 8);
  put_le(out, 0, 8);
  put_le(out, table1, 8);
  // Body end plus the 28-byte entry record equals the total output size; in the example above that
  // is 120.
  put_le(out, chunks_off + layout.chunks.size() + 28, 8);
  put_le(out, chunks_off + layout.chunks.size() + 28, 8);
  put_le(out, 0, 8);
  put_le(out, 0, 8);
  out.insert(out.end(), layout.metadata.begin(), layout.metadata.end());
  out.insert(out.end(), layout.chunks.begin(), layout.chunks.end());
  put_le(out, layout.entry_doc_id, 8);
  put_le(out, meta_off, 8);
  put_le(out, chunks_off, 8);
  // A 4-byte length, so a chunk list over 4 GiB would be truncated by the cast.
  put_le(out, layout.chunks_len.value_or(static_cast<std::uint32_t>(layout.chunks.size())), 4);
  return out;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole stream to its end in binary mode.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  // Truncation means a shorter write never leaves old trailing bytes behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp rewrites the XXXXXX in the template in place and creates the directory, so
    // concurrent tests get distinct directories.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ruva_test_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Joins a name onto the directory and returns it as a string, which is how tests build their
  // paths.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace ruva_test
