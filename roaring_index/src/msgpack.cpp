/*
 * Encodes DocMetadata as a MessagePack array of five elements (doc_id, filename, content_hash,
 * ingested_at, attribute map), each in the narrowest form, and decodes it back from a byte input.
 * Decoding goes through Decoder: head() reads one marker with its fixed-size data into a Head, and
 * the field readers then consume any payload that Head announces. record() takes the metadata as
 * either an array in field order or a map keyed by field name or index, and skips unknown map
 * entries whole. Nested arrays and maps share one depth counter, capped at kMaxDepth through
 * enter(). Every failure comes back as text describing what was found where something else was
 * expected.
 */
#include "roaring_index/msgpack.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base_utils/debug_fmt.hpp"

namespace dodidod::roaring_index {

// Compares size against the bytes left rather than adding it to pos_, so a huge size cannot wrap;
// a short read copies nothing and moves pos_ to the end, so any later nonzero read also fails.
std::expected<void, IoError> SpanInput::read_exact(void* out, std::size_t size) {
  if (size > data_.size() - pos_) {
    pos_ = data_.size();
    return std::unexpected(IoError::unexpected_eof());
  }
  // Skipped for zero bytes: an empty span's data pointer may be null, which memcpy must not get
  // even with a size of zero.
  if (size) std::memcpy(out, data_.data() + pos_, size);
  pos_ += size;
  return {};
}

// ---------------------------------------------------------------- encoder

namespace {

// Appends the low `bytes` bytes of value, most significant first; e.g. 0x1234 with 2 bytes gives
// 0x12, 0x34.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Below 128 the value is its own marker byte; otherwise a marker names the width that follows,
// e.g. 300 becomes 0xCD 0x01 0x2C.
void put_uint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x100) {
    out.push_back(0xCC);
    put_be(out, v, 1);
  } else if (v < 0x10000) {
    out.push_back(0xCD);
    put_be(out, v, 2);
  } else if (v < 0x100000000ULL) {
    out.push_back(0xCE);
    put_be(out, v, 4);
  } else {
    out.push_back(0xCF);
    put_be(out, v, 8);
  }
}

// A length below 32 fits in the marker itself (0xA0 plus length); longer strings get a 1, 2 or 4
// byte length, e.g. a 40-byte string starts 0xD9 0x28.
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  const std::uint64_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xA0 + n));
  } else if (n < 0x100) {
    out.push_back(0xD9);
    put_be(out, n, 1);
  } else if (n < 0x10000) {
    out.push_back(0xDA);
    put_be(out, n, 2);
  } else {
    out.push_back(0xDB);
    put_be(out, n, 4);
  }
  out.insert(out.end(), s.begin(), s.end());
}

// Fewer than 16 entries fit in the marker (0x80 plus count); otherwise a 2 or 4 byte count
// follows.
void put_map_header(std::vector<std::uint8_t>& out, std::uint64_t n) {
  if (n < 16) {
    out.push_back(static_cast<std::uint8_t>(0x80 + n));
  } else if (n < 0x10000) {
    out.push_back(0xDE);
    put_be(out, n, 2);
  } else {
    out.push_back(0xDF);
    put_be(out, n, 4);
  }
}

}  // namespace

// 0x95 is a fixed array of five, the field order record_from_array reads back; attributes come out
// in std::map key order, so equal metadata encodes to equal bytes.
std::vector<std::uint8_t> encode_doc_metadata(const DocMetadata& metadata) {
  std::vector<std::uint8_t> out;
  out.push_back(0x95);
  put_uint(out, metadata.doc_id);
  put_str(out, metadata.filename);
  put_uint(out, metadata.content_hash);
  put_uint(out, metadata.ingested_at);
  put_map_header(out, metadata.attributes.size());
  for (const auto& [key, value] : metadata.attributes) {
    put_str(out, key);
    put_str(out, value);
  }
  return out;
}

// ---------------------------------------------------------------- decoder

