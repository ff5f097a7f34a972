/*
 * Tests the unwrapping pipeline: Content-Type parsing, strict base64 decoding and its error texts,
 * the looks-like-base64 heuristic, hashing, file-extension lookup, and unwrap_and_classify from
 * raw bytes to a classified output. A local encoder builds base64 with or without padding.
 * strict_reference restates the decoding rules one character at a time, and 4,000 generated texts
 * are checked against both. run wraps unwrap_and_classify, records a failure on error and returns
 * an empty output so the checks that follow still run. Log lines are captured and filtered by
 * kTarget and level.
 */
#include <gtest/gtest.h>

#include <expected>
#include <random>
#include <string>

#include "base_utils/log_capture.hpp"
#include "compress_support.hpp"
#include "content_typer/unwrap.hpp"

namespace dodidod::content_typer {
namespace {

using test::Bytes;
using test::to_bytes;
using Log = base_utils::log::Level;

constexpr std::string_view kTarget = "dodidod::content_typer";

// Each three bytes form a 24-bit number whose four 6-bit groups index the alphabet. A tail of one
// byte gives two characters and a tail of two bytes gives three; "=" fills the group to four only
// when pad is set. For example, a one-byte tail gives two characters plus "==".
std::string base64(std::span<const std::uint8_t> bytes, bool pad = true) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte is promoted to int before shifting, so the shift by 16 keeps its bits.
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (i + 1 < bytes.size()) out += kAlphabet[(n >> 6) & 63];
    if (pad) out.append(i + 1 < bytes.size() ? 1 : 2, '=');
  }
  return out;
}

// All hints start empty, so a test names only the ones it needs through designated initializers.
struct Hints {
  std::optional<std::string> content_type = std::nullopt;
  std::optional<std::string> content_encoding = std::nullopt;
  std::optional<std::string> filename = std::nullopt;
  bool is_base64 = false;
};

ContentTyperOutput run(std::span<const std::uint8_t> bytes, Hints hints = {},
                       const ContentTyperConfig& config = default_content_typer_config()) {
  auto out = unwrap_and_classify(
      {bytes, hints.content_type, hints.content_encoding, hints.filename, hints.is_base64}, config);
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  return out ? std::move(*out) : ContentTyperOutput{};
}
ContentTyperOutput run(std::string_view text, Hints hints = {},
                       const ContentTyperConfig& config = default_content_typer_config()) {
  return run(to_bytes(text), std::move(hints), config);
}

