#include "roaring_index/ruva_writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "base_utils/digit_sort.hpp"
#include "base_utils/large_buffer.hpp"
#include "roaring_index/msgpack.hpp"

namespace dodidod::roaring_index {

namespace {

// A file of up to this size (the nmers of a body of about a megabyte) is put
// out whole, in one write.
constexpr std::size_t kBufferSize = 65536;

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

namespace {

template <int kBits>
constexpr std::size_t kBuckets = std::size_t{1} << kBits;

template <int kBits>
std::size_t digit_of(std::uint64_t id, int d) {
  return static_cast<std::size_t>(id >> (kBits * d)) & (kBuckets<kBits> - 1);
}

// Turns the counts of a digit into where each of its values goes first;
// false when all the ids have one value there (nothing to sort by it).
template <std::size_t kSize>
bool to_offsets(std::array<std::size_t, kSize>& count, std::size_t n) {
  if (std::find(count.begin(), count.end(), n) != count.end()) return false;
  std::size_t at = 0;
  for (auto& c : count) {
    const std::size_t k = c;
    c = at;
    at += k;
  }
  return true;
}

std::uint32_t word_at(const unsigned char* words, std::size_t i) {
  std::uint32_t word;
  std::memcpy(&word, words + 4 * i, 4);
  return word;
}

// Ids of at most 32 bits (nmers of the usual key size) are sorted as 32-bit
// words inside the list's own memory, which the run needs at its fullest:
// packed into its first half, sorted through its second, then widened back.
// Each pass reads a word before its bytes are written over. Digits of
// `kBits` bits: narrow ones cost more passes, wide ones more counters.
template <int kBits>
void sort_narrow_ids(std::vector<ChunkId>& ids) {
  constexpr int kDigits = (32 + kBits - 1) / kBits;
  const std::size_t n = ids.size();
  auto* const bytes = reinterpret_cast<unsigned char*>(ids.data());
  std::vector<std::array<std::size_t, kBuckets<kBits>>> counts(kDigits, std::array<std::size_t, kBuckets<kBits>>{});
  for (std::size_t i = 0; i < n; ++i) {
    const auto word = static_cast<std::uint32_t>(ids[i]);
    for (int d = 0; d < kDigits; ++d) ++counts[d][digit_of<kBits>(word, d)];
    std::memcpy(bytes + 4 * i, &word, 4);
  }
  unsigned char* from = bytes;
  unsigned char* to = bytes + 4 * n;
  for (int d = 0; d < kDigits; ++d) {
    auto& count = counts[d];
    if (!to_offsets(count, n)) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t word = word_at(from, i);
      std::memcpy(to + 4 * count[digit_of<kBits>(word, d)]++, &word, 4);
    }
    std::swap(from, to);
  }
  if (from == bytes) {
    for (std::size_t i = n; i-- > 0;) ids[i] = word_at(from, i);
  } else {
    for (std::size_t i = 0; i < n; ++i) ids[i] = word_at(from, i);
  }
}

}  // namespace

// A run hands over up to millions of nmers, and even a small body some
// hundreds, which a comparison sort takes several times as long over: all but
// the shortest lists are sorted by digits, least significant first.
void sort_unique_ids(std::vector<ChunkId>& ids) {
  constexpr std::size_t kRadixFrom = 64;
  constexpr std::size_t kWideDigitsFrom = 1024;
  constexpr std::size_t kWideIdsRadixFrom = 4096;
  const std::size_t n = ids.size();
  if (n < kRadixFrom) {
    std::sort(ids.begin(), ids.end());
  } else if (std::all_of(ids.begin(), ids.end(), [](ChunkId id) { return id >> 32 == 0; })) {
    if (n < kWideDigitsFrom) {
      sort_narrow_ids<8>(ids);
    } else {
      sort_narrow_ids<11>(ids);
    }
  } else if (n < kWideIdsRadixFrom) {
    std::sort(ids.begin(), ids.end());
  } else {
    // Wider ids go through a copy of the list.
    base_utils::sort_by_key_digits(ids, [](ChunkId id) { return id; }, base_utils::large_vector<ChunkId>(n));
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

DocId doc_id_from_name(std::string_view name) {
  std::string_view digits = name.substr(0, 16);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  DocId value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    value = (value << 4) | static_cast<DocId>(d);
  }
  return value;
}

std::expected<RuvaWriter, IndexError> RuvaWriter::create(const std::string& path, const std::string& dir,
                                                        std::size_t expected_size) {
  // The directory is there for all but a first write: it is made (or found
  // unusable, with the error that gives) only when the file cannot be.
  auto file = AtomicFile::create(path);
  if (!file) {
    if (auto r = create_dir_all(dir); !r) return std::unexpected(index_error_from_io(r.error()));
    auto again = AtomicFile::create(path);
    if (!again) return std::unexpected(index_error_from_io(again.error()));
    file.emplace(std::move(*again));
  }
  RuvaWriter writer(std::move(*file));
  // Room for the header too, which a file put out whole is written with.
  writer.buffer_.reserve(std::min(expected_size, kBufferSize) + kRuvaHeaderSize);
  return writer;
}

std::expected<void, IoError> RuvaWriter::write_out(std::span<const std::uint8_t> bytes) {
  auto r = file_.pwrite_all(bytes.data(), bytes.size(), buffer_offset_);
  buffer_offset_ += bytes.size();
  return r;
}

std::expected<void, IoError> RuvaWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = write_out(buffer_);
  buffer_.clear();
  return r;
}

std::expected<void, IoError> RuvaWriter::buffered(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto r = flush(); !r) return r;
  }
  if (bytes.size() >= kBufferSize) return write_out(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<std::uint64_t, IndexError> RuvaWriter::skip_blob(std::size_t size) {
  if (auto r = flush(); !r) return std::unexpected(index_error_from_io(r.error()));
  const std::uint64_t offset = position_;
  position_ += size;
  buffer_offset_ += size;
  return offset;
}

std::expected<void, IndexError> RuvaWriter::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto r = file_.pwrite_all(bytes.data(), bytes.size(), offset); !r)
    return std::unexpected(index_error_from_io(r.error()));
  return {};
}