namespace {

// Limit on open nested arrays and maps; enter() refuses any level beyond it, which bounds the
// recursion of skip_value on deeply nested input.
constexpr int kMaxDepth = 1023;
// Index i here is field i of the array form, and the name a map key uses for it.
constexpr std::string_view kFieldNames[5] = {"doc_id", "filename", "content_hash", "ingested_at",
                                            "attributes"};

// Reserved stands for marker 0xC1, which no MessagePack value uses.
enum class Kind { Nil, Bool, UInt, SInt, Float, Str, Bin, Array, Map, Ext, Reserved };

// One marker with the fixed-size data that follows it.
struct Head {
  // Says which member below holds the value: boolean, uint, sint or real for scalars, len for the
  // sized kinds.
  Kind kind = Kind::Nil;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  std::uint64_t len = 0;  // str/bin bytes, array elements, map entries, ext data bytes
};

// The decoding failure texts of the UTF-8 check: where the valid prefix ends
// and how long the bad sequence is, when it is complete.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Length 0 marks a sequence cut off by the end of the input; otherwise it counts the bytes read
  // before the wrong one, e.g. E2 82 41 fails with 2 bytes: the lead and its one good follower.
  auto fail = [&](std::size_t start, int len) {
    if (len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", start);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start);
  };
  auto cont = [](std::uint8_t b) { return b >= 0x80 && b <= 0xBF; };
  while (i < n) {
    const std::size_t start = i;
    const std::uint8_t first = s[i++];
    if (first < 0x80) continue;
    // Leads C0, C1 and F5 up, and bare continuation bytes 80..BF, never start a valid sequence and
    // get width 0.
    int width = (first >= 0xC2 && first <= 0xDF) ? 2
                : (first >= 0xE0 && first <= 0xEF) ? 3
                : (first >= 0xF0 && first <= 0xF4) ? 4
                                                    : 0;
    if (width == 0) return fail(start, 1);
    if (i >= n) return fail(start, 0);
    const std::uint8_t second = s[i++];
    bool ok_second;
    if (width == 2) {
      ok_second = cont(second);
    } else if (width == 3) {
      // After E0 the follower must be A0 or above, ruling out overlong forms; after ED it must be
      // 9F or below, ruling out surrogates.
      ok_second = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first != 0xE0 && first != 0xED && cont(second));
    } else {
      // After F0 the follower must be 90 or above, ruling out overlong forms; after F4 it must be
      // 8F or below, keeping within U+10FFFF.
      ok_second = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F) ||
                  (first != 0xF0 && first != 0xF4 && cont(second));
    }
    if (!ok_second) return fail(start, 1);
    for (int k = 2; k < width; ++k) {
      if (i >= n) return fail(start, 0);
      if (!cont(s[i++])) return fail(start, k);
    }
  }
  return std::nullopt;
}

// Fixed notation, never an exponent, with .0 added to whole numbers so 3 prints as 3.0; the buffer
// is sized for the widest fixed text of a double.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, end);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

class Decoder {
 public:
  explicit Decoder(ByteInput& in) : in_(in) {}

  // A map or array opens the record; a byte string or any other value fails here with text naming
  // what was found.
  std::expected<DocMetadata, std::string> record() {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    switch (h->kind) {
      case Kind::Array: return record_from_array(h->len);
      case Kind::Map: return record_from_map(h->len);
      case Kind::Bin: {
        auto bytes = read_bytes(h->len);
        if (!bytes) return std::unexpected(bytes.error());
        // A byte string reads as a sequence of small integers.
        if (bytes->empty()) return std::unexpected(std::string(short_record(0)));
        // e.g. bin bytes 07 09 fail as integer `7`, the first element standing where doc_id's type
        // is checked.
        return std::unexpected(fmt::format("invalid type: integer `{}`, expected tuple struct DocId",
                                           static_cast<unsigned>(static_cast<std::uint8_t>((*bytes)[0]))));
      }
      default: return std::unexpected(wrong_type(*h, "struct DocMetadata"));
    }
  }

 private:
  static std::string short_record(std::uint64_t len) {
    return fmt::format("invalid length {}, expected struct DocMetadata with 5 elements", len);
  }

  // Wraps a failed read of the input in the decoder's failure text.
  std::expected<void, std::string> data(void* out, std::size_t size) {
    if (auto r = in_.read_exact(out, size); !r)
      return std::unexpected("IO error while reading data: " + r.error().display());
    return {};
  }

  // Reads `bytes` (at most 8) big-endian bytes into one number; e.g. 01 2C with 2 gives 300.
  std::expected<std::uint64_t, std::string> be(int bytes) {
    std::uint8_t buf[8];
    if (auto r = data(buf, static_cast<std::size_t>(bytes)); !r) return std::unexpected(r.error());
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | buf[i];
    return v;
  }

