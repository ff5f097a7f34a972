#include <gtest/gtest.h>

#include "compress_support.hpp"
#include "content_typer/charset.hpp"

using namespace std::string_literals;

namespace dodidod::content_typer {
namespace {

using test::Bytes;
using test::to_bytes;

struct Decoded {
  std::string text;
  bool error;
};

Decoded decode(Encoding encoding, const Bytes& bytes) {
  Decoded d;
  d.error = decode_bytes(encoding, bytes, d.text);
  return d;
}

TEST(EncodingLabels, LookupTrimsAsciiWhitespaceAndIgnoresCase) {
  EXPECT_EQ(encoding_for_label("utf-8"), Encoding::Utf8);
  EXPECT_EQ(encoding_for_label(" \t\n\f\rUTF-8\r\n"), Encoding::Utf8);
  EXPECT_EQ(encoding_for_label("Shift_JIS"), Encoding::ShiftJis);
  EXPECT_EQ(encoding_for_label("LATIN1"), Encoding::Windows1252);
  EXPECT_EQ(encoding_for_label("no-such-charset"), std::nullopt);
  EXPECT_EQ(encoding_for_label("   "), std::nullopt);
  EXPECT_EQ(encoding_for_label(""), std::nullopt);
  EXPECT_EQ(encoding_for_label("utf-8\v"), std::nullopt);         // vertical tab is not trimmed
  EXPECT_EQ(encoding_for_label("utf-8\xC2\xA0"), std::nullopt);   // nor is a no-break space
  EXPECT_EQ(encoding_for_label("\xC4\xB0SO-8859-2"), std::nullopt);  // no Unicode case folding
  EXPECT_EQ(encoding_for_label("iso-2022-cn-ext-and-more-text"), std::nullopt);
}

TEST(EncodingLabels, LabelsAddedSince2018) {
  EXPECT_EQ(encoding_for_label("unicode"), Encoding::Utf16Le);
  EXPECT_EQ(encoding_for_label("ucs-2"), Encoding::Utf16Le);
  EXPECT_EQ(encoding_for_label("csunicode"), Encoding::Utf16Le);
  EXPECT_EQ(encoding_for_label("iso-10646-ucs-2"), Encoding::Utf16Le);
  EXPECT_EQ(encoding_for_label("unicodefeff"), Encoding::Utf16Le);
  EXPECT_EQ(encoding_for_label("unicodefffe"), Encoding::Utf16Be);
  EXPECT_EQ(encoding_for_label("unicode20utf8"), Encoding::Utf8);
  EXPECT_EQ(encoding_for_label("x-unicode20utf8"), Encoding::Utf8);
  EXPECT_EQ(encoding_for_label("unicode11utf8"), Encoding::Utf8);
  EXPECT_EQ(encoding_for_label("unicode-1-1-utf-8"), Encoding::Utf8);
}

// One label of each of the forty encodings, and a byte sequence only that
// encoding's decoder (or index) turns into the given text.
TEST(EncodingDecoders, OneLabelPerEncoding) {
  struct Case {
    const char* label;
    Encoding encoding;
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {"utf8", Encoding::Utf8, {0x63, 0xC3, 0xA9}, "c\u00E9"},
      {"866", Encoding::Ibm866, {0x80, 0xEF}, "\u0410\u044F"},
      {"latin2", Encoding::Iso8859_2, {0xB1}, "\u0105"},
      {"l3", Encoding::Iso8859_3, {0xA1}, "\u0126"},
      {"latin4", Encoding::Iso8859_4, {0xA1}, "\u0104"},
      {"cyrillic", Encoding::Iso8859_5, {0xB0}, "\u0410"},
      {"arabic", Encoding::Iso8859_6, {0xC7}, "\u0627"},
      {"greek", Encoding::Iso8859_7, {0xE1}, "\u03B1"},
      {"hebrew", Encoding::Iso8859_8, {0xE0}, "\u05D0"},
      {"logical", Encoding::Iso8859_8I, {0xE0}, "\u05D0"},
      {"latin6", Encoding::Iso8859_10, {0xA1}, "\u0104"},
      {"iso885913", Encoding::Iso8859_13, {0xA1}, "\u201D"},
      {"iso8859-14", Encoding::Iso8859_14, {0xA1}, "\u1E02"},
      {"l9", Encoding::Iso8859_15, {0xA4}, "\u20AC"},
      {"iso-8859-16", Encoding::Iso8859_16, {0xA4}, "\u20AC"},
      {"koi", Encoding::Koi8R, {0xC1}, "\u0430"},
      {"koi8-ru", Encoding::Koi8U, {0xA4, 0xAE}, "\u0454\u045E"},
      {"mac", Encoding::Macintosh, {0x80}, "\u00C4"},
      {"tis-620", Encoding::Windows874, {0xA1}, "\u0E01"},
      {"x-cp1250", Encoding::Windows1250, {0x8A}, "\u0160"},
      {"cp1251", Encoding::Windows1251, {0xC0}, "\u0410"},
      {"us-ascii", Encoding::Windows1252, {0x80, 0x9F}, "\u20AC\u0178"},
      {"cp1253", Encoding::Windows1253, {0xE1}, "\u03B1"},
      {"iso-8859-9", Encoding::Windows1254, {0x80, 0xD0}, "\u20AC\u011E"},
      {"cp1255", Encoding::Windows1255, {0xE0}, "\u05D0"},
      {"cp1256", Encoding::Windows1256, {0xC7}, "\u0627"},
      {"cp1257", Encoding::Windows1257, {0xC0}, "\u0104"},
      {"cp1258", Encoding::Windows1258, {0xC3}, "\u0102"},
      {"x-mac-ukrainian", Encoding::XMacCyrillic, {0x80}, "\u0410"},
      {"gb2312", Encoding::Gbk, {0xB0, 0xA1, 0x80}, "\u554A\u20AC"},
      {"gb18030", Encoding::Gb18030, {0xB0, 0xA1}, "\u554A"},
      {"big5-hkscs", Encoding::Big5, {0xA4, 0x40, 0x88, 0x62}, "\u4E00\u00CA\u0304"},
      {"x-euc-jp", Encoding::EucJp, {0xA4, 0xA2, 0x8E, 0xB1}, "\u3042\uFF71"},
      {"csiso2022jp", Encoding::Iso2022Jp, {0x1B, 0x24, 0x42, 0x30, 0x21, 0x1B, 0x28, 0x42, 0x41}, "\u4E9CA"},
      {"sjis", Encoding::ShiftJis, {0x82, 0xA0, 0x80, 0xA1}, "\u3042\u0080\uFF61"},
      {"korean", Encoding::EucKr, {0xB0, 0xA1, 0x81, 0x41}, "\uAC00\uAC02"},
      {"iso-2022-kr", Encoding::Replacement, {0x41, 0x42}, "\uFFFD"},
      {"unicodefffe", Encoding::Utf16Be, {0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00}, "A\U0001F600"},
      {"ucs-2", Encoding::Utf16Le, {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE}, "A\U0001F600"},
      {"x-user-defined", Encoding::XUserDefined, {0x41, 0x80, 0xFF}, "A\uF780\uF7FF"},
  };
  static_assert(std::size(cases) == 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(encoding_for_label(c.label), c.encoding);
    const Decoded d = decode(c.encoding, c.bytes);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.error, c.encoding == Encoding::Replacement);
  }
}

// Where ICU's converters part from the standard.
TEST(EncodingDecoders, StandardWhereIcuDiffers) {
  EXPECT_EQ(decode_charset(Bytes{0x80}, "latin1").text, "\u20AC");
  EXPECT_EQ(decode_charset(Bytes{0x80}, "us-ascii").text, "\u20AC");
  EXPECT_EQ(decode_charset(Bytes{0x80}, "iso-8859-9").text, "\u20AC");
  const DecodedText utf16 = decode_charset(Bytes{0x68, 0x00, 0x69, 0x00}, "utf-16");
  EXPECT_EQ(utf16.charset, "utf-16");
  EXPECT_EQ(utf16.text, "hi");
  EXPECT_EQ(decode_charset(Bytes{0x80}, "gb18030").text, "\u20AC");
  EXPECT_EQ(decode_charset(Bytes{0x88, 0x62}, "big5").text, "\u00CA\u0304");
  EXPECT_EQ(decode_charset(Bytes{0x81, 0x41}, "euc-kr").text, "\uAC02");
  EXPECT_EQ(decode_charset(Bytes{0x80}, "shift_jis").text, "\u0080");
  EXPECT_EQ(decode_charset(Bytes{0x80, 0xFF}, "x-user-defined").text, "\uF780\uF7FF");
  // The replacement encoding always errs, so its label is never reported.
  EXPECT_EQ(decode_charset(to_bytes("abc"), "replacement").charset, "utf-8");
}

TEST(EncodingDecoders, Gb18030) {
  struct Case {
    Bytes bytes;
    const char* text;
    bool error;
  };
  const Case cases[] = {
      {{0xA6, 0xD9}, "\uFE10", false},               // revised in 2024
      {{0xA6, 0xDA, 0xA6, 0xEC, 0xA6, 0xF3}, "\uFE12\uFE17\uFE19", false},
      {{0xFE, 0x59, 0xFE, 0xA0}, "\u9FB4\u9FBB", false},
      {{0x81, 0x30, 0x89, 0x38}, "\u00DF", false},   // four bytes, by range
      {{0x81, 0x35, 0xF4, 0x37}, "\uE7C7", false},
      {{0x84, 0x31, 0xA4, 0x39}, "\uFFFF", false},
      {{0x90, 0x30, 0x81, 0x30}, "\U00010000", false},
      {{0xE3, 0x32, 0x9A, 0x35}, "\U0010FFFF", false},
      {{0x84, 0x31, 0xA5, 0x30}, "\uFFFD", true},     // between the ranges
      {{0xFF}, "\uFFFD", true},
      {{0x81, 0x30, 0x81, 0x41}, "\uFFFD0\u4E04", true},  // the bytes after a bad fourth are read again
      {{0x81, 0x41}, "\u4E04", false},
      {{0x81, 0x7F}, "\uFFFD\x7F", true},
      {{0x81}, "\uFFFD", true},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(Encoding::Gb18030, c.bytes);
    EXPECT_EQ(d.text, c.text) << test::to_string(c.bytes);
    EXPECT_EQ(d.error, c.error) << test::to_string(c.bytes);
  }
}

TEST(EncodingDecoders, Utf16Errors) {
  struct Case {
    Encoding encoding;
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {Encoding::Utf16Le, {0x00, 0xD8, 0x41, 0x00}, "\uFFFDA"},   // lone lead surrogate
      {Encoding::Utf16Le, {0x00, 0xDC, 0x41, 0x00}, "\uFFFDA"},   // lone trail surrogate
      {Encoding::Utf16Le, {0x41, 0x00, 0x42}, "A\uFFFD"},         // odd last byte
      {Encoding::Utf16Le, {0x00, 0xD8}, "\uFFFD"},                // lead at the end
      {Encoding::Utf16Be, {0xD8, 0x00, 0xD8, 0x00, 0xDC, 0x00}, "\uFFFD\U00010000"},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.encoding, c.bytes);
    EXPECT_TRUE(d.error);
    EXPECT_EQ(d.text, c.text);
  }
  Decoded stopped;
  stopped.error = decode_bytes(Encoding::Utf16Le, Bytes{0x41, 0x00, 0x00, 0xDC, 0x42, 0x00}, stopped.text, true);
  EXPECT_TRUE(stopped.error);
  EXPECT_EQ(stopped.text, "A");
}

