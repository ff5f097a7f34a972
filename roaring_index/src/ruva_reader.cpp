/*
 * Reads a .ruva index file: open refuses anything but a regular file, checks the magic and decodes
 * the fixed little-endian header into header_, and read_ruva_documents then walks the document
 * table that header points at. All reads go through read_exact, which serves bytes from a buffer
 * keyed by buf_start_ and buf_len_ at the logical position pos_, while seek only moves pos_ and
 * empties the buffer. Each document's metadata and nmer list are reached by seeking away from the
 * table and back, and bodies at a repeated offset are decoded once and shared through shared_ptr.
 */
#include "roaring_index/ruva_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace dodidod::roaring_index {

namespace {

// Builds the value from the highest byte down, so the first byte ends lowest: bytes {0x01, 0x02}
// with bytes = 2 give 0x0201.
std::uint64_t le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

const char* const kChunkListEof = "io error: unexpected end of file";

}  // namespace

std::expected<RuvaReader, IndexError> RuvaReader::open(const std::string& path) {
  if (has_nul(path)) return std::unexpected(index_error_from_io(IoError::nul_in_path()));
  // Not blocking, so a FIFO without a writer is refused at once instead of
  // waiting for one; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(index_error_from_io(IoError::from_errno(errno)));
  struct stat st;
  std::optional<IoError> refused;
  if (::fstat(fd, &st) != 0) refused = IoError::from_errno(errno);
  else if (S_ISDIR(st.st_mode)) refused = IoError::from_errno(EISDIR);  // what reading it would say
  else if (!S_ISREG(st.st_mode)) refused = IoError::not_regular_file();
  if (refused) {
    ::close(fd);
    return std::unexpected(index_error_from_io(std::move(*refused)));
  }
  // st_size is a signed off_t, so a negative size is taken as an empty file.
  RuvaReader reader(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);

  std::uint8_t magic[4];
  if (auto r = reader.read_exact(magic, 4); !r) return std::unexpected(index_error_from_io(r.error()));
  if (std::memcmp(magic, kRuvaMagic, 4) != 0)
    return std::unexpected(IndexError::invalid_data_format("Invalid magic bytes in .ruva file"));

  // After the magic come the version (4 bytes), the flags (4 bytes), then eight 8-byte words
  // starting 8 bytes in.
  std::uint8_t rest[kRuvaHeaderSize - 4];
  if (auto r = reader.read_exact(rest, sizeof rest); !r)
    return std::unexpected(index_error_from_io(r.error()));
  RuvaHeader& h = reader.header_;
  h.version = static_cast<std::uint32_t>(le(rest, 4));
  const auto flags = le(rest + 4, 4);
  h.flag_0 = (flags & 1) != 0;
  h.flag_1 = (flags & 2) != 0;
  // The order here is the on-disk order of the eight words; reordering it would load each field
  // from another field's word.
  std::uint64_t* words[8] = {&h.doc_count,     &h.reserved_0,    &h.reserved_1, &h.table1_offset,
                             &h.table2_offset, &h.table3_offset, &h.reserved_2, &h.reserved_3};
  for (int i = 0; i < 8; ++i) *words[i] = le(rest + 8 + 8 * i, 8);
  return reader;
}

// The moved-from reader keeps -1 as its descriptor, so its destructor does not close the file this
// one now owns.
RuvaReader::RuvaReader(RuvaReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      pos_(other.pos_),
      buf_start_(other.buf_start_),
      buf_len_(other.buf_len_),
      header_(other.header_),
      buffer_(other.buffer_) {}

RuvaReader::~RuvaReader() {
  if (fd_ >= 0) ::close(fd_);
}

// pread takes an off_t, so larger offsets are refused here; an offset past the end is accepted,
// and the next read reports end of file.
std::expected<void, IoError> RuvaReader::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(IoError::from_errno(EINVAL));
  pos_ = offset;
  buf_len_ = 0;  // a move discards what the buffer holds
  return {};
}

std::expected<void, IoError> RuvaReader::read_exact(void* out, std::size_t size) {
  auto* dst = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    // A buffer hit copies what the buffer holds from pos_ on: with buf_start_ 100, buf_len_ 50,
    // pos_ 120 and size 40, 30 bytes are copied, pos_ becomes 150, and the loop refills for the
    // last 10.
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
      const std::size_t at = static_cast<std::size_t>(pos_ - buf_start_);
      const std::size_t n = std::min(size, buf_len_ - at);
      std::memcpy(dst, buffer_.data() + at, n);
      dst += n;
      size -= n;
      pos_ += n;
      continue;
    }
    // Large reads bypass the buffer; small ones refill it.
    const bool direct = size >= buffer_.size();
    std::uint8_t* target = direct ? dst : buffer_.data();
    const std::size_t want = direct ? size : buffer_.size();
    // Keeps pos_ + want within off_t, so the cast on the pread below cannot overflow.
    if (pos_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - want)
      return std::unexpected(IoError::unexpected_eof());
    ssize_t got = ::pread(fd_, target, want, static_cast<off_t>(pos_));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Zero bytes means pos_ is at or past the end; a short nonzero read just goes round the loop
    // again.
    if (got == 0) return std::unexpected(IoError::unexpected_eof());
    if (direct) {
      dst += got;
      size -= static_cast<std::size_t>(got);
      pos_ += static_cast<std::uint64_t>(got);
    } else {
      // A refill does not move pos_: the next pass finds pos_ inside the buffer and copies from
      // it.
      buf_start_ = pos_;
      buf_len_ = static_cast<std::size_t>(got);
    }
  }
  return {};
}

