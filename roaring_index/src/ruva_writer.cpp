#include "roaring_index/ruva_writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include <fmt/format.h>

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

// Wider ids go through a copy of the list, skipping the high digits in which
// all of them agree.
void sort_wide_ids(std::vector<ChunkId>& ids) {
  constexpr int kBits = 11;
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  std::vector<std::array<std::size_t, kBuckets<kBits>>> counts(kDigits, std::array<std::size_t, kBuckets<kBits>>{});
  for (const ChunkId id : ids)
    for (int d = 0; d < kDigits; ++d) ++counts[d][digit_of<kBits>(id, d)];
  auto other = base_utils::large_vector<ChunkId>(ids.size());
  for (int d = 0; d < kDigits; ++d) {
    auto& count = counts[d];
    if (!to_offsets(count, ids.size())) continue;
    for (const ChunkId id : ids) other[count[digit_of<kBits>(id, d)]++] = id;
    ids.swap(other);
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
    sort_wide_ids(ids);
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

std::expected<std::optional<WrittenImage>, IndexError> RuvaWriter::finish() && {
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
  if (auto r = file_.commit(); !r) return std::unexpected(index_error_from_io(r.error()));
  return image;
}

std::expected<std::string, IndexError> write_ruva_file(const RuvaWriteRequest& request) {
  auto written = write_ruva_file_and_image(request);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->path);
}

std::expected<WrittenRuvaFile, IndexError> write_ruva_file_and_image(const RuvaWriteRequest& request) {
  if (request.fingerprints.empty()) return WrittenRuvaFile{};

  // Refused before the directory is made, so a bad path leaves nothing behind.
  if (has_nul(request.output_dir) || has_nul(request.name) || has_nul(request.file_suffix))
    return std::unexpected(index_error_from_io(IoError::nul_in_path()));
  // The name and the suffix make one file name: a separator in either would
  // lead into another directory (through one named like the file, out of
  // output_dir altogether).
  if (request.name.find('/') != std::string_view::npos || request.file_suffix.find('/') != std::string_view::npos)
    return std::unexpected(index_error_from_io(IoError::separator_in_name()));
  const DocId doc_id = doc_id_from_name(request.name);

  // A list the caller already sorted is written as it is, not copied.
  std::vector<ChunkId> sorted;
  std::span<const ChunkId> chunks = request.fingerprints;
  if (std::adjacent_find(chunks.begin(), chunks.end(), std::greater_equal<>()) != chunks.end()) {
    sorted = base_utils::large_copy(chunks.data(), chunks.data() + chunks.size());
    sort_unique_ids(sorted);
    chunks = sorted;
  }

  DocMetadata metadata;
  metadata.doc_id = doc_id;
  metadata.filename = std::string(request.name);
  metadata.content_hash = doc_id;
  metadata.ingested_at = now_seconds();
  metadata.attributes["nmers_1"] = fmt::format("{}", request.rs_1);
  metadata.attributes["nmers_2"] = fmt::format("{}", request.rs_2);
  metadata.attributes["object_id"] = fmt::format("{}-{}-{}", request.name, request.rs_1, request.rs_2);

  const std::string path = join_path(
      request.output_dir,
      fmt::format("{}-{}-{}{}", request.name, request.rs_1, request.rs_2, request.file_suffix));

  // The nmer list, its count and the document table, and the metadata.
  constexpr std::size_t kMetadataRoom = 512;
  auto writer = RuvaWriter::create(path, std::string(request.output_dir),
                                   8 * chunks.size() + 8 + kRuvaDocEntrySize + kMetadataRoom);
  if (!writer) return std::unexpected(writer.error());

  std::vector<std::uint8_t> meta_bytes;
  try {
    meta_bytes = encode_doc_metadata(metadata);
  } catch (const std::bad_alloc& e) {
    return std::unexpected(IndexError::serialization(e.what()));
  }
  auto meta_off = writer->write_blob(meta_bytes);
  if (!meta_off) return std::unexpected(meta_off.error());

  // The list goes out in pieces: a body's list is not held a second time.
  constexpr std::size_t kPieceWords = 8192;
  std::array<std::uint8_t, 8 * kPieceWords> piece;
  std::size_t filled = 0;
  std::optional<std::uint64_t> chunks_off;
  const auto flush = [&]() -> std::expected<void, IndexError> {
    auto off = writer->write_blob(std::span(piece.data(), filled));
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
  const std::uint64_t chunk_list_size = 8 + 8 * chunks.size();

  writer->add_document({doc_id, *meta_off, *chunks_off, static_cast<std::uint32_t>(chunk_list_size)});
  auto image = std::move(*writer).finish();
  if (!image) return std::unexpected(image.error());
  return WrittenRuvaFile{path, std::move(*image)};
}

}  // namespace dodidod::roaring_index
