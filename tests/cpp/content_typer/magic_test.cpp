/*
 * Tests detect_mime_by_magic on byte buffers built by hand. The cases cover single signatures, ZIP
 * archives told apart by the names or contents of their members, and OLE compound files told apart
 * by the streams under the root directory entry. Helpers write little-endian fields, build ZIP
 * archives of stored members, and lay out a minimal compound file with one FAT sector and a
 * chained directory. Tests then overwrite single fields to damage these structures. Lengths,
 * sector numbers, entry ids and loops that lead outside or back into the buffer must end the walk:
 * the result falls back to the generic container type or keeps what was already read. All the
 * damaged OLE cases together must finish within five seconds.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "compress_support.hpp"
#include "content_typer/magic.hpp"

using namespace std::string_literals;

namespace dodidod::content_typer {
namespace {

using test::Bytes;
using test::to_bytes;

// put16 and put32 overwrite little-endian fields at a byte offset, so the buffer must already be
// long enough; append16 and append32 grow it.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A ZIP archive of stored members, in the given order.
Bytes zip(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  Bytes out;
  for (const auto& [name, data] : members) {
    // Each member gets a local file header. It holds the signature, version 20, flags, method 0,
    // time and date, CRC-32, then compressed and uncompressed sizes (equal, since the data is
    // stored). Name length and extra length 0 come next, followed by the name and the data.
    append32(out, 0x04034B50);
    append16(out, 20);
    append16(out, 0);  // flags
    append16(out, 0);  // stored
    append32(out, 0);  // time and date
    append32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                   static_cast<uInt>(data.size()))));
    append32(out, static_cast<std::uint32_t>(data.size()));
    append32(out, static_cast<std::uint32_t>(data.size()));
    append16(out, static_cast<std::uint16_t>(name.size()));
    append16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  // Only an end-of-central-directory record follows, with its remaining 18 bytes zero. There is no
  // central directory, so members can be found only by walking the local headers.
  append32(out, 0x06054B50);
  out.resize(out.size() + 18, 0);
  return out;
}

// Special sector numbers for FAT entries; kFree also marks an empty link in directory entries.
constexpr std::uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSector = 0xFFFFFFFD;

struct OleEntry {
  std::string name;
  std::uint8_t type;  // 1 storage, 2 stream, 5 root
  // Ids of the left sibling, right sibling and child entries; kFree means no link.
  std::uint32_t left = kFree, right = kFree, child = kFree;
};

// A compound file of 512-byte sectors: the FAT in sector 0, the directory in
// sectors 1 and up (four entries each), chained one after another.
Bytes ole(const std::vector<OleEntry>& entries) {
  // Four 128-byte entries fit in a 512-byte sector, rounded up; the header and the FAT take two
  // more sectors.
  const std::size_t dir_sectors = (entries.size() + 3) / 4;
  Bytes b(512 * (2 + dir_sectors), 0);
  const std::string_view magic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  std::copy(magic.begin(), magic.end(), b.begin());
  // Header fields: minor and major version, byte-order mark, sector shift 9 (512-byte sectors),
  // mini sector shift 6, one FAT sector, directory at sector 1, mini stream cutoff 4096, and no
  // mini FAT or DIFAT sectors.
  put16(b, 0x18, 0x3E);
  put16(b, 0x1A, 3);
  put16(b, 0x1C, 0xFFFE);
  put16(b, 0x1E, 9);
  put16(b, 0x20, 6);
  put32(b, 0x2C, 1);
  put32(b, 0x30, 1);
  put32(b, 0x38, 4096);
  put32(b, 0x3C, kEnd);
  put32(b, 0x44, kEnd);
  // In the header's 109-slot list of FAT sectors, only the first slot is used; it names sector 0.
  for (std::size_t i = 0; i < 109; ++i) put32(b, 0x4C + 4 * i, i == 0 ? 0 : kFree);
  // Sector n starts at byte 512 * (n + 1) because the header fills the first 512 bytes. So the FAT
  // (sector 0) is at 512 and directory entry i is at 1024 + 128 * i.
  const std::size_t fat = 512;
  for (std::size_t i = 0; i < 128; ++i) put32(b, fat + 4 * i, kFree);
  // Sector 0 is marked as a FAT sector. Each directory sector s points to s + 1, and the last
  // points to kEnd.
  put32(b, fat, kFatSector);
  for (std::size_t s = 1; s <= dir_sectors; ++s)
    put32(b, fat + 4 * s, s == dir_sectors ? kEnd : static_cast<std::uint32_t>(s + 1));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = 1024 + 128 * i;
    const OleEntry& e = entries[i];
    // Names are written as UTF-16LE from single bytes. The length field counts the terminating
    // zero, so "Root Entry" gives 22.
    for (std::size_t c = 0; c < e.name.size(); ++c) put16(b, at + 2 * c, static_cast<unsigned char>(e.name[c]));
    put16(b, at + 0x40, static_cast<std::uint16_t>(2 * (e.name.size() + 1)));
    b[at + 0x42] = e.type;
    put32(b, at + 0x44, e.left);
    put32(b, at + 0x48, e.right);
    put32(b, at + 0x4C, e.child);
  }
  return b;
}

Bytes word_document() {
  // The root's child is entry 1, whose siblings are entries 2 and 3, so the root's tree holds the
  // summary stream, 1Table and WordDocument. Workbook is only the child of entry 4.
  return ole({{"Root Entry", 5, kFree, kFree, 1},
              {"\x05SummaryInformation", 2, 2, 3},
              {"1Table", 2},
              {"WordDocument", 2},
              {"Data", 1, kFree, kFree, 5},
              {"Workbook", 2}});  // inside a sub-storage: not the root's
}

TEST(DetectMimeByMagic, Types) {
  struct Case {
    Bytes bytes;
    const char* mime;
  };
  // Only signatures count. Plain text and JSON give octet-stream, as do text merely starting with
  // "BM" or "MZ", "<htmlish>" and a python shebang. HTML may follow whitespace and be in any case,
  // and XML may follow a UTF-8 byte-order mark.
  const Case cases[] = {
      {{}, "application/x-empty"},
      {to_bytes("A short sentence of plain text."), "application/octet-stream"},
      {to_bytes("{\"json\": true}"), "application/octet-stream"},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, "image/png"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0}, "image/jpeg"},
      {to_bytes("GIF89a\x01\x00"), "image/gif"},
      {to_bytes("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"), "application/pdf"},
      {to_bytes("\x7F" "ELF\x02\x01\x01"), "application/x-executable"},
      {to_bytes("RIFF\x24\x00\x00\x00WAVEfmt "s), "audio/x-wav"},
      {to_bytes("RIFF\x24\x00\x00\x00WEBPVP8 "s), "image/webp"},
      {to_bytes(std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16)), "video/mp4"},
      {to_bytes(std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16)), "image/heic"},
      {to_bytes("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"), "video/webm"},
      {to_bytes("OggS\0"s), "audio/ogg"},
      {to_bytes("fLaC\0\0\0\x22"s), "audio/x-flac"},
      {to_bytes("wOF2\0\1\0\0"s), "font/woff2"},
      {to_bytes("BMW cars are not bitmaps"), "application/octet-stream"},
      {to_bytes("MZ but no portable executable header follows these words, none at all."), "application/octet-stream"},
      {test::gzip("x"), "application/gzip"},
      {test::bzip2("x"), "application/x-bzip2"},
      {test::xz("x"), "application/x-xz"},
      {test::zstd("x"), "application/zstd"},
      {to_bytes("<!DOCTYPE html>\n<html><body>hi</body></html>"), "text/html"},
      {to_bytes("  \n<HTML lang=\"en\">"), "text/html"},
      {to_bytes("<htmlish>"), "application/octet-stream"},
      {to_bytes("<?xml version=\"1.0\"?><a/>"), "text/xml"},
      {to_bytes("\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>"), "text/xml"},
      {to_bytes("#!/bin/sh\necho hi\n"), "text/x-shellscript"},
      {to_bytes("#!/usr/bin/env bash\nset -e\n"), "text/x-shellscript"},
      {to_bytes("#!/usr/bin/python3\nprint()\n"), "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_mime_by_magic(c.bytes), c.mime) << test::to_string(c.bytes);
}

TEST(DetectMimeByMagic, ZipContainersByMemberNames) {
  struct Case {
    Bytes bytes;
    const char* mime;
  };
  // The expected types: OOXML needs [Content_Types].xml plus a word/, xl/ or ppt/ part, and ODF
  // and EPUB take the text stored in the mimetype member. A manifest alone means a Java archive,
  // and AndroidManifest.xml means an Android package. zip({}) has no members at all.
  const Case cases[] = {
      {zip({{"notes.txt", "hello"}, {"more.txt", "world"}}), "application/zip"},
      {zip({{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<r/>"}, {"word/document.xml", "<w/>"}}),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<x/>"}}),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {zip({{"[Content_Types].xml", "<Types/>"}, {"ppt/presentation.xml", "<p/>"}}),
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {zip({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<o/>"}}),
       "application/vnd.oasis.opendocument.text"},
      {zip({{"mimetype", "application/epub+zip"}, {"META-INF/container.xml", "<c/>"}}), "application/epub+zip"},
      {zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0"}, {"A.class", "x"}}), "application/java-archive"},
      {zip({{"AndroidManifest.xml", "x"}, {"META-INF/MANIFEST.MF", "x"}}), "application/vnd.android.package-archive"},
      {zip({}), "application/zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_mime_by_magic(c.bytes), c.mime);
  // Lengths that point past the end stop the walk, not the reader.
  Bytes cut = zip({{"notes.txt", "hello"}, {"word/document.xml", "<w/>"}});
  // Offset 18 of the first local header is its compressed size. A huge value points past the
  // buffer, so the docx part is never reached.
  put32(cut, 18, 0xFFFFFF00);
  EXPECT_EQ(detect_mime_by_magic(cut), "application/zip");
  Bytes long_name = zip({{"notes.txt", "hello"}});
  // Offset 26 is the name length; 0xFFFF runs past the end of the buffer.
  put16(long_name, 26, 0xFFFF);
  EXPECT_EQ(detect_mime_by_magic(long_name), "application/zip");
  const Bytes docx = zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w/>"}});
  // Results are not checked; each truncated prefix only has to be read without crashing.
  for (std::size_t keep = 1; keep < docx.size(); ++keep)
    detect_mime_by_magic(std::span(docx).first(keep));  // every prefix stays inside the buffer
}

TEST(DetectMimeByMagic, OleCompoundFilesByRootEntries) {
  EXPECT_EQ(detect_mime_by_magic(word_document()), "application/msword");
  // Root's child is Workbook, whose right sibling is the summary stream.
  const Bytes xls = ole({{"Root Entry", 5, kFree, kFree, 1}, {"Workbook", 2, kFree, 2}, {"\x05SummaryInformation", 2}});
  EXPECT_EQ(detect_mime_by_magic(xls), "application/vnd.ms-excel");
  const Bytes ppt = ole({{"Root Entry", 5, kFree, kFree, 1}, {"PowerPoint Document", 2}});
  EXPECT_EQ(detect_mime_by_magic(ppt), "application/vnd.ms-powerpoint");
  // A workbook only inside a sub-storage does not make the file a workbook.
  const Bytes nested = ole({{"Root Entry", 5, kFree, kFree, 1}, {"Data", 1, kFree, kFree, 2}, {"Workbook", 2}});
  EXPECT_EQ(detect_mime_by_magic(nested), "application/x-ole-storage");
  const Bytes doc = word_document();
  // The first 512 bytes hold only the header, so no directory is reachable and only the generic
  // compound-file type remains.
  EXPECT_EQ(detect_mime_by_magic(std::span(doc).first(512)), "application/x-ole-storage");
}

TEST(DetectMimeByMagic, DamagedOleFilesEndPromptly) {
  // One clock covers every damaged case below, including the 4000-entry directory.
  const auto started = std::chrono::steady_clock::now();
  // The directory's FAT chain points back at itself.
  Bytes looping_chain = word_document();
  // The FAT slot of sector 2, the last directory sector, now points to sector 1, closing the chain
  // into a loop.
  put32(looping_chain, 512 + 4 * 2, 1);
  EXPECT_EQ(detect_mime_by_magic(looping_chain), "application/msword");
  // Sibling links that form a cycle.
  Bytes looping_tree = word_document();
  // Entry 3's left link now points to entry 1, whose right link is entry 3.
  put32(looping_tree, 1024 + 128 * 3 + 0x44, 1);
  EXPECT_EQ(detect_mime_by_magic(looping_tree), "application/msword");
  // The directory starts in a sector past the end of the buffer.
  Bytes past_end = word_document();
  // Header offset 0x30 is the first directory sector. Sector 50 would start at byte 26,112, beyond
  // the 2048-byte file.
  put32(past_end, 0x30, 50);
  EXPECT_EQ(detect_mime_by_magic(past_end), "application/x-ole-storage");
  // The chain leads out of the buffer after the first sector, whose entries
  // are still read.
  Bytes chain_out = word_document();
  // The FAT slot of sector 1 now leads far outside the file, so sector 2 (entries 4 and 5) is
  // never read.
  put32(chain_out, 512 + 4 * 1, 0x7FFFFFFF);
  EXPECT_EQ(detect_mime_by_magic(chain_out), "application/msword");
  // A link into the lost sector finds nothing there.
  put32(chain_out, 1024 + 128 * 1 + 0x44, kFree);
  // Entry 1 now links only to entry 5 in the unread sector, so entries 2 and 3, with WordDocument,
  // are no longer reachable.
  put32(chain_out, 1024 + 128 * 1 + 0x48, 5);
  EXPECT_EQ(detect_mime_by_magic(chain_out), "application/x-ole-storage");
  // A FAT sector number past the end.
  Bytes fat_out = word_document();
  // The header's first FAT sector is moved beyond the file; msword is still expected, so the first
  // directory sector must still be read.
  put32(fat_out, 0x4C, 0x00FFFFFF);
  EXPECT_EQ(detect_mime_by_magic(fat_out), "application/msword");
  // Child and sibling ids beyond the directory.
  Bytes bad_ids = word_document();
  // The root's child id is far beyond the six entries, so no stream is reached.
  put32(bad_ids, 1024 + 0x4C, 0xFFFFFFF0);
  EXPECT_EQ(detect_mime_by_magic(bad_ids), "application/x-ole-storage");
  // A long directory whose chain loops through every one of its sectors.
  std::vector<OleEntry> many{{"Root Entry", 5, kFree, kFree, 1}};
  // Entries 1 to 3999 chain through their right links, and entry 3999 links back to 1: a cycle of
  // 3999 siblings under the root.
  for (std::uint32_t i = 1; i < 4000; ++i) many.push_back({"Entry", 2, kFree, i + 1 < 4000 ? i + 1 : 1});
  // (4000 + 3) / 4 = 1000 directory sectors, so the buffer is 512 * 1002 = 513,024 bytes.
  Bytes big = ole(many);
  put32(big, 512 + 4 * 1000, 1);  // the FAT sector covers sectors up to 127 only; the rest are unmapped
  // Only termination is tested here; the type is not checked, and the time bound below fails if
  // the walk runs too long.
  detect_mime_by_magic(big);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace dodidod::content_typer