TEST(ParseContentType, Table) {
  struct Case {
    const char* text;
    const char* mime;
    std::optional<std::string> charset;
  };
  // A blank value gives application/octet-stream with no charset. The MIME and charset are
  // lowercased and quotes are stripped. A parameter-only value leaves the MIME empty. Empty or
  // valueless parameters are skipped, the last charset wins (so a then B gives b), and a lone
  // quote is kept as it is.
  const Case cases[] = {
      {"  ", "application/octet-stream", std::nullopt},
      {"Application/JSON; Charset=\"UTF-8\"", "application/json", "utf-8"},
      {";charset=latin1", "", "latin1"},
      {"text/plain; ; novalue; charset=a; charset=B", "text/plain", "b"},
      {"text/plain; charset=\"", "text/plain", "\""},
  };
  for (const Case& c : cases) {
    const ParsedContentType parsed = parse_content_type(c.text);
    EXPECT_EQ(parsed.mime, c.mime) << c.text;
    EXPECT_EQ(parsed.charset, c.charset) << c.text;
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  // CRLF inside the text is skipped. Missing padding, non-zero unused bits, a form feed, '='
  // before the end, and '-' are all refused. Empty input decodes to empty output.
  const Case cases[] = {
      {"aGVs\r\nbG8=", "hello"}, {"aGVsbG8", std::nullopt},   {"aGVsbG9=", std::nullopt},
      {"aGVs\fbG8=", std::nullopt}, {"aGVsbA==", "hell"},     {"aGVsbB==", std::nullopt},
      {"a=Vs", std::nullopt},     {"aGVs-G8=", std::nullopt}, {"", ""},
  };
  for (const Case& c : cases) {
    auto out = decode_base64(to_bytes(c.text));
    if (c.decoded) {
      ASSERT_TRUE(out) << c.text;
      EXPECT_EQ(test::to_string(out->span()), *c.decoded);
    } else {
      EXPECT_FALSE(out) << c.text;
    }
  }
}

TEST(Base64, FaultsNamedWithTheirOffsetAmongNonBlanks) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Offsets count only non-blank characters, so in "aG Vs\t-G8=" the '-' is at offset 4. Length is
  // checked before content: "aGk=x" has five non-blanks and so fails on length. Bytes are shown as
  // unsigned decimals ('=' is 61). Padding inside an earlier group is an invalid byte.
  const Case cases[] = {
      {"aGVsbG8", "Invalid input length"},
      {"aGVs\fbG8=", "Invalid input length"},  // a form feed is not a blank
      {"aGk=x", "Invalid input length"},
      {"aGVsbG9=", "Invalid last symbol, offset 6."},
      {"aGVsbB==", "Invalid last symbol, offset 5."},
      {"aGVsbG==", "Invalid last symbol, offset 5."},
      {"a=Vs", "Invalid byte 61, offset 1."},
      {"ab=c", "Invalid byte 99, offset 3."},
      {"aGV=bG8=", "Invalid byte 61, offset 3."},
      {"bG8=\n aGk=", "Invalid byte 61, offset 3."},
      {"aGVs-G8=", "Invalid byte 45, offset 4."},
      {"aG Vs\t-G8=", "Invalid byte 45, offset 4."},
      {"aGVsbG8gd29y\xC3\xA9ZA", "Invalid byte 195, offset 12."},
      {"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQ\x01", "Invalid byte 1, offset 31."},
  };
  for (const Case& c : cases) {
    auto out = decode_base64(to_bytes(c.text));
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind(), ContentTyperError::Kind::Base64DecodeFailed) << c.text;
    EXPECT_EQ(out.error().message(), c.error) << c.text;
  }
}

// The strict rules written out plainly, one character at a time, against
// which the decoder is compared on generated texts.
std::expected<std::string, std::string> strict_reference(std::string_view text) {
  std::string s;
  // Only space, tab, LF and CR are dropped; every other character, the form feed included, counts
  // toward the length and the offsets.
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s += c;
  if (s.size() % 4 != 0) return std::unexpected("Invalid input length");
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      const std::size_t v = kAlphabet.find(c);
      // '=' is padding only in the last group and only in its third or fourth place. Any character
      // after it, such as the 'c' in "ab=c", fails at its own offset, 3.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
      } else if (pad > 0 || v == std::string::npos) {
        return std::unexpected("Invalid byte " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                               std::to_string(i + k) + ".");
      } else {
        n |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
      }
    }
    // With one '=' the low 8 bits must be zero, and with two the low 16, since no output byte uses
    // them. The offset is that of the last data character: for "aGVsbB==" it is 4 + 3 - 2 = 5.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return std::unexpected("Invalid last symbol, offset " + std::to_string(i + 3 - pad) + ".");
    // Bytes are taken from the high end of n, one fewer for each '='.
    for (int b = 0; b < 3 - pad; ++b) out += static_cast<char>(n >> (16 - 8 * b));
  }
  return out;
}

