/*
 * Guesses a MIME type from the leading bytes of a buffer. It tests an ordered table of signature
 * predicates and returns the type of the first entry that matches. Most entries compare fixed byte
 * strings at fixed offsets through has_at. Container formats (ZIP, OLE compound files, ISO base
 * media ftyp boxes, Matroska) also carry a refine function that reads further into the buffer to
 * pick a narrower type. The HTML and XML checks come near the end and look only at the first 512
 * bytes. An empty buffer and a buffer that matches nothing each get a fixed fallback type.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "content_typer/magic.hpp"

#include "base_utils/ascii.hpp"

namespace dodidod::content_typer {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The order of checks matters: testing offset <= size first keeps size - offset from wrapping, and
// the remaining length must cover the whole magic before memcmp reads anything. For example, with
// size 10, offset 8 and a 4-byte magic, 10 - 8 = 2 < 4, so the result is false without any read.
bool has_at(Bytes b, std::size_t offset, std::string_view magic) {
  return offset <= b.size() && b.size() - offset >= magic.size() &&
         std::memcmp(b.data() + offset, magic.data(), magic.size()) == 0;
}

bool has(Bytes b, std::string_view magic) { return has_at(b, 0, magic); }

// These little-endian reads do no bounds checking, so callers must already know that at + 1 (or at
// + 3 for le32) lies inside the buffer.
std::uint16_t le16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t le32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Compares ASCII letters without regard to case; a text shorter than the prefix never matches.
bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base_utils::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// ---- ZIP containers -------------------------------------------------------

constexpr std::string_view kLocalHeader = "PK\x03\x04";
// Members looked at before the container's kind is decided.
constexpr std::size_t kMaxZipMembers = 4096;

// Records which member names turned up while the archive was walked; zip_kind turns these flags
// into a type and checks mimetype first.
struct ZipNames {
  bool content_types = false;  // [Content_Types].xml: Office Open XML
  bool word = false, xl = false, ppt = false;
  bool android_manifest = false;
  bool java_manifest = false;
  std::string_view mimetype;  // stored contents of a leading "mimetype" member
};

// Walks the local file headers from the start. A member whose size is only in
// a trailing descriptor is skipped by searching for the next header.
ZipNames zip_names(Bytes b) {
  ZipNames names;
  std::size_t at = 0;
  // The walk stops after kMaxZipMembers headers, or as soon as the bytes at `at` are not a local
  // header signature, so a truncated or non-ZIP tail ends it quietly with whatever was found so
  // far.
  for (std::size_t member = 0; member < kMaxZipMembers && has_at(b, at, kLocalHeader); ++member) {
    // The fixed part of a local header read below ends with the two-byte field at at + 28, so
    // fewer than 30 remaining bytes would make the le16/le32 reads run past the buffer.
    if (b.size() - at < 30) break;
    const std::uint16_t flags = le16(b, at + 6);
    const std::uint16_t method = le16(b, at + 8);
    const std::uint32_t compressed = le32(b, at + 18);
    const std::uint16_t name_len = le16(b, at + 26);
    const std::uint16_t extra_len = le16(b, at + 28);
    const std::size_t name_at = at + 30;
    // Only the name is checked against the buffer here; data_at may still point past the end
    // because of the extra field, and it is tested before any use.
    if (b.size() - name_at < name_len) break;
    const std::string_view name(reinterpret_cast<const char*>(b.data() + name_at), name_len);
    const std::size_t data_at = name_at + name_len + extra_len;
    // Names compare case-sensitively, and each member sets at most one flag. A "mimetype" member
    // is used only when it is the first member, is stored with method 0, lies wholly inside the
    // buffer and is at most 128 bytes long; its bytes are then viewed in place.
    if (name == "[Content_Types].xml") names.content_types = true;
    else if (name.starts_with("word/")) names.word = true;
    else if (name.starts_with("xl/")) names.xl = true;
    else if (name.starts_with("ppt/")) names.ppt = true;
    else if (name == "AndroidManifest.xml") names.android_manifest = true;
    else if (name == "META-INF/MANIFEST.MF") names.java_manifest = true;
    else if (name == "mimetype" && member == 0 && method == 0 && data_at <= b.size() &&
             b.size() - data_at >= compressed && compressed <= 128)
      names.mimetype = std::string_view(reinterpret_cast<const char*>(b.data() + data_at), compressed);
    // This also guards the substr and the size - data_at subtraction below when the extra field
    // runs past the end.
    if (data_at > b.size()) break;
    // When flag bit 0x08 is set and the header's compressed size is zero, the next local header
    // signature is searched for from the start of the data.
    if ((flags & 0x08) != 0 && compressed == 0) {
      const auto rest = std::string_view(reinterpret_cast<const char*>(b.data()), b.size()).substr(data_at);
      const std::size_t next = rest.find(kLocalHeader);
      if (next == std::string_view::npos) break;
      at = data_at + next;
    } else {
      // Otherwise the member's data must fit entirely, or the walk stops. For example, with
      // data_at 50 and compressed 20, the next header is expected at 70.
      if (b.size() - data_at < compressed) break;
      at = data_at + compressed;
    }
  }
  return names;
}

// Chooses the ZIP type by precedence: an exact mimetype member first, then Office Open XML names,
// then an Android manifest, then a Java manifest, and plain ZIP otherwise.
std::string_view zip_kind(Bytes b) {
  const ZipNames n = zip_names(b);
  // Each row maps the mimetype member's exact contents to the type returned; in this table the two
  // columns are identical.
  static constexpr std::pair<std::string_view, std::string_view> kMimetypes[] = {
      {"application/epub+zip", "application/epub+zip"},
      {"application/vnd.oasis.opendocument.text", "application/vnd.oasis.opendocument.text"},
      {"application/vnd.oasis.opendocument.spreadsheet", "application/vnd.oasis.opendocument.spreadsheet"},
      {"application/vnd.oasis.opendocument.presentation", "application/vnd.oasis.opendocument.presentation"},
      {"application/vnd.oasis.opendocument.graphics", "application/vnd.oasis.opendocument.graphics"},
      {"application/vnd.oasis.opendocument.formula", "application/vnd.oasis.opendocument.formula"},
  };
  // The comparison is exact, so any extra byte in the member, such as a trailing newline, makes it
  // miss every row.
  for (const auto& [contents, mime] : kMimetypes)
    if (n.mimetype == contents) return mime;
  // The word/, xl/ and ppt/ checks run in that order, so an archive holding both word/ and xl/
  // members is reported as a word-processing document. [Content_Types].xml on its own, without any
  // of the three prefixes, falls through to the manifest checks.
  if (n.content_types || n.word || n.xl || n.ppt) {
    if (n.word) return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (n.xl) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (n.ppt) return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  }
  // An archive that carries both manifests is reported as the Android type.
  if (n.android_manifest) return "application/vnd.android.package-archive";
  if (n.java_manifest) return "application/java-archive";
  return "application/zip";
}

// ---- OLE compound files ---------------------------------------------------

constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
// sector_in_buffer refuses sector numbers above this value as positions.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;
// The number of FAT sector numbers read from the header array at 0x4C; next_sector cannot reach
// any FAT sector beyond these.
constexpr std::size_t kHeaderFatEntries = 109;
constexpr std::size_t kDirEntrySize = 128;

// Reads an OLE compound file's directory in place from b_. open reads the sector size, and
// root_entries then follows the directory's sector chain through the FAT sectors listed in the
// header and walks the root's child tree. open must succeed first, because every later read relies
// on the buffer holding at least 512 bytes.
class CompoundFile {
 public:
  explicit CompoundFile(Bytes b) : b_(b) {}

  // False when the header is unusable.
  bool open() {
    // 512 bytes cover every header field read later; the last header FAT entry ends at 0x4C + 108
    // * 4 + 3 = byte 511.
    if (b_.size() < 512) return false;
    const std::uint16_t shift = le16(b_, 0x1E);
    // Only shifts 9 and 12 are accepted, which gives sectors of 512 or 4096 bytes.
    if (shift != 9 && shift != 12) return false;
    sector_size_ = std::size_t{1} << shift;
    // Sector n starts at (n + 1) * sector_size_. sectors_ caps the directory chain walk; for
    // example, a 2048-byte buffer with 512-byte sectors gives 4.
    sectors_ = b_.size() / sector_size_;  // the header occupies sector -1
    return true;
  }

  // Names of the entries directly inside the root storage.
  template <class Visit>
  void root_entries(Visit visit) const {
    // Directory sectors outside the buffer are dropped, so entry ids that would live in them
    // cannot be reached.
    const auto dir = directory_sectors();
    const std::size_t per_sector = sector_size_ / kDirEntrySize;
    // count bounds both the entry ids accepted and the number of visits. For example, with
    // 512-byte sectors each sector holds 4 entries, so 3 directory sectors give ids 0 to 11.
    const std::size_t count = dir.size() * per_sector;
    const auto entry_at = [&](std::uint32_t id) -> std::optional<std::size_t> {
      if (id >= count) return std::nullopt;
      // The id picks directory sector id / per_sector and slot id % per_sector within it.
      return sector_offset(dir[id / per_sector]) + (id % per_sector) * kDirEntrySize;
    };
    const auto root = entry_at(0);
    // Entry 0 is taken as the root; unless the root's byte at 0x42 equals 5, no names are
    // reported.
    if (!root || b_[*root + 0x42] != 5) return;
    // The root's children form a tree through their left and right siblings;
    // a visit count no larger than the number of entries ends any loop.
    std::vector<std::uint32_t> pending{le32(b_, *root + 0x4C)};
    // visited counts only ids that resolve to an entry; out-of-range ids are popped and dropped
    // without counting.
    std::size_t visited = 0;
    while (!pending.empty() && visited < count) {
      const std::uint32_t id = pending.back();
      pending.pop_back();
      const auto at = entry_at(id);
      if (!at) continue;
      ++visited;
      // Every resolved entry is reported, whatever its type byte; the callback receives a freshly
      // built std::string.
      visit(entry_name(*at));
      // Only the two sibling links at 0x44 and 0x48 are followed. The child link at 0x4C is read
      // from the root alone, so entries inside nested storages are never visited.
      pending.push_back(le32(b_, *at + 0x44));
      pending.push_back(le32(b_, *at + 0x48));
    }
  }

 private:
  // The header fills the first sector-sized slot, hence the + 1. For example, sector 0 starts at
  // byte 512 with 512-byte sectors and at byte 4096 with 4096-byte sectors.
  std::size_t sector_offset(std::uint32_t sector) const { return (std::size_t{sector} + 1) * sector_size_; }
  // A sector counts only when its number is at most kMaxRegularSector and its whole span lies
  // inside the buffer.
  bool sector_in_buffer(std::uint32_t sector) const {
    return sector <= kMaxRegularSector && sector_offset(sector) + sector_size_ <= b_.size();
  }

  // The FAT entry of `sector`, when the FAT sector holding it is listed in the
  // header and lies inside the buffer.
  std::optional<std::uint32_t> next_sector(std::uint32_t sector) const {
    // Each FAT sector holds sector_size_ / 4 entries, which is 128 for 512-byte sectors. For
    // example, sector 300 is found at header FAT entry 2, slot 44.
    const std::size_t per_sector = sector_size_ / 4;
    const std::size_t fat_index = sector / per_sector;
    // A sector whose FAT entry would sit past the header's list gets no next sector, and that ends
    // the chain.
    if (fat_index >= kHeaderFatEntries) return std::nullopt;
    const std::uint32_t fat_sector = le32(b_, 0x4C + fat_index * 4);
    if (!sector_in_buffer(fat_sector)) return std::nullopt;
    return le32(b_, sector_offset(fat_sector) + (sector % per_sector) * 4);
  }

  // The directory's sectors in chain order, those inside the buffer only. The
  // walk takes at most as many steps as the buffer has sectors.
  std::vector<std::uint32_t> directory_sectors() const {
    std::vector<std::uint32_t> out;
    std::uint32_t sector = le32(b_, 0x30);
    // The walk stops at the first sector outside the buffer or at a missing FAT entry; the step
    // cap also ends a chain that loops back on itself.
    for (std::size_t steps = 0; steps < sectors_ && sector_in_buffer(sector); ++steps) {
      out.push_back(sector);
      const auto next = next_sector(sector);
      if (!next) break;
      sector = *next;
    }
    return out;
  }

  // The entry's UTF-16LE name as ASCII; other characters become '?'.
  std::string entry_name(std::size_t at) const {
    // The stored byte length is clamped to 64, so the reads stay inside the entry's first 64
    // bytes; an odd length drops its last byte.
    const std::size_t bytes = std::min<std::size_t>(le16(b_, at + 0x40), 64);
    std::string name;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      const std::uint16_t c = le16(b_, at + i);
      // A zero code unit ends the name early.
      if (c == 0) break;
      name += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return name;
  }

  Bytes b_;
  std::size_t sector_size_ = 512;
  std::size_t sectors_ = 0;
};

// Returns the generic OLE type when the header is unusable or no known root entry name turns up.
// Otherwise the first flag set in the order Word, Excel, PowerPoint, Outlook, Visio decides the
// type.
std::string_view ole_kind(Bytes b) {
  CompoundFile file(b);
  if (!file.open()) return "application/x-ole-storage";
  bool word = false, excel = false, powerpoint = false, outlook = false, visio = false;
  // Names compare ASCII case-insensitively; because flags only ever turn on, the order in which
  // entries are visited does not matter.
  file.root_entries([&](const std::string& name) {
    word = word || base_utils::ascii_iequals(name, "WordDocument");
    excel = excel || base_utils::ascii_iequals(name, "Workbook") || base_utils::ascii_iequals(name, "Book");
    powerpoint = powerpoint || base_utils::ascii_iequals(name, "PowerPoint Document");
    outlook = outlook || base_utils::ascii_iequals(name, "__properties_version1.0") ||
              base_utils::ascii_iequals(name, "__nameid_version1.0");
    visio = visio || base_utils::ascii_iequals(name, "VisioDocument");
  });
  if (word) return "application/msword";
  if (excel) return "application/vnd.ms-excel";
  if (powerpoint) return "application/vnd.ms-powerpoint";
  if (outlook) return "application/vnd.ms-outlook";
  if (visio) return "application/vnd.visio";
  return "application/x-ole-storage";
}

// ---- ISO base media files (ftyp) -----------------------------------------

std::optional<std::string_view> ftyp_kind(Bytes b) {
  // Needs the box type at offset 4 and at least 12 bytes so the 4-byte brand at offset 8 can be
  // read; nullopt tells the table entry that the buffer is not an ftyp file.
  if (!has_at(b, 4, "ftyp") || b.size() < 12) return std::nullopt;
  const std::string_view brand(reinterpret_cast<const char*>(b.data() + 8), 4);
  static constexpr std::pair<std::string_view, std::string_view> kBrands[] = {
      {"avif", "image/avif"}, {"avis", "image/avif"}, {"heic", "image/heic"}, {"heix", "image/heic"},
      {"mif1", "image/heif"}, {"msf1", "image/heif"}, {"M4A ", "audio/mp4"},  {"M4B ", "audio/mp4"},
      {"M4V ", "video/x-m4v"}, {"qt  ", "video/quicktime"}, {"3gp4", "video/3gpp"}, {"3gp5", "video/3gpp"},
      {"3g2a", "video/3gpp2"}, {"crx ", "image/x-canon-cr3"}, {"jp2 ", "image/jp2"},
  };
  // Brands compare byte for byte, trailing spaces included; any brand not listed is reported as
  // video/mp4.
  for (const auto& [name, mime] : kBrands)
    if (brand == name) return mime;
  return "video/mp4";
}

// ---- Text -----------------------------------------------------------------

std::string_view skip_blank(Bytes b) {
  // Only the first 512 bytes are looked at, so a tag that follows that much blank text is not
  // found. A UTF-8 byte order mark is removed before the blank characters are skipped.
  std::string_view text(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 512));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n' || text.front() == '\f'))
    text.remove_prefix(1);
  return text;
}

// The check ignores case, and the prefix must either end the text or be followed by '>' or a
// blank. So "<HTML>" and "<html lang" pass, while "<htmlx" fails.
bool is_html(std::string_view text) {
  static constexpr std::string_view kStarts[] = {"<!doctype html", "<html", "<head", "<body", "<title", "<script"};
  for (std::string_view start : kStarts) {
    if (!istarts_with_ascii(text, start)) continue;
    if (text.size() == start.size()) return true;
    const char after = text[start.size()];
    if (after == '>' || after == ' ' || after == '\t' || after == '\r' || after == '\n') return true;
  }
  return false;
}

// Reads the first line after "#!" from at most 128 bytes; when the program path ends in "/env",
// the next word is taken instead. Only the last path component is compared, so "#!/bin/sh" and
// "#!/usr/bin/env bash" match.
bool is_shell_script(Bytes b) {
  if (!has(b, "#!")) return false;
  // has("#!") guarantees at least two bytes, so b.size() - 2 cannot wrap.
  std::string_view line(reinterpret_cast<const char*>(b.data()) + 2, std::min<std::size_t>(b.size() - 2, 128));
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  std::string_view program = line.substr(0, line.find_first_of(" \t\r"));
  // For example, "/usr/bin/env  zsh -f" first gives "/usr/bin/env"; after the blanks are skipped,
  // the program becomes "zsh".
  if (program.ends_with("/env")) {
    line.remove_prefix(program.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    program = line.substr(0, line.find_first_of(" \t\r"));
  }
  const std::size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  static constexpr std::string_view kShells[] = {"sh", "bash", "zsh", "ksh", "dash", "ash", "csh", "tcsh", "mksh"};
  return std::ranges::find(kShells, program) != std::end(kShells);
}

// ---- The signature table --------------------------------------------------

struct Signature {
  std::string_view mime;
  // Runs on the whole buffer, so each predicate must check lengths itself before it reads at fixed
  // offsets.
  bool (*matches)(Bytes);
  // For containers: the type their contents show, in place of `mime`.
  std::string_view (*refine)(Bytes) = nullptr;
};

// Searches only the first 64 bytes for the text "webm"; any other buffer with the Matroska
// signature is reported as video/x-matroska.
std::string_view matroska_kind(Bytes b) {
  // The EBML header names its document type within the first bytes.
  const std::string_view head(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 64));
  return head.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
}

// Leading blanks and a byte order mark are allowed through skip_blank. "<?xml" must be followed by
// a blank, so "<?xml-stylesheet" does not count.
bool is_xml(Bytes b) {
  const std::string_view text = skip_blank(b);
  if (!text.starts_with("<?xml") || text.size() < 6) return false;
  const char after = text[5];
  return after == ' ' || after == '\t' || after == '\r' || after == '\n';
}

// Needs 64 bytes so the 32-bit offset at 0x3C can be read; has_at rejects an offset that points
// beyond the buffer.
bool is_pe(Bytes b) {
  if (!has(b, "MZ") || b.size() < 64) return false;
  return has_at(b, le32(b, 0x3C), std::string_view("PE\0\0", 4));
}

// Tested in this order; the first match names the type. Containers that
// share a signature (ZIP, OLE, RIFF, ftyp) decide their type in one entry.
constexpr Signature kSignatures[] = {
    // executables and byte code
    {"application/wasm", [](Bytes b) { return has(b, std::string_view("\0asm", 4)); }},
    {"application/x-executable", [](Bytes b) { return has(b, "\x7F" "ELF"); }},
    {"application/java-vm", [](Bytes b) { return has(b, "\xCA\xFE\xBA\xBE") && b.size() >= 8 && b[7] >= 45 && b[6] == 0; }},
    {"application/x-mach-binary",
     [](Bytes b) {
       // The last prefix here is also the Java class entry's prefix; that entry is tested earlier
       // and claims any buffer whose bytes 6 and 7 pass its check.
       return has(b, "\xFE\xED\xFA\xCE") || has(b, "\xFE\xED\xFA\xCF") || has(b, "\xCE\xFA\xED\xFE") ||
              has(b, "\xCF\xFA\xED\xFE") || has(b, "\xCA\xFE\xBA\xBE");
     }},
    {"application/vnd.microsoft.portable-executable", is_pe},
    {"application/vnd.android.dex", [](Bytes b) { return has(b, "dex\n") && b.size() >= 36; }},
    {"application/x-shockwave-flash", [](Bytes b) { return (has(b, "FWS") || has(b, "CWS") || has(b, "ZWS")) && b.size() >= 8; }},
    // e-books
    {"application/x-mobipocket-ebook", [](Bytes b) { return has_at(b, 60, "BOOKMOBI"); }},
    // images
    {"image/jpeg", [](Bytes b) { return has(b, "\xFF\xD8\xFF"); }},
    {"image/png", [](Bytes b) { return has(b, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif", [](Bytes b) { return has(b, "GIF87a") || has(b, "GIF89a"); }},
    {"image/webp", [](Bytes b) { return has(b, "RIFF") && has_at(b, 8, "WEBP"); }},
    {"image/tiff", [](Bytes b) { return has(b, std::string_view("II*\0", 4)) || has(b, std::string_view("MM\0*", 4)); }},
    {"image/bmp",
     [](Bytes b) {
       // Needs 18 bytes so the 32-bit value at offset 14 can be read; only the listed values are
       // accepted.
       if (!has(b, "BM") || b.size() < 18) return false;
       const std::uint32_t dib = le32(b, 14);
       return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
     }},
    {"image/vnd.microsoft.icon", [](Bytes b) { return has(b, std::string_view("\0\0\1\0", 4)) && b.size() >= 6 && (b[4] | b[5]) != 0; }},
    {"image/vnd.adobe.photoshop", [](Bytes b) { return has(b, "8BPS"); }},
    {"image/jxl", [](Bytes b) { return has(b, "\xFF\x0A") || has(b, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12)); }},
    {"image/jp2", [](Bytes b) { return has(b, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)); }},
    // video and audio in containers that say which
    {"video/mp4", [](Bytes b) { return ftyp_kind(b).has_value(); }, [](Bytes b) { return *ftyp_kind(b); }},
    {"video/x-matroska", [](Bytes b) { return has(b, "\x1A\x45\xDF\xA3"); }, matroska_kind},
    {"video/x-msvideo", [](Bytes b) { return has(b, "RIFF") && has_at(b, 8, "AVI "); }},
    {"video/x-flv", [](Bytes b) { return has(b, "FLV\x01"); }},
    {"video/mpeg", [](Bytes b) { return has(b, std::string_view("\0\0\1\xBA", 4)) || has(b, std::string_view("\0\0\1\xB3", 4)); }},
    {"video/x-ms-asf", [](Bytes b) { return has(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    // audio
    {"audio/mpeg", [](Bytes b) { return has(b, "ID3") || has(b, "\xFF\xFB") || has(b, "\xFF\xF3") || has(b, "\xFF\xF2"); }},
    {"audio/aac", [](Bytes b) { return has(b, "\xFF\xF1") || has(b, "\xFF\xF9"); }},
    {"audio/x-flac", [](Bytes b) { return has(b, "fLaC"); }},
    {"audio/x-wav", [](Bytes b) { return has(b, "RIFF") && has_at(b, 8, "WAVE"); }},
    {"audio/ogg", [](Bytes b) { return has(b, "OggS"); }},
    {"audio/midi", [](Bytes b) { return has(b, "MThd"); }},
    {"audio/x-aiff", [](Bytes b) { return has(b, "FORM") && (has_at(b, 8, "AIFF") || has_at(b, 8, "AIFC")); }},
    {"audio/amr", [](Bytes b) { return has(b, "#!AMR"); }},
    // fonts
    {"font/woff", [](Bytes b) { return has(b, "wOFF"); }},
    {"font/woff2", [](Bytes b) { return has(b, "wOF2"); }},
    {"font/ttf", [](Bytes b) { return has(b, std::string_view("\0\1\0\0\0", 5)); }},
    {"font/otf", [](Bytes b) { return has(b, std::string_view("OTTO\0", 5)); }},
    // documents
    {"application/pdf", [](Bytes b) { return has(b, "%PDF-"); }},
    {"application/rtf", [](Bytes b) { return has(b, "{\\rtf"); }},
    {"application/x-ole-storage", [](Bytes b) { return has(b, kOleMagic); }, ole_kind},
    // archives and compressed files
    {"application/zip",
     [](Bytes b) { return has(b, kLocalHeader) || has(b, "PK\x05\x06") || has(b, "PK\x07\x08"); }, zip_kind},
    {"application/x-tar", [](Bytes b) { return has_at(b, 257, std::string_view("ustar\0", 6)) || has_at(b, 257, "ustar  \0"); }},
    {"application/vnd.rar", [](Bytes b) { return has(b, "Rar!\x1A\x07"); }},
    {"application/gzip", [](Bytes b) { return has(b, "\x1F\x8B"); }},
    {"application/x-bzip2", [](Bytes b) { return has(b, "BZh"); }},
    {"application/x-7z-compressed", [](Bytes b) { return has(b, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz", [](Bytes b) { return has(b, std::string_view("\xFD" "7zXZ\0", 6)); }},
    {"application/zstd", [](Bytes b) { return has(b, "\x28\xB5\x2F\xFD"); }},
    {"application/x-lz4", [](Bytes b) { return has(b, "\x04\x22\x4D\x18"); }},
    {"application/x-compress", [](Bytes b) { return has(b, "\x1F\x9D") || has(b, "\x1F\xA0"); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return has(b, std::string_view("MSCF\0\0\0\0", 8)); }},
    {"application/vnd.debian.binary-package", [](Bytes b) { return has(b, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](Bytes b) { return has(b, "!<arch>\n"); }},
    {"application/x-rpm", [](Bytes b) { return has(b, "\xED\xAB\xEE\xDB"); }},
    {"application/vnd.sqlite3", [](Bytes b) { return has(b, std::string_view("SQLite format 3\0", 16)); }},
    {"application/x-iso9660-image", [](Bytes b) { return has_at(b, 0x8001, "CD001"); }},
    // text
    {"text/html", [](Bytes b) { return is_html(skip_blank(b)); }},
    {"text/xml", is_xml},
    {"text/x-shellscript", is_shell_script},
};

}  // namespace

// An empty buffer gets its own type before any predicate runs. Otherwise the first matching entry
// wins, and its refine function, when set, replaces the listed type. Every returned view refers to
// a string literal, never to the input bytes.
std::string_view detect_mime_by_magic(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "application/x-empty";
  for (const Signature& signature : kSignatures) {
    if (signature.matches(bytes)) return signature.refine ? signature.refine(bytes) : signature.mime;
  }
  return "application/octet-stream";
}

}  // namespace dodidod::content_typer
