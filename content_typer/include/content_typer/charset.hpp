#pragma once
// Charset decoding by the Encoding Standard's labels, byte-order marks and
// decoders, with the content typer's fallbacks for bytes without a usable label.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dodidod::content_typer {

// The forty encodings of the Encoding Standard.
enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866, Iso8859_2, Iso8859_3, Iso8859_4, Iso8859_5, Iso8859_6, Iso8859_7, Iso8859_8,
  Iso8859_8I, Iso8859_10, Iso8859_13, Iso8859_14, Iso8859_15, Iso8859_16, Koi8R, Koi8U,
  Macintosh, Windows874, Windows1250, Windows1251, Windows1252, Windows1253, Windows1254,
  Windows1255, Windows1256, Windows1257, Windows1258, XMacCyrillic,
  Gbk, Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr,
  Replacement, Utf16Be, Utf16Le, XUserDefined,
};

// The standard's name of the encoding, e.g. "UTF-8", "ISO-8859-8-I", "Shift_JIS".
std::string_view encoding_name(Encoding encoding);

// The get-an-encoding lookup: ASCII white space trimmed, ASCII letters
// compared without case.
std::optional<Encoding> encoding_for_label(std::string_view label);

// Appends `bytes` decoded by `encoding` (no byte-order mark handling) to `out`.
// Each error becomes U+FFFD; with `stop_at_error` decoding ends at the first
// one instead. Returns whether an error occurred.
bool decode_bytes(Encoding encoding, std::span<const std::uint8_t> bytes, std::string& out,
                  bool stop_at_error = false);

struct DecodedText {
  std::string charset;
  std::string text;
};

// Never fails: the label's encoding when it decodes without an error, else a
// byte-order mark, "binary", UTF-8 with at most rare errors, or windows-1252
// (reported as "iso-8859-1").
DecodedText decode_charset(std::span<const std::uint8_t> bytes,
                           std::optional<std::string_view> label = std::nullopt);

// A zero byte in the first 1,024 bytes, or a PDF or PNG signature, and no
// byte-order mark.
bool looks_binary(std::span<const std::uint8_t> bytes);

}  // namespace dodidod::content_typer