TEST(EncodingDecoders, MultiByteErrorsKeepAsciiTrailBytes) {
  EXPECT_EQ(decode(Encoding::Big5, Bytes{0xA4, 0x7F}).text, "\uFFFD\x7F");
  EXPECT_EQ(decode(Encoding::Big5, Bytes{0x80}).text, "\uFFFD");
  EXPECT_EQ(decode(Encoding::ShiftJis, Bytes{0x82, 0x20}).text, "\uFFFD ");
  EXPECT_EQ(decode(Encoding::ShiftJis, Bytes{0xF0, 0x40}).text, "\uE000");
  EXPECT_EQ(decode(Encoding::EucKr, Bytes{0xB0, 0x20}).text, "\uFFFD ");
  EXPECT_EQ(decode(Encoding::EucJp, Bytes{0xA4}).text, "\uFFFD");
  EXPECT_EQ(decode(Encoding::EucJp, Bytes{0x8F, 0xB0, 0xA1}).text, "\u4E02");
  EXPECT_EQ(decode(Encoding::Windows874, Bytes{0xDB}).text, "\uFFFD");
}

TEST(EncodingDecoders, Iso2022Jp) {
  struct Case {
    Bytes bytes;
    const char* text;
    bool error;
  };
  const Case cases[] = {
      {{0x1B, 0x28, 0x4A, 0x5C, 0x7E}, "\u00A5\u203E", false},
      {{0x1B, 0x28, 0x49, 0x21}, "\uFF61", false},
      {{0x1B, 0x28, 0x42, 0x1B, 0x28, 0x42, 0x41}, "\uFFFDA", true},  // an escape right after an escape
      {{0x1B, 0x41}, "\uFFFDA", true},
      {{0x1B, 0x24}, "\uFFFD$", true},
      {{0x1B}, "\uFFFD", true},
      {{0x0E}, "\uFFFD", true},
      {{0x1B, 0x24, 0x42, 0x30}, "\uFFFD", true},
      {{0x1B, 0x24, 0x42, 0x30, 0x1B, 0x28, 0x42, 0x41}, "\uFFFDA", true},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(Encoding::Iso2022Jp, c.bytes);
    EXPECT_EQ(d.text, c.text) << test::to_string(c.bytes);
    EXPECT_EQ(d.error, c.error) << test::to_string(c.bytes);
  }
}