std::expected<std::uint64_t, IndexError> RuvaWriter::write_blob(std::span<const std::uint8_t> bytes) {
  const std::uint64_t offset = position_;
  if (auto r = buffered(bytes); !r) return std::unexpected(index_error_from_io(r.error()));
  position_ += bytes.size();
  return offset;
}

void RuvaWriter::add_document(const RuvaDocEntry& entry) {
  table1_entries_.push_back(entry);
  ++header_.doc_count;
}

std::expected<std::optional<WrittenImage>, IndexError> RuvaWriter::finish(bool lend_release) && {
  std::vector<std::uint8_t> tables;
  header_.table1_offset = position_;
  for (const auto& e : table1_entries_) {
    put_le(tables, e.doc_id, 8);
    put_le(tables, e.meta_off, 8);
    put_le(tables, e.chunks_off, 8);
    put_le(tables, e.chunks_len, 4);
  }
  position_ += kRuvaDocEntrySize * table1_entries_.size();
  // Tables 2 and 3 have no entries in any file this system writes.
  header_.table2_offset = position_;
  header_.table3_offset = position_;
  if (auto r = buffered(tables); !r) return std::unexpected(index_error_from_io(r.error()));

  std::vector<std::uint8_t> head(std::begin(kRuvaMagic), std::end(kRuvaMagic));
  put_le(head, header_.version, 4);
  put_le(head, (header_.flag_0 ? 1u : 0u) | (header_.flag_1 ? 2u : 0u), 4);
  for (std::uint64_t word : {header_.doc_count, header_.reserved_0, header_.reserved_1,
                             header_.table1_offset, header_.table2_offset, header_.table3_offset,
                             header_.reserved_2, header_.reserved_3})
    put_le(head, word, 8);
  std::optional<WrittenImage> image;
  if (buffer_offset_ == kRuvaHeaderSize) {  // nothing written out yet: all of it is in the buffer
    buffer_.insert(buffer_.begin(), head.begin(), head.end());
    if (auto r = file_.pwrite_all(buffer_.data(), buffer_.size(), 0); !r)
      return std::unexpected(index_error_from_io(r.error()));
    auto status = file_.status();
    if (!status) return std::unexpected(index_error_from_io(status.error()));
    image = WrittenImage{*status, std::move(buffer_)};
  } else {
    if (auto r = flush(); !r) return std::unexpected(index_error_from_io(r.error()));
    if (auto r = file_.pwrite_all(head.data(), head.size(), 0); !r)
      return std::unexpected(index_error_from_io(r.error()));
  }
  if (auto r = file_.commit(lend_release); !r) return std::unexpected(index_error_from_io(r.error()));
  return image;
}