TEST(Base64, AgreesWithThePlainRulesOnGeneratedTexts) {
  // The fixed seed makes every run generate the same 4,000 texts.
  std::mt19937 rng(7);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The faults include stray padding, a URL-safe character, a form feed, high bytes, NUL and an
  // extra letter, which shifts the length; the blanks are harmless and test that skipping works.
  const std::string faults[] = {"=", "==", "-", "\f", "\x80", "\xFF", std::string(1, '\0'), "_", "A", "\r\n", " ", "\t"};
  std::size_t decoded = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes payload(pick(96));
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    // Padding is left off in about one round in eight.
    std::string text = base64(payload, pick(8) != 0);
    // Line breaks or blanks anywhere, as mail and PEM texts have them.
    if (pick(2) == 0) {
      const std::size_t every = 1 + pick(80);
      for (std::size_t at = every; at < text.size(); at += every + 2) text.insert(at, pick(2) ? "\r\n" : " ");
    }
    // Zero to two faults: a character put in, replaced or taken away.
    for (std::size_t f = pick(3); f > 0 && !text.empty(); --f) {
      const std::size_t at = pick(text.size() + 1);
      const std::string& fault = faults[pick(std::size(faults))];
      switch (pick(3)) {
        case 0: text.insert(at, fault); break;
        // Clamping to size - 1 keeps a replace or erase in range when the chosen position is the
        // end.
        case 1: text.replace(std::min(at, text.size() - 1), 1, fault); break;
        default: text.erase(std::min(at, text.size() - 1), 1); break;
      }
    }
    const auto expected = strict_reference(text);
    const auto out = decode_base64(to_bytes(text));
    // Decoder and reference must agree on acceptance and, when refusing, on the exact message.
    ASSERT_EQ(out.has_value(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(test::to_string(out->span()), *expected) << text;
      ++decoded;
    } else {
      EXPECT_EQ(out.error().message(), expected.error()) << text;
      ++refused;
    }
  }
  // Both outcomes were tried often.
  EXPECT_GT(decoded, 1000u);
  EXPECT_GT(refused, 1000u);
}

TEST(Base64, LooksLikeBase64) {
  // The first 16 characters of unpadded base64 are 12 bytes, enough to include gzip's leading
  // magic bytes.
  const Bytes gz = test::gzip(R"({"a":1})");
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"aGk=", false},                                      // under 8 bytes
      {"aGVsbG8gd29ybGQ=", true},                           // padded
      {"abcdefghijkl", false},                              // word-like
      {"abcd efgh ijkl mnop", false},                       // letters and blanks
      {base64(gz, false).substr(0, 16), true},             // trial decode finds gzip magic
      {"YWJjZGVmZ2hpamts", false},                          // decodes, but no compression
      {"abc!defgh===", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_base64(to_bytes(c.text)), c.expected) << c.text;
}