TEST(DecodeCharset, Rules) {
  struct Case {
    Bytes bytes;
    std::optional<std::string> label;
    const char* charset;
    std::string text;
  };
  const Case cases[] = {
      {{}, "shift_jis", "utf-8", ""},
      {to_bytes("caf\xC3\xA9"), "UTF-8", "utf-8", "caf\u00E9"},
      {{0x63, 0x61, 0x66, 0xE9}, "latin1", "latin1", "caf\u00E9"},
      {{0x63, 0x61, 0x66, 0xE9}, "utf-8", "iso-8859-1", "caf\u00E9"},
      {{0x63, 0x61, 0x66, 0xE9}, "no-such-charset", "iso-8859-1", "caf\u00E9"},
      {to_bytes("plain"), "   ", "utf-8", "plain"},
      {{0xFE, 0xFF, 0x00, 0x68, 0x00, 0x69}, "utf-8", "utf-8", "hi"},
      {{0x63, 0x61, 0x66, 0xE9}, "Windows-1252", "windows-1252", "caf\u00E9"},
      {{0xEF, 0xBB, 0xBF, 0x68, 0x69}, std::nullopt, "utf-8", "hi"},
      {{0xEF, 0xBB, 0xBF, 0xFF, 0xFE, 0x68, 0x00}, std::nullopt, "utf-8", "h"},
      {{0xEF, 0xBB, 0xBF, 0x68, 0xFF}, std::nullopt, "utf-8", "h\uFFFD"},
      {{0xFF, 0xFE, 0x68, 0x00, 0x69, 0x00}, std::nullopt, "utf-16le", "hi"},
      {{0xFE, 0xFF, 0x00, 0x68, 0x00, 0x69}, std::nullopt, "utf-16be", "hi"},
      {{0xFF, 0xFE, 0x00, 0x00}, std::nullopt, "utf-16le", std::string(1, '\0')},
      {{0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x41}, std::nullopt, "iso-8859-1",
       std::string("\0\0\u00FE\u00FF\0\0\0A", 10)},
      {to_bytes("%PDF-1.7\n"), std::nullopt, "binary", ""},
      {to_bytes("%PD"), std::nullopt, "utf-8", "%PD"},
      {{0x89, 0x50, 0x4E, 0x47}, std::nullopt, "binary", ""},
      {to_bytes("0123456789\0abc"s), std::nullopt, "binary", ""},
      {{0xE9}, std::nullopt, "iso-8859-1", "\u00E9"},
  };
  for (const Case& c : cases) {
    const DecodedText d = decode_charset(c.bytes, c.label ? std::optional<std::string_view>(*c.label) : std::nullopt);
    EXPECT_EQ(d.charset, c.charset) << test::to_string(c.bytes);
    EXPECT_EQ(d.text, c.text) << test::to_string(c.bytes);
  }
}

