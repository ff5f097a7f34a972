#pragma once
// The records of an RUVA file: header, document-table entry, document metadata
// and a document read back.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dodidod::roaring_index {

using DocId = std::uint64_t;
using ChunkId = std::uint64_t;

inline constexpr std::uint8_t kRuvaMagic[4] = {0x52, 0x42, 0x49, 0x58};
inline constexpr std::uint64_t kRuvaHeaderSize = 76;
inline constexpr std::uint64_t kRuvaDocEntrySize = 28;

struct RuvaHeader {
  std::uint32_t version = 1;
  bool flag_0 = true;
  bool flag_1 = false;
  std::uint64_t doc_count = 0;
  std::uint64_t reserved_0 = 0;
  std::uint64_t reserved_1 = 0;
  std::uint64_t table1_offset = 0;
  std::uint64_t table2_offset = 0;
  std::uint64_t table3_offset = 0;
  std::uint64_t reserved_2 = 0;
  std::uint64_t reserved_3 = 0;
};

struct RuvaDocEntry {
  DocId doc_id = 0;
  std::uint64_t meta_off = 0;
  std::uint64_t chunks_off = 0;
  std::uint32_t chunks_len = 0;
};

struct DocMetadata {
  DocId doc_id = 0;
  std::string filename;
  ChunkId content_hash = 0;
  std::uint64_t ingested_at = 0;
  // Entry order carries no meaning in the file.
  std::map<std::string, std::string> attributes;

  bool operator==(const DocMetadata&) const = default;
};

// Table entries that name one metadata blob or one chunk list share what was
// decoded from it, so a table of many entries over one body costs its entries
// and not as many copies of the body.
struct RuvaDocument {
  DocId doc_id = 0;  // from the document table; never compared with metadata->doc_id
  std::shared_ptr<const DocMetadata> metadata;
  std::shared_ptr<const std::vector<ChunkId>> chunks;  // each id once, ascending
};

}  // namespace dodidod::roaring_index