TEST(Sha256, LowerCaseHex) {
  EXPECT_EQ(sha256_hex(to_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The lookup ignores directories and case. A name with no extension, a dotfile such as ".json", or
// an unknown extension gives nullopt.
TEST(MimeForFilename, Extensions) {
  EXPECT_EQ(mime_for_filename("dir/report.JSON"), "application/json");
  EXPECT_EQ(mime_for_filename("notes.txt"), "text/plain");
  EXPECT_EQ(mime_for_filename("README"), std::nullopt);
  EXPECT_EQ(mime_for_filename(".json"), std::nullopt);
  EXPECT_EQ(mime_for_filename("a.unknownext"), std::nullopt);
}

TEST(Unwrap, EmptyPayload) {
  const ContentTyperOutput out = run(std::string_view());
  // Empty input is x-empty and Ignore, with a ratio of 1.0, so no division by the zero input size
  // happens, and no unwrap steps are taken.
  EXPECT_EQ(out.mime_type, "application/x-empty");
  EXPECT_EQ(out.category, ContentCategory::Ignore);
  EXPECT_EQ(out.charset, "utf-8");
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.expansion_ratio, 1.0);
  EXPECT_EQ(out.unwrap_iterations, 0u);
}

TEST(Unwrap, GzipJsonWithAndWithoutBase64) {
  const std::string json = R"({"message":"hello world","nested":{"count":12345}})";
  const Bytes gz = test::gzip(json);
  const std::string gz_hash = sha256_hex(gz);

  // With no hints the gzip layer is found by its magic bytes and taken off in one step.
  ContentTyperOutput out = run(gz);
  EXPECT_EQ(test::to_string(out.data.span()), json);
  EXPECT_EQ(out.compression_type, CompressionKind::Gzip);
  EXPECT_EQ(out.pre_decode_sha256, gz_hash);
  EXPECT_EQ(out.unwrap_iterations, 1u);
  EXPECT_EQ(out.mime_type, "application/json");
  EXPECT_EQ(out.category, ContentCategory::Lightweight);
  ASSERT_TRUE(out.structured_data);
  EXPECT_EQ(*out.structured_data->find("message"), "hello world");
  EXPECT_EQ(*out.structured_data->find("nested.count"), "12345");
  // The ratio is the decoded size divided by the input size.
  EXPECT_DOUBLE_EQ(out.expansion_ratio, static_cast<double>(json.size()) / static_cast<double>(gz.size()));

  // Padded, and (a gzip length divisible by three) without padding, where the
  // trial decode sees the gzip magic.
  std::string unpadded_json = json;
  while (test::gzip(unpadded_json).size() % 3 != 0) unpadded_json += ' ';
  for (const std::string* padded : {&json, const_cast<const std::string*>(&unpadded_json)}) {
    const std::string& text = *padded;
    const Bytes layer = test::gzip(text);
    const std::string encoded = base64(layer);
    EXPECT_EQ(encoded.back() == '=', layer.size() % 3 != 0);
    out = run(encoded);
    EXPECT_TRUE(out.was_base64) << encoded;
    // Base64 and gzip each count as one step, giving 2.
    EXPECT_EQ(out.unwrap_iterations, 2u);
    // The hash is of the gzip layer, not of the base64 text that was passed in.
    EXPECT_EQ(out.pre_decode_sha256, sha256_hex(layer));
    EXPECT_EQ(test::to_string(out.data.span()), text);
  }
}

TEST(Unwrap, Base64Cases) {
  // Word-like text is left alone.
  ContentTyperOutput out = run("abcd efgh ijkl mnop");
  EXPECT_FALSE(out.was_base64);
  EXPECT_EQ(test::to_string(out.data.span()), "abcd efgh ijkl mnop");
  // Padded base64 of plain text is decoded once.
  out = run(base64(to_bytes("plain words here")));
  // This confirms the encoded text ends in padding, which the heuristic accepts.
  ASSERT_EQ(base64(to_bytes("plain words here")).back(), '=');
  EXPECT_TRUE(out.was_base64);
  EXPECT_EQ(out.unwrap_iterations, 1u);
  EXPECT_EQ(test::to_string(out.data.span()), "plain words here");
  // A requested decode of text that is not base64 changes nothing.
  out = run("not base64 at all!", {.is_base64 = true});
  EXPECT_FALSE(out.was_base64);
  EXPECT_EQ(out.unwrap_iterations, 0u);
  EXPECT_EQ(test::to_string(out.data.span()), "not base64 at all!");
}

// "GZIP" and "x-gzip" are taken as gzip requests; a leading space, a list, and deflate are not.
TEST(Unwrap, RequestedEncodings) {
  const Bytes gz = test::gzip(R"({"k":"value"})");
  struct Case {
    const char* encoding;
    bool requested;
  };
  for (const Case c : {Case{"GZIP", true}, Case{"x-gzip", true}, Case{" gzip", false}, Case{"gzip, deflate", false},
                       Case{"deflate", false}}) {
    const ContentTyperOutput out = run(gz, {.content_encoding = c.encoding});
    EXPECT_EQ(out.unwrap_iterations, 1u) << c.encoding;  // the loop finds the magic when not requested
    EXPECT_EQ(out.compression_type, CompressionKind::Gzip) << c.encoding;
  }
  // Not gzip: the hash is kept, nothing removed, the loop still runs.
  const std::string text = base64(gz);
  const ContentTyperOutput out = run(text, {.content_encoding = "gzip"});
  // When the requested gzip step finds no gzip, the hash is of the input text as given.
  EXPECT_EQ(out.pre_decode_sha256, sha256_hex(to_bytes(text)));
  EXPECT_EQ(out.unwrap_iterations, 2u);
  EXPECT_TRUE(out.was_base64);

  // With no loop, the requested steps still run.
  ContentTyperConfig none = default_content_typer_config();
  // A limit of 0 turns off the detection loop.
  none.max_unwrap_iterations = 0;
  const ContentTyperOutput limited = run(base64(gz), {.content_encoding = "gzip", .is_base64 = true}, none);
  // The requested base64 and gzip steps still run and count, giving 2.
  EXPECT_EQ(limited.unwrap_iterations, 2u);
  EXPECT_EQ(run(base64(gz), {}, none).unwrap_iterations, 0u);
}

TEST(Unwrap, ZipDocumentsSkipTheLoop) {
  // The ZIP local-file signature plus 26 zero bytes fill the 30-byte local header, followed by the
  // name of an Office package part.
  Bytes docx = to_bytes(std::string("PK\x03\x04", 4) + std::string(26, '\0') + "[Content_Types].xml");
  const Bytes inner = test::gzip("x");
  docx.insert(docx.end(), inner.begin(), inner.end());
  const ContentTyperOutput out =
      run(docx, {.content_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"});
  // The gzip stream embedded in the package is left alone.
  EXPECT_EQ(out.unwrap_iterations, 0u);
  EXPECT_EQ(out.mime_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

TEST(Unwrap, MimeResolutionAndText) {
  // A charset-only hint.
  ContentTyperOutput out = run("caf\xe9", {.content_type = ";charset=latin1"});
  EXPECT_EQ(out.original_mime, "");
  // The Latin-1 byte 0xE9 is transcoded to é.
  EXPECT_EQ(out.text, "café");
  // The file name's type beats the sniffed generic one.
  out = run(Bytes{0x01, 0x02, 0x03, 0x04}, {.filename = "data.json"});
  EXPECT_EQ(out.mime_type, "application/json");
  // text/plain that sniffs as JSON is upgraded and flattened.
  out = run(R"({"greeting":"hello there"})", {.content_type = "text/plain"});
  EXPECT_EQ(out.mime_type, "application/json");
  EXPECT_EQ(out.category, ContentCategory::Lightweight);
  ASSERT_TRUE(out.structured_data);
  // JSON by type but not JSON text: no structured data, no other parser tried.
  out = run("just: some\nyaml: text\n", {.content_type = "application/json"});
  EXPECT_FALSE(out.structured_data);
  // NUL bytes: text/plain keeps an empty text, octet-stream none.
  out = run(Bytes{'a', 0, 'b', 0}, {.content_type = "text/plain"});
  EXPECT_EQ(out.charset, "binary");
  EXPECT_EQ(out.text, "");
  out = run(Bytes{'a', 0, 'b', 0}, {.content_type = "application/octet-stream"});
  EXPECT_EQ(out.charset, "binary");
  EXPECT_FALSE(out.text);
}

TEST(Unwrap, StructuredChainAndDebugLines) {
  auto& log = base_utils::log::capture();
  ContentTyperConfig config = default_content_typer_config();
  // A minimum length of 0 keeps short keys such as "role".
  config.flatten_min_length = 0;
  // A type that no list claims still goes through sniffing, which finds YAML here.
  const ContentTyperOutput out = run("name: alice\nrole: admin\n", {.content_type = "text/x-custom"}, config);
  ASSERT_TRUE(out.structured_data);
  EXPECT_EQ(*out.structured_data->find("role"), "admin");
  const auto lines = log.messages(kTarget, Log::Debug);
  // The debug lines must match exactly, including the Some/None rendering of optional values.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "MIME resolution: sniffed=application/octet-stream, ext=None, hint=Some(\"text/x-custom\"), "
                      "always_check_types=Some([\"application/octet-stream\", \"binary/octet-stream\"])"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "MIME decision: final=text/x-custom, skip_unwrap=false"),
            lines.end());
}

TEST(Unwrap, LimitsEndTheCall) {
  ContentTyperConfig config = default_content_typer_config();
  // The 5,000 decompressed bytes exceed the 1,000-byte limit, so the whole call fails instead of
  // returning cut-off data.
  config.max_output_size = 1000;
  const std::string big(5000, 'a');
  const Bytes packed = test::gzip(big);
  auto out = unwrap_and_classify({packed, {}, {}, {}, false}, config);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().display().starts_with("DoS limit exceeded: ")) << out.error().display();
}

// The same amplification as in the parser test does not fail unwrapping: structured data is left
// out and exactly one warning is logged.
TEST(Unwrap, PathAmplificationLeavesStructuredDataOut) {
  auto& log = base_utils::log::capture();
  std::string text = "{\"" + std::string(100'000, 'k') + "\":[";
  for (int i = 0; i < 100'000; ++i) text += i ? ",1" : "1";
  text += "]}";
  const ContentTyperOutput out = run(text, {.content_type = "application/json"});
  EXPECT_FALSE(out.structured_data);
  EXPECT_EQ(log.messages(kTarget, Log::Warn).size(), 1u);
}

}  // namespace
}  // namespace dodidod::content_typer