// Layout is an 8-byte count followed by that many 8-byte ids. The check divides rather than
// multiplies, so a huge count cannot wrap around: with 32 bytes, a count of 3 fits but 4 does not.
// Bytes after the last id are ignored, and the result is sorted with duplicates removed.
std::expected<std::vector<ChunkId>, IndexError> decode_chunk_list(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(IndexError::serialization(kChunkListEof));
  const std::uint64_t n = le(bytes.data(), 8);
  if (n > (bytes.size() - 8) / 8) return std::unexpected(IndexError::serialization(kChunkListEof));
  std::vector<ChunkId> ids;
  ids.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) ids.push_back(le(bytes.data() + 8 + 8 * i, 8));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::expected<std::vector<RuvaDocument>, IndexError> read_ruva_documents(RuvaReader& reader) {
  const RuvaHeader header = reader.header();
  if (auto r = reader.seek(header.table1_offset); !r) return std::unexpected(index_error_from_io(r.error()));
  // Each distinct body is decoded once, by its offset: the bytes there, and so
  // what they decode to, are the same for every entry that names it.
  struct DecodedList {
    std::uint64_t count;  // the list's stored count, which the entry's length must cover
    std::shared_ptr<const std::vector<ChunkId>> ids;
  };
  std::unordered_map<std::uint64_t, std::shared_ptr<const DocMetadata>> metadata_at;
  std::unordered_map<std::uint64_t, DecodedList> list_at;
  // File bytes behind the distinct bodies decoded. Bodies lie one after the
  // other, so in a well-formed file these never pass the file's size; more
  // means bodies that overlap, whose decoded sets could grow with the square
  // of the file's size.
  std::uint64_t body_bytes = 0;
  auto count_body = [&](std::uint64_t bytes) -> std::expected<void, IndexError> {
    body_bytes += bytes;
    if (body_bytes > reader.file_size())
      return std::unexpected(IndexError::invalid_data_format("Overlapping document bodies in .ruva file"));
    return {};
  };

  std::vector<RuvaDocument> documents;
  for (std::uint64_t i = 0; i < header.doc_count; ++i) {
    std::uint8_t raw[kRuvaDocEntrySize];
    if (auto r = reader.read_exact(raw, sizeof raw); !r) return std::unexpected(index_error_from_io(r.error()));
    const RuvaDocEntry entry{le(raw, 8), le(raw + 8, 8), le(raw + 16, 8),
                             static_cast<std::uint32_t>(le(raw + 24, 4))};
    // Decoding the bodies moves the reader, so this is where the next table entry starts.
    const std::uint64_t after_entry = reader.position();

    // operator[] inserts an empty pointer on first sight of an offset, which is what marks the
    // body as not yet decoded.
    auto& metadata = metadata_at[entry.meta_off];
    if (!metadata) {
      if (auto r = reader.seek(entry.meta_off); !r) return std::unexpected(index_error_from_io(r.error()));
      auto decoded = decode_doc_metadata(reader);
      if (!decoded) return std::unexpected(IndexError::serialization(std::move(decoded.error())));
      // A metadata body's size is how far decoding advanced the reader from its offset.
      if (auto r = count_body(reader.position() - entry.meta_off); !r) return std::unexpected(r.error());
      metadata = std::make_shared<const DocMetadata>(std::move(*decoded));
    }

    if (auto r = reader.seek(entry.chunks_off); !r) return std::unexpected(index_error_from_io(r.error()));
    // The stored length is only believed as far as the file reaches.
    if (entry.chunks_len > reader.remaining())
      return std::unexpected(index_error_from_io(IoError::unexpected_eof()));
    auto known = list_at.find(entry.chunks_off);
    if (known == list_at.end()) {
      std::vector<std::uint8_t> list(entry.chunks_len);
      if (auto r = reader.read_exact(list.data(), list.size()); !r)
        return std::unexpected(index_error_from_io(r.error()));
      auto chunks = decode_chunk_list(list);
      if (!chunks) return std::unexpected(chunks.error());
      // Only the bytes the stored count covers are charged, not chunks_len, so trailing bytes
      // after a list do not count toward the file-size limit.
      const std::uint64_t count = le(list.data(), 8);
      if (auto r = count_body(8 + 8 * count); !r) return std::unexpected(r.error());
      known = list_at.emplace(entry.chunks_off,
                              DecodedList{count, std::make_shared<const std::vector<ChunkId>>(std::move(*chunks))})
                  .first;
    } else if (entry.chunks_len < 8 || known->second.count > (entry.chunks_len - 8) / 8) {
      // The same bytes, cut shorter by this entry's length.
      return std::unexpected(IndexError::serialization(kChunkListEof));
    }

    if (auto r = reader.seek(after_entry); !r) return std::unexpected(index_error_from_io(r.error()));
    // Documents naming the same body share one metadata object and one id list.
    documents.push_back({entry.doc_id, metadata, known->second.ids});
  }
  return documents;
}

// Moving the vector into a local makes it freed, and its shared bodies released, when this call
// returns.
void release_ruva_documents(std::vector<RuvaDocument>&& documents) {
  std::vector<RuvaDocument> released = std::move(documents);
}

}  // namespace dodidod::roaring_index