std::expected<std::string, IndexError> write_ruva_file(const RuvaWriteRequest& request) {
  auto written = write_ruva_file_and_image(request);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->path);
}

namespace {

// Refused before the directory is made, so a bad path leaves nothing behind.
std::expected<void, IndexError> check_file_name(std::string_view output_dir, std::string_view name,
                                                std::string_view file_suffix) {
  if (has_nul(output_dir) || has_nul(name) || has_nul(file_suffix))
    return std::unexpected(index_error_from_io(IoError::nul_in_path()));
  // The name and the suffix make one file name: a separator in either would
  // lead into another directory (through one named like the file, out of
  // output_dir altogether).
  if (name.find('/') != std::string_view::npos || file_suffix.find('/') != std::string_view::npos)
    return std::unexpected(index_error_from_io(IoError::separator_in_name()));
  return {};
}

std::string ruva_path(const RuvaWriteRequest& request, std::string_view name) {
  return join_path(request.output_dir,
                   fmt::format("{}-{}-{}{}", name, request.rs_1, request.rs_2, request.file_suffix));
}

std::expected<std::vector<std::uint8_t>, IndexError> metadata_blob(const RuvaWriteRequest& request,
                                                                   std::string_view name) {
  const DocId doc_id = doc_id_from_name(name);
  DocMetadata metadata;
  metadata.doc_id = doc_id;
  metadata.filename = std::string(name);
  metadata.content_hash = doc_id;
  metadata.ingested_at = now_seconds();
  metadata.attributes["nmers_1"] = fmt::format("{}", request.rs_1);
  metadata.attributes["nmers_2"] = fmt::format("{}", request.rs_2);
  metadata.attributes["object_id"] = fmt::format("{}-{}-{}", name, request.rs_1, request.rs_2);
  try {
    return encode_doc_metadata(metadata);
  } catch (const std::bad_alloc& e) {
    return std::unexpected(IndexError::serialization(e.what()));
  }
}

// The list as a file holds it: `ids` itself when the caller sorted it,
// else a sorted copy in `sorted`.
std::span<const ChunkId> sorted_list(std::span<const ChunkId> ids, std::vector<ChunkId>& sorted) {
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end()) return ids;
  sorted = base_utils::large_copy(ids.data(), ids.data() + ids.size());
  sort_unique_ids(sorted);
  return sorted;
}

std::expected<RuvaWriter, IndexError> create_writer(const RuvaWriteRequest& request, const std::string& path,
                                                    std::span<const ChunkId> chunks) {
  // The nmer list, its count and the document table, and the metadata.
  constexpr std::size_t kMetadataRoom = 512;
  return RuvaWriter::create(path, std::string(request.output_dir),
                            8 * chunks.size() + 8 + kRuvaDocEntrySize + kMetadataRoom);
}

// The nmer list as a blob, its count first; returns its offset.
std::expected<std::uint64_t, IndexError> write_nmer_list(RuvaWriter& writer, std::span<const ChunkId> chunks) {
  // The list goes out in pieces: a body's list is not held a second time.
  constexpr std::size_t kPieceWords = 8192;
  std::array<std::uint8_t, 8 * kPieceWords> piece;
  std::size_t filled = 0;
  std::optional<std::uint64_t> chunks_off;
  const auto flush = [&]() -> std::expected<void, IndexError> {
    auto off = writer.write_blob(std::span(piece.data(), filled));
    if (!off) return std::unexpected(off.error());
    if (!chunks_off) chunks_off = *off;
    filled = 0;
    return {};
  };
  const auto put = [&](std::uint64_t word) -> std::expected<void, IndexError> {
    for (int b = 0; b < 8; ++b) piece[filled++] = static_cast<std::uint8_t>(word >> (8 * b));
    if (filled == piece.size()) return flush();
    return {};
  };
  if (auto r = put(chunks.size()); !r) return std::unexpected(r.error());
  for (const ChunkId id : chunks)
    if (auto r = put(id); !r) return std::unexpected(r.error());
  if (filled != 0 || !chunks_off)
    if (auto r = flush(); !r) return std::unexpected(r.error());
  return *chunks_off;
}

std::uint32_t nmer_list_size(std::span<const ChunkId> chunks) {
  return static_cast<std::uint32_t>(8 + 8 * chunks.size());
}

}  // namespace