TEST(DecodeCharset, ZeroByteAfterTheFirstKilobyteIsText) {
  std::string text(1024, 'a');
  text += '\0';
  text += "tail";
  const DecodedText d = decode_charset(to_bytes(text));
  EXPECT_EQ(d.charset, "utf-8");
  EXPECT_EQ(d.text, text);
  text[1023] = '\0';
  EXPECT_EQ(decode_charset(to_bytes(text)).charset, "binary");
}

TEST(DecodeCharset, RareMalformedBytesStayUtf8) {
  std::string bytes, expected;
  for (int i = 0; i < 50; ++i) {
    const std::string run = "\u00E9t\u00E9 " + std::string(195, 'x');  // 200 characters
    bytes += run;
    bytes += '\xFF';
    expected += run;
    expected += "\uFFFD";
  }
  const DecodedText d = decode_charset(to_bytes(bytes));
  EXPECT_EQ(d.charset, "utf-8");
  EXPECT_EQ(d.text, expected);
  // Replacement characters already in the bytes count too: 3 in 299, but 2 in 298.
  const std::string marked = std::string(296, 'x') + "\uFFFD\uFFFD" + "\xFF";
  EXPECT_EQ(decode_charset(to_bytes(marked)).charset, "iso-8859-1");
  EXPECT_EQ(decode_charset(to_bytes(std::string(296, 'x') + "\uFFFD" + "\xFF")).charset, "utf-8");
  // One in fifty is too many: the whole text is windows-1252.
  const DecodedText dense = decode_charset(to_bytes(std::string(49, 'x') + "\xFF"));
  EXPECT_EQ(dense.charset, "iso-8859-1");
  EXPECT_EQ(dense.text, std::string(49, 'x') + "\u00FF");
}

TEST(LooksBinary, Rules) {
  EXPECT_FALSE(looks_binary(Bytes{0xEF, 0xBB, 0xBF, 0x00}));
  EXPECT_FALSE(looks_binary(Bytes{0x00, 0x00, 0xFE, 0xFF}));
  EXPECT_FALSE(looks_binary(Bytes{0xFF, 0xFE, 0x00, 0x00}));
  EXPECT_FALSE(looks_binary(Bytes{0xFE, 0xFF, 0x00}));
  EXPECT_FALSE(looks_binary(Bytes{0xFF, 0xFE, 0x41, 0x00}));
  EXPECT_TRUE(looks_binary(Bytes{0x41, 0x00}));
  EXPECT_TRUE(looks_binary(to_bytes("%PDF")));
  EXPECT_FALSE(looks_binary(to_bytes("%PD")));
  EXPECT_FALSE(looks_binary({}));
}

}  // namespace
}  // namespace dodidod::content_typer