  // Reads the marker and any fixed-size data after it, but never the payload of a string, binary,
  // extension, array or map, which the caller consumes by len.
  std::expected<Head, std::string> head() {
    std::uint8_t m;
    if (auto r = in_.read_exact(&m, 1); !r)
      return std::unexpected("IO error while reading marker: " + r.error().display());
    Head h;
    // For sized kinds the length follows the marker in 1, 2 or 4 bytes.
    auto sized = [&](Kind kind, int bytes) -> std::expected<Head, std::string> {
      auto v = be(bytes);
      if (!v) return std::unexpected(v.error());
      h.kind = kind;
      h.len = *v;
      return h;
    };
    if (m <= 0x7F) {
      h.kind = Kind::UInt;
      h.uint = m;
      return h;
    }
    // Fixmap, fixarray and fixstr carry their count in the marker's low bits; e.g. 0x95 is an
    // array of 5.
    if (m <= 0x8F) return h.kind = Kind::Map, h.len = m & 0x0F, h;
    if (m <= 0x9F) return h.kind = Kind::Array, h.len = m & 0x0F, h;
    if (m <= 0xBF) return h.kind = Kind::Str, h.len = m & 0x1F, h;
    if (m >= 0xE0) {
      h.kind = Kind::SInt;
      // Negative fixint: markers E0..FF read as a signed byte give -32..-1.
      h.sint = static_cast<std::int8_t>(m);
      return h;
    }
    switch (m) {
      case 0xC0: h.kind = Kind::Nil; return h;
      case 0xC1: h.kind = Kind::Reserved; return h;
      case 0xC2: h.kind = Kind::Bool; h.boolean = false; return h;
      case 0xC3: h.kind = Kind::Bool; h.boolean = true; return h;
      case 0xC4: return sized(Kind::Bin, 1);
      case 0xC5: return sized(Kind::Bin, 2);
      case 0xC6: return sized(Kind::Bin, 4);
      case 0xC7: return sized(Kind::Ext, 1);
      case 0xC8: return sized(Kind::Ext, 2);
      case 0xC9: return sized(Kind::Ext, 4);
      case 0xCA: {
        auto v = be(4);
        if (!v) return std::unexpected(v.error());
        float f;
        std::uint32_t bits = static_cast<std::uint32_t>(*v);
        std::memcpy(&f, &bits, 4);
        h.kind = Kind::Float;
        h.real = static_cast<double>(f);
        return h;
      }
      case 0xCB: {
        auto v = be(8);
        if (!v) return std::unexpected(v.error());
        std::uint64_t bits = *v;
        std::memcpy(&h.real, &bits, 8);
        h.kind = Kind::Float;
        return h;
      }
      case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
        // 1 << (m - 0xCC) gives 1, 2, 4 or 8 bytes for CC..CF.
        auto v = be(1 << (m - 0xCC));
        if (!v) return std::unexpected(v.error());
        h.kind = Kind::UInt;
        h.uint = *v;
        return h;
      }
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        const int bytes = 1 << (m - 0xD0);
        auto v = be(bytes);
        if (!v) return std::unexpected(v.error());
        const int shift = 64 - 8 * bytes;  // sign-extend
        h.kind = Kind::SInt;
        // e.g. D0 FF: 0xFF shifted left 56, then right 56 as signed, gives -1.
        h.sint = static_cast<std::int64_t>(*v << shift) >> shift;
        return h;
      }
      // Fixext forms hold 1, 2, 4, 8 or 16 data bytes; the type byte after the marker is left
      // unread, and skip_rest counts it.
      case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
        h.kind = Kind::Ext;
        h.len = 1u << (m - 0xD4);
        return h;
      case 0xD9: return sized(Kind::Str, 1);
      case 0xDA: return sized(Kind::Str, 2);
      case 0xDB: return sized(Kind::Str, 4);
      case 0xDC: return sized(Kind::Array, 2);
      case 0xDD: return sized(Kind::Array, 4);
      case 0xDE: return sized(Kind::Map, 2);
      default: return sized(Kind::Map, 4);  // 0xDF
    }
  }

  // Reads `len` bytes; a length beyond what the input can still hold fails as
  // the short read it would become, before anything is allocated.
  std::expected<std::string, std::string> read_bytes(std::uint64_t len) {
    if (len > in_.remaining())
      return std::unexpected("IO error while reading data: " + IoError::unexpected_eof().display());
    std::string out(static_cast<std::size_t>(len), '\0');
    if (auto r = data(out.data(), out.size()); !r) return std::unexpected(r.error());
    return out;
  }

  // Uses a fixed 4 KiB buffer, so skipping a large string or extension allocates nothing.
  std::expected<void, std::string> skip_bytes(std::uint64_t len) {
    if (len > in_.remaining())
      return std::unexpected("IO error while reading data: " + IoError::unexpected_eof().display());
    std::array<char, 4096> scratch;
    while (len > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(len, scratch.size()));
      if (auto r = data(scratch.data(), step); !r) return std::unexpected(r.error());
      len -= step;
    }
    return {};
  }

  // Each successful enter is matched by --depth_ once its level is read; a failure returns
  // straight up to record(), so levels left entered then do not matter.
  std::expected<void, std::string> enter() {
    if (depth_ >= kMaxDepth) return std::unexpected(std::string("depth limit exceeded"));
    ++depth_;
    return {};
  }

  // The text for a value of a type the target cannot take; string and byte
  // values are read first, as the failure is found only on their contents.
  std::string wrong_type(const Head& h, std::string_view expected) {
    std::string what;
    switch (h.kind) {
      case Kind::Nil: what = "unit value"; break;
      case Kind::Bool: what = fmt::format("boolean `{}`", h.boolean ? "true" : "false"); break;
      case Kind::UInt: what = fmt::format("integer `{}`", h.uint); break;
      case Kind::SInt: what = fmt::format("integer `{}`", h.sint); break;
      case Kind::Float: what = fmt::format("floating point `{}`", float_text(h.real)); break;
      case Kind::Str: {
        auto bytes = read_bytes(h.len);
        if (!bytes) return bytes.error();
        if (auto bad = utf8_error(*bytes)) return "string found to be invalid utf8: " + *bad;
        what = "string " + base_utils::debug_str(*bytes);
        break;
      }
      case Kind::Bin: {
        auto bytes = read_bytes(h.len);
        if (!bytes) return bytes.error();
        what = "byte array";
        break;
      }
      case Kind::Array:
        // An array or map whose level could not be entered reports the depth limit rather than its
        // type.
        if (depth_ >= kMaxDepth) return "depth limit exceeded";
        what = "sequence";
        break;
      case Kind::Map:
        if (depth_ >= kMaxDepth) return "depth limit exceeded";
        what = "map";
        break;
      case Kind::Ext: what = "newtype struct"; break;
      // 0xC1 fails on the marker itself, whatever was expected.
      case Kind::Reserved: return "wrong msgpack marker Reserved";
    }
    return fmt::format("invalid type: {}, expected {}", what, expected);
  }

  // Reads and discards one whole value, recursing into arrays and maps through skip_rest.
  std::expected<void, std::string> skip_value() {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    return skip_rest(*h);
  }

  std::expected<void, std::string> skip_rest(const Head& h) {
    switch (h.kind) {
      case Kind::Str:
      case Kind::Bin: return skip_bytes(h.len);
      case Kind::Ext: return skip_bytes(h.len + 1);  // type byte, then data
      case Kind::Reserved: return std::unexpected(std::string("wrong msgpack marker Reserved"));
      case Kind::Array:
      case Kind::Map: {
        if (auto e = enter(); !e) return e;
        // A map holds two values per entry, key then value; e.g. a map of 3 entries skips 6
        // values.
        const std::uint64_t items = h.kind == Kind::Map ? h.len * 2 : h.len;
        for (std::uint64_t i = 0; i < items; ++i)
          if (auto r = skip_value(); !r) return r;
        --depth_;
        return {};
      }
      default: return {};
    }
  }

  // Takes unsigned values and non-negative signed ones (D3 with 5 gives 5); -1 fails as an invalid
  // value, and floats, strings and the like fail as a wrong type.
  std::expected<std::uint64_t, std::string> u64_field() {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    if (h->kind == Kind::UInt) return h->uint;
    if (h->kind == Kind::SInt) {
      if (h->sint >= 0) return static_cast<std::uint64_t>(h->sint);
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", h->sint));
    }
    return std::unexpected(wrong_type(*h, "u64"));
  }

  // A binary value is taken as a string when its bytes are valid UTF-8; invalid bytes fail with a
  // binary-specific text, or with the UTF-8 position for a string.
  std::expected<std::string, std::string> string_field() {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    if (h->kind != Kind::Str && h->kind != Kind::Bin) return std::unexpected(wrong_type(*h, "a string"));
    auto bytes = read_bytes(h->len);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto bad = utf8_error(*bytes)) {
      if (h->kind == Kind::Bin) return std::unexpected(std::string("invalid value: byte array, expected a string"));
      return std::unexpected("string found to be invalid utf8: " + *bad);
    }
    return std::move(*bytes);
  }

  std::expected<std::map<std::string, std::string>, std::string> attributes_field() {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    if (h->kind != Kind::Map) return std::unexpected(wrong_type(*h, "a map"));
    if (auto e = enter(); !e) return std::unexpected(e.error());
    std::map<std::string, std::string> out;
    for (std::uint64_t i = 0; i < h->len; ++i) {
      auto key = string_field();
      if (!key) return std::unexpected(key.error());
      auto value = string_field();
      if (!value) return std::unexpected(value.error());
      // A key given twice keeps its last value.
      out.insert_or_assign(std::move(*key), std::move(*value));
    }
    --depth_;
    return out;
  }

  // Indices follow kFieldNames; callers pass only 0..4, and 4 lands on attributes.
  std::expected<void, std::string> field(int index, DocMetadata& out) {
    switch (index) {
      case 0: case 2: case 3: {
        auto v = u64_field();
        if (!v) return std::unexpected(v.error());
        (index == 0 ? out.doc_id : index == 2 ? out.content_hash : out.ingested_at) = *v;
        return {};
      }
      case 1: {
        auto v = string_field();
        if (!v) return std::unexpected(v.error());
        out.filename = std::move(*v);
        return {};
      }
      default: {
        auto v = attributes_field();
        if (!v) return std::unexpected(v.error());
        out.attributes = std::move(*v);
        return {};
      }
    }
  }

  // A shorter array fails with its length once the fields it holds are read, e.g. an array of 3
  // reads three fields then fails with invalid length 3; a longer one fails after the fifth field
  // without its extras being read.
  std::expected<DocMetadata, std::string> record_from_array(std::uint64_t len) {
    if (auto e = enter(); !e) return std::unexpected(e.error());
    DocMetadata out;
    for (int i = 0; i < 5; ++i) {
      if (static_cast<std::uint64_t>(i) >= len) return std::unexpected(short_record(len));
      if (auto r = field(i, out); !r) return std::unexpected(r.error());
    }
    if (len > 5) return std::unexpected(std::string("array had incorrect length, expected 5"));
    --depth_;
    return out;
  }

  // The field a map key names: 0..4, -1 for a key to skip, or the failure.
  std::expected<int, std::string> identifier() {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    // An integer key names a field by position; e.g. key 2 is content_hash, and key 7 is skipped
    // with its value.
    if (h->kind == Kind::UInt) return h->uint < 5 ? static_cast<int>(h->uint) : -1;
    if (h->kind == Kind::Str || h->kind == Kind::Bin) {
      // Key bytes are compared raw, with no UTF-8 check; a key matching no name is skipped with
      // its value.
      auto bytes = read_bytes(h->len);
      if (!bytes) return std::unexpected(bytes.error());
      for (int i = 0; i < 5; ++i)
        if (*bytes == kFieldNames[i]) return i;
      return -1;
    }
    return std::unexpected(wrong_type(*h, "field identifier"));
  }

  // Fails on a field given twice and, after all entries, on the first of the five not seen; e.g. a
  // map of only doc_id and filename fails with missing field `content_hash`.
  std::expected<DocMetadata, std::string> record_from_map(std::uint64_t len) {
    if (auto e = enter(); !e) return std::unexpected(e.error());
    DocMetadata out;
    bool seen[5] = {false, false, false, false, false};
    for (std::uint64_t i = 0; i < len; ++i) {
      auto id = identifier();
      if (!id) return std::unexpected(id.error());
      if (*id < 0) {
        if (auto r = skip_value(); !r) return std::unexpected(r.error());
        continue;
      }
      if (seen[*id]) return std::unexpected(fmt::format("duplicate field `{}`", kFieldNames[*id]));
      seen[*id] = true;
      if (auto r = field(*id, out); !r) return std::unexpected(r.error());
    }
    for (int i = 0; i < 5; ++i)
      if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kFieldNames[i]));
    --depth_;
    return out;
  }

  // Read forward only, with no lookahead: after a failure its position is wherever reading
  // stopped.
  ByteInput& in_;
  // Levels of arrays and maps currently open.
  int depth_ = 0;
};

}  // namespace

// Reads one record from the input's current position and leaves anything after it unread.
std::expected<DocMetadata, std::string> decode_doc_metadata(ByteInput& input) {
  return Decoder(input).record();
}

// Bytes in the span after the record are not examined.
std::expected<DocMetadata, std::string> decode_doc_metadata(std::span<const std::uint8_t> bytes) {
  SpanInput input(bytes);
  return decode_doc_metadata(input);
}

}  // namespace dodidod::roaring_index
