/*
 * Checks that RuvaReader::open and read_ruva_documents decode files made by the writer or by the
 * test_support builders, and that every failure gives one exact display text. Most cases go
 * through outcome, which turns a byte string into a file in a fresh TempDir and reduces the first
 * failure of opening or reading to its display string. The cases cover header checks, which kinds
 * of path open refuses, tolerance of other versions and flags, chunk lists and metadata forms, and
 * oversized counts, lengths and offsets. The last test fixes the prefix of every IndexError kind.
 */
#include "roaring_index/ruva_reader.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "roaring_index/msgpack.hpp"
#include "roaring_index/ruva_writer.hpp"
#include "test_support.hpp"

namespace {

using namespace dodidod::roaring_index;
using namespace ruva_test;

// A valid metadata blob whose own doc_id defaults to 9, so a test can give the table entry a
// different id and see both kept.
Bytes meta_bytes(DocId id = 9) {
  DocMetadata m;
  m.doc_id = id;
  m.filename = "f";
  m.attributes = {{"k", "v"}};
  return encode_doc_metadata(m);
}

// The display text of opening and reading the bytes as a file, or "ok".
std::string outcome(const Bytes& bytes, std::vector<RuvaDocument>* out = nullptr) {
  // Each call gets its own TempDir. On failure `out` is left untouched, so callers that reuse one
  // vector assert "ok" before reading it.
  TempDir tmp;
  write_file(tmp / "f.rbixb", bytes);
  auto reader = RuvaReader::open(tmp / "f.rbixb");
  if (!reader) return reader.error().display();
  auto docs = read_ruva_documents(*reader);
  if (!docs) return docs.error().display();
  if (out) *out = std::move(*docs);
  return "ok";
}

TEST(RuvaReader, ReadsWhatTheWriterWrote) {
  TempDir tmp;
  // The duplicate 10 and the unsorted order come back as {0, 10, 1<<63}, and 1<<63 shows the top
  // bit survives.
  const std::vector<std::uint64_t> fps = {10, 1ULL << 63, 10, 0};
  // The name is 16 hex digits, which become the doc_id, the content_hash and the filename. The
  // sizes 4 and 6 become nmers_1, nmers_2 and the "-4-6" in object_id.
  auto path = write_ruva_file({fps, "e3b0c44298fc1c14", tmp.path.string(), ".rbixb", 4, 6});
  ASSERT_TRUE(path.has_value());
  auto reader = RuvaReader::open(*path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->header().doc_count, 1u);
  EXPECT_TRUE(reader->header().flag_0);
  EXPECT_FALSE(reader->header().flag_1);
  auto docs = read_ruva_documents(*reader);
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  const auto& d = (*docs)[0];
  EXPECT_EQ(d.doc_id, 0xe3b0c44298fc1c14ULL);
  EXPECT_EQ(d.metadata->doc_id, d.doc_id);
  EXPECT_EQ(d.metadata->content_hash, d.doc_id);
  EXPECT_EQ(d.metadata->filename, "e3b0c44298fc1c14");
  EXPECT_EQ(d.metadata->attributes,
            (std::map<std::string, std::string>{{"nmers_1", "4"}, {"nmers_2", "6"}, {"object_id", "e3b0c44298fc1c14-4-6"}}));
  EXPECT_EQ(*d.chunks, (std::vector<ChunkId>{0, 10, 1ULL << 63}));
  release_ruva_documents(std::move(*docs));
}

TEST(RuvaReader, HeaderFailures) {
  // Forty bytes with the right magic still fail as a short read, but forty with a wrong magic fail
  // on the magic. So the magic is judged before the rest of the header is needed.
  Bytes ruva40 = {0x52, 0x42, 0x49, 0x58};
  ruva40.resize(40, 0);
  Bytes other40(40, 0x41);
  Bytes wrong_magic = build_file(FileSpec(meta_bytes(), chunk_list({1}, 1)));
  wrong_magic[3] = 0x59;
  Bytes zero_header = build_file(FileSpec(meta_bytes(), chunk_list({1}, 1)));
  // Zeroing the first 76 bytes wipes the magic along with the header's other fields, so the magic
  // is what fails.
  std::fill(zero_header.begin(), zero_header.begin() + 76, 0);

  EXPECT_EQ(outcome({0x52, 0x42, 0x49}), "I/O error: failed to fill whole buffer");
  EXPECT_EQ(outcome({}), "I/O error: failed to fill whole buffer");
  EXPECT_EQ(outcome(ruva40), "I/O error: failed to fill whole buffer");
  EXPECT_EQ(outcome(other40), "invalid data format: Invalid magic bytes in .ruva file");
  EXPECT_EQ(outcome(wrong_magic), "invalid data format: Invalid magic bytes in .ruva file");
  EXPECT_EQ(outcome(zero_header), "invalid data format: Invalid magic bytes in .ruva file");

  TempDir tmp;
  auto missing = RuvaReader::open(tmp / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
}

// Paths that are no regular file are refused at once: a FIFO without a
// writer would otherwise block the open, and a path cut at a NUL would name
// another file.
TEST(RuvaReader, OnlyARegularFileIsOpened) {
  TempDir tmp;
  const std::string file = tmp / "f.rbixb";
  write_file(file, build_file(FileSpec(meta_bytes(), chunk_list({1}, 1))));
  // Each kind of path is made for real: a FIFO with no writer, and a bound Unix socket, which
  // leaves a socket file at the path.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = tmp / "sock";
  // sun_path has a fixed size, so the temporary path must fit in it with room for its terminator.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  sock_path.copy(address.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The socket fails with the open's own errno (ENXIO), the directory with EISDIR, while the FIFO
  // and /dev/null get the reader's "not a regular file".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {file + std::string(1, '\0') + "ignored", "I/O error: file name contained an unexpected NUL byte"},
      {tmp / "fifo", "I/O error: not a regular file"},
      {"/dev/null", "I/O error: not a regular file"},
      {sock_path, "I/O error: No such device or address (os error 6)"},
      {tmp.path.string(), "I/O error: Is a directory (os error 21)"},
      {tmp / "missing", "I/O error: No such file or directory (os error 2)"},
  };
  for (const auto& [path, display] : cases) {
    auto reader = RuvaReader::open(path);
    ASSERT_FALSE(reader.has_value()) << path;
    EXPECT_EQ(reader.error().display(), display) << path;
  }
  // The good file still opens afterwards, so the refusals come from the path kinds and not from
  // the directory.
  EXPECT_TRUE(RuvaReader::open(file).has_value());
  ::close(sock);
}

TEST(RuvaReader, OtherVersionsAndFlagsReadAlike) {
  std::vector<RuvaDocument> docs;
  // Version 2 with flags 3 decodes just like version 1. The header reports the version as written
  // and sets both flag bits.
  ASSERT_EQ(outcome(build_file(FileSpec(meta_bytes(), chunk_list({4}, 1)).version_flags(2, 3)), &docs), "ok");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(*docs[0].chunks, std::vector<ChunkId>{4});

  TempDir tmp;
  write_file(tmp / "v", build_file(FileSpec(meta_bytes(), chunk_list({4}, 1)).version_flags(2, 3)));
  auto reader = RuvaReader::open(tmp / "v");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->header().version, 2u);
  EXPECT_TRUE(reader->header().flag_0 && reader->header().flag_1);
}