std::expected<WrittenRuvaFile, IndexError> write_ruva_file_and_image(const RuvaWriteRequest& request) {
  if (request.fingerprints.empty()) return WrittenRuvaFile{};
  if (auto ok = check_file_name(request.output_dir, request.name, request.file_suffix); !ok)
    return std::unexpected(ok.error());

  // A list the caller already sorted is written as it is, not copied.
  std::vector<ChunkId> sorted;
  const std::span<const ChunkId> chunks = sorted_list(request.fingerprints, sorted);
  const std::string path = ruva_path(request, request.name);
  auto writer = create_writer(request, path, chunks);
  if (!writer) return std::unexpected(writer.error());

  auto meta_bytes = metadata_blob(request, request.name);
  if (!meta_bytes) return std::unexpected(meta_bytes.error());
  auto meta_off = writer->write_blob(*meta_bytes);
  if (!meta_off) return std::unexpected(meta_off.error());
  auto chunks_off = write_nmer_list(*writer, chunks);
  if (!chunks_off) return std::unexpected(chunks_off.error());

  writer->add_document({doc_id_from_name(request.name), *meta_off, *chunks_off, nmer_list_size(chunks)});
  auto image = std::move(*writer).finish(request.lend_release);
  if (!image) return std::unexpected(image.error());
  return WrittenRuvaFile{path, std::move(*image)};
}

std::expected<RuvaFileAhead, IndexError> RuvaFileAhead::start(const RuvaWriteRequest& request) {
  RuvaFileAhead ahead;
  ahead.output_dir_ = std::string(request.output_dir);
  ahead.file_suffix_ = std::string(request.file_suffix);
  ahead.rs_1_ = request.rs_1;
  ahead.rs_2_ = request.rs_2;
  ahead.given_ = request.fingerprints;
  if (request.fingerprints.empty()) return ahead;
  if (auto ok = check_file_name(request.output_dir, request.name, request.file_suffix); !ok)
    return std::unexpected(ok.error());
  ahead.chunks_ = sorted_list(request.fingerprints, ahead.sorted_);
  auto writer = create_writer(request, ruva_path(request, request.name), ahead.chunks_);
  if (!writer) return std::unexpected(writer.error());
  ahead.writer_.emplace(std::move(*writer));
  auto meta_bytes = metadata_blob(request, request.name);
  if (!meta_bytes) return std::unexpected(meta_bytes.error());
  ahead.meta_size_ = meta_bytes->size();
  auto meta_off = ahead.writer_->skip_blob(ahead.meta_size_);
  if (!meta_off) return std::unexpected(meta_off.error());
  ahead.meta_off_ = *meta_off;
  auto chunks_off = write_nmer_list(*ahead.writer_, ahead.chunks_);
  if (!chunks_off) return std::unexpected(chunks_off.error());
  ahead.chunks_off_ = *chunks_off;
  return ahead;
}

std::expected<WrittenRuvaFile, IndexError> RuvaFileAhead::finish(const RuvaWriteRequest& request) && {
  // Another list, place or size than the file begun: it is written anew
  // (the one begun goes when this does).
  if (!writer_ || request.fingerprints.data() != given_.data() || request.fingerprints.size() != given_.size() ||
      request.output_dir != output_dir_ || request.file_suffix != file_suffix_ || request.rs_1 != rs_1_ ||
      request.rs_2 != rs_2_)
    return write_ruva_file_and_image(request);
  const std::string_view name = request.name;
  if (auto ok = check_file_name(output_dir_, name, file_suffix_); !ok) return std::unexpected(ok.error());
  auto meta_bytes = metadata_blob(request, name);
  if (!meta_bytes) return std::unexpected(meta_bytes.error());
  // So would a metadata blob of another size, which would move the list.
  if (meta_bytes->size() != meta_size_) return write_ruva_file_and_image(request);
  if (auto r = writer_->write_at(meta_off_, *meta_bytes); !r) return std::unexpected(r.error());
  writer_->add_document({doc_id_from_name(name), meta_off_, chunks_off_, nmer_list_size(chunks_)});
  std::string path = ruva_path(request, name);
  writer_->rename_to(path);
  auto image = std::move(*writer_).finish(request.lend_release);
  if (!image) return std::unexpected(image.error());
  return WrittenRuvaFile{std::move(path), std::move(*image)};
}

}  // namespace dodidod::roaring_index
