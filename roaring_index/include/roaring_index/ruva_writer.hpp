#pragma once
// Writes one fingerprint set as one RUVA file holding one document.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "roaring_index/file_io.hpp"
#include "roaring_index/index_error.hpp"
#include "roaring_index/types.hpp"

namespace dodidod::roaring_index {

struct RuvaWriteRequest {
  std::span<const std::uint64_t> fingerprints;  // any order, duplicates allowed
  std::string_view name;                        // hex SHA-256 of the content in practice
  std::string_view output_dir;
  std::string_view file_suffix;                 // ".rbixb" or ".rbixk"
  std::uint64_t rs_1 = 0;
  std::uint64_t rs_2 = 0;
  bool lend_release = false;  // the file replaced let go of by an idle helper (AtomicFile::commit)
};

// The path of the written file, or "" when there are no fingerprints (then
// nothing is created). The file appears whole under its name or not at all.
std::expected<std::string, IndexError> write_ruva_file(const RuvaWriteRequest& request);

struct WrittenRuvaFile {
  std::string path;                   // "" when nothing was written
  std::optional<WrittenImage> image;  // a file small enough to be put out in one piece
};
std::expected<WrittenRuvaFile, IndexError> write_ruva_file_and_image(const RuvaWriteRequest& request);

// Sorts `ids` ascending and drops repeats: the order a file holds them in.
void sort_unique_ids(std::vector<ChunkId>& ids);

// The document id a name stands for: its first 16 bytes read as one
// hexadecimal number (one leading "+" allowed), 0 when they are not one.
DocId doc_id_from_name(std::string_view name);

// Writer of one RUVA file: blobs from offset 76 through a 64 KiB buffer, then
// the tables, then the header; the file takes its name only in `finish`.
class RuvaWriter {
 public:
  // In `dir`, made when missing; `expected_size`: how large the file will
  // likely be, for the buffer.
  static std::expected<RuvaWriter, IndexError> create(const std::string& path, const std::string& dir,
                                                      std::size_t expected_size);

  // Returns the blob's file offset.
  std::expected<std::uint64_t, IndexError> write_blob(std::span<const std::uint8_t> bytes);
  // Room for a blob of `size` bytes, written later with write_at(); returns
  // its offset. A file with such room is not put out whole.
  std::expected<std::uint64_t, IndexError> skip_blob(std::size_t size);
  std::expected<void, IndexError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // The name the file takes in finish(), in the same directory.
  void rename_to(std::string path) { file_.retarget(std::move(path)); }
  void add_document(const RuvaDocEntry& entry);
  // The file's image when it never outgrew the buffer: the whole file then
  // goes out in one write.
  std::expected<std::optional<WrittenImage>, IndexError> finish(bool lend_release = false) &&;

 private:
  explicit RuvaWriter(AtomicFile file) : file_(std::move(file)) {}
  std::expected<void, IoError> buffered(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> flush();
  // Writes `bytes` where the part of the file written out so far ends.
  std::expected<void, IoError> write_out(std::span<const std::uint8_t> bytes);

  AtomicFile file_;
  std::vector<std::uint8_t> buffer_;
  std::vector<RuvaDocEntry> table1_entries_;
  RuvaHeader header_;
  std::uint64_t position_ = kRuvaHeaderSize;
  std::uint64_t buffer_offset_ = kRuvaHeaderSize;  // where buffer_'s first byte goes
};

// A RUVA file begun before its name is known (the name of a body is its
// digest, which may still be being worked out): the nmer list, most of the
// file, goes out at once into an unnamed file of the output directory, and
// finish() writes what the name decides (the metadata, the document table,
// the header) and names the file. finish() writes the file that
// write_ruva_file_and_image() writes for its request, byte for byte: the
// one begun, when the request is the one it was begun with but for its
// name, else anew. `request.name` stands in for the name to come: one as
// long, whose document id takes as many bytes. The fingerprints must stay
// as they are until finish(). A name finish() refuses leaves no file, but
// the directory start() made stays.
class RuvaFileAhead {
 public:
  static std::expected<RuvaFileAhead, IndexError> start(const RuvaWriteRequest& request);
  std::expected<WrittenRuvaFile, IndexError> finish(const RuvaWriteRequest& request) &&;

 private:
  RuvaFileAhead() = default;

  std::span<const ChunkId> given_;   // the list as start() was given it
  std::vector<ChunkId> sorted_;      // the list sorted, when it was given unsorted
  std::span<const ChunkId> chunks_;  // the list as the file holds it
  std::string output_dir_;
  std::string file_suffix_;
  std::uint64_t rs_1_ = 0;
  std::uint64_t rs_2_ = 0;
  std::optional<RuvaWriter> writer_;  // none for an empty list
  std::uint64_t meta_off_ = 0;
  std::size_t meta_size_ = 0;
  std::uint64_t chunks_off_ = 0;
};

}  // namespace dodidod::roaring_index