TEST(RuvaReader, DocumentsAndChunkLists) {
  std::vector<RuvaDocument> docs;
  // doc_count 0: table 1 is not read, even when it lies outside the file.
  ASSERT_EQ(outcome(build_file(FileSpec(meta_bytes(), chunk_list({1}, 1)).count(0).table1(1ULL << 40)),
                    &docs),
            "ok");
  EXPECT_TRUE(docs.empty());

  // Count 3 with ids 5, 5, 3 reads as {3, 5}: the reader sorts the list and drops the duplicate.
  ASSERT_EQ(outcome(build_file(FileSpec(meta_bytes(), chunk_list({5, 5, 3}, 3))), &docs), "ok");
  EXPECT_EQ(*docs[0].chunks, (std::vector<ChunkId>{3, 5}));

  // Four spare bytes after the ids are ignored.
  Bytes spare = chunk_list({8}, 1);
  spare.insert(spare.end(), {1, 2, 3, 4});
  ASSERT_EQ(outcome(build_file(FileSpec(meta_bytes(), spare)), &docs), "ok");
  EXPECT_EQ(*docs[0].chunks, std::vector<ChunkId>{8});

  // The table entry's doc_id and the metadata's are both kept, uncompared.
  ASSERT_EQ(outcome(build_file(FileSpec(meta_bytes(9), chunk_list({1}, 1)).doc_id(77)), &docs), "ok");
  EXPECT_EQ(docs[0].doc_id, 77u);
  EXPECT_EQ(docs[0].metadata->doc_id, 9u);

  // Metadata in map form inside a file.
  const Bytes map_meta = {0x85, 0xA8, 'f', 'i', 'l', 'e', 'n', 'a', 'm', 'e', 0xA1, 'x', 0x00, 0x05, 0x02, 0x06,
                          0xAB, 'i', 'n', 'g', 'e', 's', 't', 'e', 'd', '_', 'a', 't', 0x07, 0x04, 0x80};
  ASSERT_EQ(outcome(build_file(FileSpec(map_meta, chunk_list({2}, 1))), &docs), "ok");
  EXPECT_EQ(docs[0].metadata->filename, "x");
  EXPECT_EQ(docs[0].metadata->doc_id, 5u);
  EXPECT_EQ(docs[0].metadata->content_hash, 6u);
  EXPECT_EQ(docs[0].metadata->ingested_at, 7u);
}

