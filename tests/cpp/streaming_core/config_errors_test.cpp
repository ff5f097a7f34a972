/*
 * Checks the display and debug texts of the error types and the helpers that keep parsed content
 * out of them. StreamingError joins a prefix for each kind with its message. ProcessorError,
 * ApiError and InitError give fixed or quoted texts, and InitError::api embeds the ApiError's
 * debug text. json_reader_error_text replaces the token quoted after "; last read: " in an
 * nlohmann parse error with its kind and byte count. json_library_error applies the same
 * replacement, sized_debug_json prints strings only as lengths, and format_io_error appends the OS
 * error number.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <string>

#include <nlohmann/json.hpp>

#include "streaming_core/backend/api_error.hpp"
#include "streaming_core/errors.hpp"
#include "streaming_core/json_debug.hpp"
#include "streaming_core/library_error.hpp"

namespace dodidod::streaming_core {
namespace {

using backend::ApiError;

TEST(StreamingError, DisplayIsPrefixAndMessage) {
  using K = StreamingError::Kind;
  // An empty message leaves the bare prefix. Any message is appended verbatim, with its quotes
  // unescaped.
  const std::pair<K, std::string> cases[] = {
      {K::Input, "Input error: "},
      {K::JsonProcessing, "JSON processing error: "},
      {K::Sha256, "SHA-256 error: "},
      {K::CqfCreation, "CQF creation error: "},
      {K::RuvaCreation, "RUVA creation error: "},
      {K::Transformer, "Transformer error: "},
      {K::Configuration, "Configuration error: "},
      {K::OboProcessing, "OBO processing error: "},
      {K::Chunker, "Chunker error: "},
      {K::Redaction, "Redaction error: "},
      {K::MorvaLookup, "MORVA lookup error: "},
  };
  for (const auto& [kind, prefix] : cases) {
    EXPECT_EQ(StreamingError(kind, "").display(), prefix);
    EXPECT_EQ(StreamingError(kind, "x \"y\"").display(), prefix + "x \"y\"");
  }
  // The named constructors give the same text as building from the kind.
  EXPECT_EQ(StreamingError::input("").display(), "Input error: ");
  EXPECT_EQ(StreamingError::morva_lookup("down").display(), "MORVA lookup error: down");
}

TEST(ProcessorError, DisplayAndDebug) {
  const auto finalized = ProcessorError::already_finalized();
  EXPECT_EQ(finalized.display(), "Processor has already been finalized");
  EXPECT_EQ(finalized.debug(), "AlreadyFinalized");
  EXPECT_EQ(ProcessorError::already_finalized().display(), finalized.display());

  // Display keeps quotes and backslashes as given. Debug wraps the message in quotes and escapes
  // each embedded quote and backslash.
  const auto lock = ProcessorError::lock_error("held \"twice\"\\");
  EXPECT_EQ(lock.display(), "Internal lock error: held \"twice\"\\");
  EXPECT_EQ(lock.debug(), "LockError(\"held \\\"twice\\\"\\\\\")");
}

TEST(ApiError, DisplayAndStructuralDebug) {
  // The first string is used by the display text and the second by the debug text, as the
  // RequestError row shows.
  const LibraryError http{"connection refused", "CurlError { code: 7 }"};
  struct Case {
    ApiError error;
    std::string display;
    std::string debug;
  };
  // Variants with a message quote and escape it in debug form. Variants with a status or attempts
  // count show named fields. Variants without data debug-print as their bare name.
  const Case cases[] = {
      {ApiError::missing_api_key(),
       "Missing API key. Please provide an API key via parameter or VYR_API_KEY environment variable.",
       "MissingApiKey"},
      {ApiError::invalid_host_url("bad \"host\""), "Invalid Tazel host URL: bad \"host\"",
       "InvalidHostUrl(\"bad \\\"host\\\"\")"},
      {ApiError::request_error(http), "HTTP request error: connection refused",
       "RequestError(CurlError { code: 7 })"},
      {ApiError::invalid_api_key(),
       "Invalid API key. Please check your credentials or generate a new API key.", "InvalidApiKey"},
      {ApiError::server_error(503, "busy"), "Server returned error 503: busy",
       "ServerError { status: 503, message: \"busy\" }"},
      {ApiError::serialization_error({"eof", "Error(\"eof\")"}), "JSON serialization error: eof",
       "SerializationError(Error(\"eof\"))"},
      {ApiError::service_unavailable(3, "api.local"),
       "Service unavailable after 3 attempts. Check if api.local is running and reachable.",
       "ServiceUnavailable { attempts: 3, host: \"api.local\" }"},
      {ApiError::invalid_parameter("key"), "Missing or invalid parameter: key",
       "InvalidParameter(\"key\")"},
      {ApiError::other("plain\n"), "plain\n", "Other(\"plain\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Wrapping an ApiError shows its debug form, not its display text: "MissingApiKey" rather than the
// sentence.
TEST(InitError, DisplayTexts) {
  EXPECT_EQ(InitError::api(ApiError::missing_api_key()).display(), "API error: MissingApiKey");
  EXPECT_EQ(InitError::api(ApiError::other("x")).display(), "API error: Other(\"x\")");
  EXPECT_EQ(InitError::configuration("bad").display(), "Configuration error: bad");
  EXPECT_EQ(InitError::obo_initialization("no db").display(), "OBO initialization error: no db");
  EXPECT_EQ(InitError::runtime("").display(), "Runtime error: ");

  // "{" fails with a message that names no token read. json_reader_error_text leaves such a
  // message unchanged (see plain below), so the expected text is e.what() verbatim.
  try {
    const auto parsed = nlohmann::json::parse("{");
    (void)parsed;
    FAIL() << "parse should fail";
  } catch (const nlohmann::json::exception& e) {
    const auto error = InitError::serialization(json_library_error(e));
    EXPECT_EQ(error.display(), std::string("Serialization error: ") + e.what());
    EXPECT_EQ(ApiError::serialization_error(json_library_error(e)).display(),
              std::string("JSON serialization error: ") + e.what());
  }
}

// Returns the parser's exception text for input that must fail to parse. If parsing succeeds, it
// records a failure and returns an empty string.
std::string reader_error(const std::string& text) {
  try {
    const auto parsed = nlohmann::json::parse(text);
    ADD_FAILURE() << "parse should fail: " << parsed.dump();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return {};
}

// The quoted token is replaced by its kind and byte count. Example: "Card 4111-1111\n" is 14
// characters plus the newline where the reader stopped, so 15 bytes. The string of 2290 'S' counts
// without its opening quote. For "secretword" the reader had read only one byte.
TEST(JsonReaderError, TheTextReadShowsAsItsKindAndLength) {
  const std::string secret(2290, 'S');
  const struct {
    std::string input;
    std::string tail;  // what follows "last read: " in the safe text
  } cases[] = {
      // An unterminated string: its bytes so far, the opening quote not counted.
      {R"({"payload": ")" + secret, "String [2290 bytes]"},
      {"[\"Card 4111-1111\nrest\"]", "String [15 bytes]"},
      {"[\"abc\xff\"]", "String [4 bytes]"},
      {R"({"a": tru)", "Literal [3 bytes]"},
      {R"({"a": secretword})", "Literal [1 bytes]"},
      {"[-x]", "Number [2 bytes]"},
      {"[1e]", "Number [3 bytes]"},
      // The reader counts the string before a literal as read: only the literal shows.
      {"{\"denied value\":\n falsch}", "Literal [5 bytes]"},
  };
  for (const auto& c : cases) {
    const std::string what = reader_error(c.input);
    // Precondition: the raw message must contain a quoted token, or the row would not exercise the
    // replacement at all.
    ASSERT_NE(what.find("; last read: '"), std::string::npos) << what;
    const std::string safe = json_reader_error_text(what);
    EXPECT_NE(safe.find("; last read: " + c.tail), std::string::npos) << safe;
    // Neither the string's content nor the card digits may survive the replacement.
    EXPECT_EQ(safe.find("SSSS"), std::string::npos) << safe;
    EXPECT_EQ(safe.find("4111"), std::string::npos) << safe;
    // What the reader said before and after the token stays.
    EXPECT_EQ(safe.substr(0, what.find("; last read: ")), what.substr(0, what.find("; last read: ")));
  }
  // "; expected ..." after the token is kept, also when the name is quoted.
  EXPECT_EQ(json_reader_error_text("syntax error - invalid literal; last read: 'x'y'; expected ':'"),
            "syntax error - invalid literal; last read: Literal [3 bytes]; expected ':'");
  // "<U+000A>" counts as the one byte it stands for, and the opening quote is not counted: a,
  // newline and b give 3 bytes.
  EXPECT_EQ(json_reader_error_text("syntax error - bad; last read: '\"a<U+000A>b'; expected end of input"),
            "syntax error - bad; last read: String [3 bytes]; expected end of input");
  // Messages without a token read are left as they are.
  const std::string plain = reader_error("{");
  EXPECT_EQ(json_reader_error_text(plain), plain);
  // Errors of the back-end client carry the safe text.
  try {
    // json_library_error must hide the content in both its display and its debug text.
    const auto parsed = nlohmann::json::parse("[\"" + secret);
    ADD_FAILURE() << parsed.dump();
  } catch (const nlohmann::json::exception& e) {
    const LibraryError error = json_library_error(e);
    EXPECT_EQ(error.display.find("SSSS"), std::string::npos);
    EXPECT_EQ(error.debug.find("SSSS"), std::string::npos);
    EXPECT_NE(error.display.find("String [2290 bytes]"), std::string::npos) << error.display;
  }
}

// Strings, values and array elements show only their byte count. Numbers, booleans and null show
// their value, and object keys stay quoted in sorted order.
TEST(SizedDebugJson, StringsShowAsKindAndLengthOnly) {
  const nlohmann::json value = {{"card", "4111-1111"}, {"n", 5}, {"f", 1.5}, {"ok", true}, {"none", nullptr},
                                {"list", nlohmann::json::array({"ab", 2})}};
  EXPECT_EQ(sized_debug_json(value),
            R"(Object {"card": String [9 bytes], "f": Number(1.5), "list": Array [String [2 bytes], Number(2)], )"
            R"("n": Number(5), "none": Null, "ok": Bool(true)})");
  EXPECT_EQ(sized_debug_json(nlohmann::json("")), "String [0 bytes]");
}

// System and generic errors get " (os error N)" with their errno value (ENOENT 2, EACCES 13). The
// iostream stream error gets no number, just its message.
TEST(FormatIoError, OsErrorsCarryTheirNumber) {
  EXPECT_EQ(format_io_error(std::error_code(ENOENT, std::system_category())),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(format_io_error(std::make_error_code(std::errc::permission_denied)),
            "IO error: Permission denied (os error 13)");
  EXPECT_EQ(format_io_error(std::make_error_code(std::io_errc::stream)),
            "IO error: " + std::make_error_code(std::io_errc::stream).message());
}

}  // namespace
}  // namespace dodidod::streaming_core