TEST(RuvaReader, BodyFailuresAndOversizedLengths) {
  const Bytes meta = meta_bytes();
  struct Case {
    const char* what;
    Bytes file;
    std::string display;
  };
  // A four-element array, a doc_id given as int8 -1, and a str32 whose declared length runs far
  // past the file.
  Bytes four_elements = {0x94, 0x01, 0xA0, 0x01, 0x01};
  Bytes negative = {0x95, 0xD0, 0xFF, 0xA0, 0x01, 0x01, 0x80};
  Bytes huge_text = {0x95, 0x01, 0xDB, 0xFF, 0xFF, 0xFF, 0xF0};
  const std::vector<Case> cases = {
      {"chunks_len 7", build_file(FileSpec(meta, chunk_list({1}, 1)).len(7)),
       "serialization error: io error: unexpected end of file"},
      {"count 10 with three ids", build_file(FileSpec(meta, chunk_list({1, 2, 3}, 10))),
       "serialization error: io error: unexpected end of file"},
      {"count near 2^64", build_file(FileSpec(meta, chunk_list({1}, ~0ULL))),
       "serialization error: io error: unexpected end of file"},
      {"chunks_len past the end", build_file(FileSpec(meta, chunk_list({1}, 1)).len(0xFFFFFFFF)),
       "I/O error: failed to fill whole buffer"},
      {"doc_count beyond the entries", build_file(FileSpec(meta, chunk_list({1}, 1)).count(~0ULL)),
       "I/O error: failed to fill whole buffer"},
      {"table 1 past the end", build_file(FileSpec(meta, chunk_list({1}, 1)).table1(1ULL << 40)),
       "I/O error: failed to fill whole buffer"},
      {"table 1 beyond any offset", build_file(FileSpec(meta, chunk_list({1}, 1)).table1(~0ULL)),
       "I/O error: Invalid argument (os error 22)"},
      {"metadata past the end", build_file(FileSpec(meta, chunk_list({1}, 1)).meta_at(1ULL << 40)),
       "serialization error: IO error while reading marker: failed to fill whole buffer"},
      {"text longer than the file", build_file(FileSpec(huge_text, chunk_list({1}, 1))),
       "serialization error: IO error while reading data: failed to fill whole buffer"},
      {"array of four", build_file(FileSpec(four_elements, chunk_list({1}, 1))),
       "serialization error: invalid length 4, expected struct DocMetadata with 5 elements"},
      {"negative doc_id", build_file(FileSpec(negative, chunk_list({1}, 1))),
       "serialization error: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.file), c.display) << c.what;
}

TEST(IndexErrorText, EveryVariant) {
  using K = IndexError::Kind;
  // Each kind puts its fixed prefix before the message. index_error_from_io turns an errno into an
  // Io error with the system text and the os error number.
  EXPECT_EQ(IndexError(K::UnknownIdentifier, "x").display(), "unknown identifier: x");
  EXPECT_EQ(IndexError(K::Serialization, "x").display(), "serialization error: x");
  EXPECT_EQ(IndexError(K::Io, "x").display(), "I/O error: x");
  EXPECT_EQ(IndexError(K::StorageBackendNotConfigured, "x").display(), "storage backend not configured: x");
  EXPECT_EQ(IndexError(K::Internal, "x").display(), "internal error: x");
  EXPECT_EQ(IndexError(K::InvalidDataFormat, "x").display(), "invalid data format: x");
  EXPECT_EQ(index_error_from_io(IoError::from_errno(2)).display(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
