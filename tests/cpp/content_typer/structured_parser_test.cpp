/*
 * Tests the structured-data side of content typing: flattening a parsed value into sorted
 * dotted-path entries, number formatting, splitting <doc> markers, sniffing which format a text
 * is, and the YAML, TOML, XML and JSON readers with their refusals and limits. A FlattenBudget can
 * be passed to a reader and then to flattening, so bytes spent on alias copies and on paths are
 * drawn from one allowance. The JSON reader that flattens while reading is checked against
 * read_json_value followed by flatten_structured_value, collect_entries and split_doc_markers.
 * Deep-nesting inputs are run on threads with small stacks, so a recursive reader would crash the
 * test rather than return an error.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "content_typer/structured_parser.hpp"

namespace dodidod::content_typer {
namespace {

using Entries = std::vector<FlatEntry>;
using nlohmann::json;

Entries entries_of(const EntriesResult& result) {
  // On an error this records a failure showing the error's text, then returns an empty list so the
  // test goes on and the comparison that follows fails as well.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
  return result ? result->entries() : Entries{};
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  // One reservation up front means the appends that follow never reallocate.
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Runs f on a thread with the given stack, so a recursing reader would crash.
void on_small_stack(std::size_t stack_bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // expects; f reaches it through the void* argument.
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only fits pthread's void* parameter; the callee reads f back through a const
  // pointer.
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&f)), 0);
  // Joining before returning keeps f and everything it captures by reference alive for as long as
  // the thread runs.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// ---- flattening -------------------------------------------------------------------

Entries flat(std::string_view json_text, std::size_t min_length, std::size_t depth) {
  return entries_of(parse_json_entries(json_text, min_length, depth));
}

// The length threshold does not apply to the value alone: "counter":5 is kept with a one-character
// value, while "count":5 is dropped. Paths under a top-level array start with a dot (".0"). A JSON
// string holding JSON is read one level deeper only when depth allows it, and the raw string is
// kept too. A quoted string is unwrapped. Keys come out sorted, and a repeated key keeps its later
// value. 1.0 keeps ".0", a value beyond 64 bits prints as 1e20, and empty containers yield
// nothing.
TEST(Flatten, LengthRulesPathsAndNesting) {
  struct Case {
    const char* text;
    std::size_t min_length;
    std::size_t depth;
    Entries expected;
  };
  const Case cases[] = {
      {R"({"name":"alice"})", 6, 3, {}},
      {R"({"name":"alice"})", 3, 3, {{"name", "alice"}}},
      {R"({"count":5})", 6, 3, {}},
      {R"({"counter":5})", 6, 3, {{"counter", "5"}}},
      {"[1,2]", 0, 3, {{".0", "1"}, {".1", "2"}}},
      {R"({"a":{"b":null}})", 0, 3, {{"a.b", "null"}}},
      {R"({"payload":"{\"user\":{\"id\":42}}"})", 6, 1,
       {{"payload", R"({"user":{"id":42}})"}, {"payload.user.id", "42"}}},
      {R"({"payload":"{\"user\":{\"id\":42}}"})", 6, 0, {{"payload", R"({"user":{"id":42}})"}}},
      {R"({"flagged":"true"})", 6, 3, {{"flagged", "true"}}},
      {R"({"quoted":"\"inner text\""})", 6, 3, {{"quoted", "inner text"}}},
      {R"({"b":"second","a":"first!"})", 0, 3, {{"a", "first!"}, {"b", "second"}}},
      {R"({"key":"older","key":"newer"})", 0, 3, {{"key", "newer"}}},
      {R"({"whole":1.0,"large":100000000000000000000,"small":1e-7,"negative":-3,"mixed":[true,false]})", 0, 3,
       {{"large", "1e20"}, {"mixed.0", "true"}, {"mixed.1", "false"}, {"negative", "-3"}, {"small", "1e-7"},
        {"whole", "1.0"}}},
      {R"({"a.b":1,"a":{"b":2}})", 0, 3, {{"a.b", "1"}}},  // "a" sorts first; "a.b" replaces it
      {R"({"empty":[],"none":{}})", 0, 3, {}},
      // Members reordered at every level while read; a repeated key's later
      // value replaces the whole earlier one.
      {R"({"z":{"b":1,"a":[{"d":2,"c":3}]},"m":"long enough","z":{"y":"later wins","x":[true]}})", 0, 3,
       {{"m", "long enough"}, {"z.x.0", "true"}, {"z.y", "later wins"}}},
      {R"({"b":{"d":1,"c":2},"a":0})", 0, 3, {{"a", "0"}, {"b.c", "2"}, {"b.d", "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(flat(c.text, c.min_length, c.depth), c.expected) << c.text;
}

// Every text must parse back to the same double. Integral values in plain notation keep ".0".
// Notation switches to exponent form between 1e15 (sixteen digits, plain) and 1e16, and between
// 0.0001 (plain) and 1.5e-7. Exponents carry no plus sign or leading zeros, so 2^64 becomes
// 1.8446744073709552e19.
TEST(Flatten, DoubleTextsReadBack) {
  for (double d : {0.1, 1.0 / 3.0, 1e300, 5e-324, -2.5, 12345678.0, 1e16})
    EXPECT_EQ(std::strtod(double_text(d).c_str(), nullptr), d) << double_text(d);
  EXPECT_EQ(double_text(12345678.0), "12345678.0");
  EXPECT_EQ(double_text(18446744073709551616.0), "1.8446744073709552e19");
  EXPECT_EQ(double_text(1e16), "1e16");
  EXPECT_EQ(double_text(1e15), "1000000000000000.0");
  EXPECT_EQ(double_text(0.0001), "0.0001");
  EXPECT_EQ(double_text(-1.5e-7), "-1.5e-7");
  EXPECT_EQ(double_text(0.0), "0.0");
}

// The first marker's body replaces the path's own value unless text comes before it; that leading
// text then stays at the path and numbering starts with the first marker, as doc_1. Bodies are
// trimmed, and markers holding only blanks leave no entry, not even the original path.
TEST(Flatten, DocMarkersSplitIntoNumberedEntries) {
  struct Case {
    const char* value;
    Entries expected;
  };
  const Case cases[] = {
      {"<doc>A</doc><doc>B</doc>", {{"p", "A"}, {"p.doc_1", "B"}}},
      {"lead <doc> A </doc><doc>B</doc>", {{"p", "lead"}, {"p.doc_1", "A"}, {"p.doc_2", "B"}}},
      {" <doc> </doc>\n<doc></doc> ", {}},
      {"plain", {{"p", "plain"}}},
  };
  for (const Case& c : cases) {
    StructuredEntries in;
    in.insert("p", c.value);
    // 100 bytes is ample for these short paths, so the budget never ends a case early.
    FlattenBudget budget(100);
    EXPECT_EQ(split_doc_markers(std::move(in), budget)->entries(), c.expected) << c.value;
  }
  // A numbered path already present later keeps its first position.
  StructuredEntries in;
  in.insert("p", "<doc>A</doc><doc>B</doc>");
  in.insert("p.doc_1", "later");
  FlattenBudget budget(100);
  // The split's second body B would be written to p.doc_1, which already holds "later"; the
  // existing value stays and B is dropped.
  EXPECT_EQ(split_doc_markers(std::move(in), budget)->entries(), (Entries{{"p", "A"}, {"p.doc_1", "later"}}));
}

TEST(Flatten, PathAmplificationStopsAtTheBudget) {
  // A 100,000-byte key over 100,000 members would give 10 GB of paths.
  std::string text = "{\"" + repeat("k", 100'000) + "\":[" + repeat("1,", 99'999) + "1]}";
  // The refusal is a DoS-limit error rather than a JSON syntax error. The figure is 100,000 key
  // bytes repeated on each of 100,000 element paths.
  auto result = parse_json_entries(text, 0, 3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ContentTyperError::Kind::DosLimitExceeded);
}

// ---- sniffing -----------------------------------------------------------------------

TEST(Sniff, Table) {
  struct Case {
    std::string text;
    StructuredFormat format;
    std::string_view mime;
  };
  // Here the @context key starts more than 520 bytes in, so the text sniffs as plain JSON, while
  // the same key near the start marks JSON-LD.
  const std::string context_far = "{" + std::string(520, ' ') + "\"@context\": 1}";
  // XML with a declaration or an uppercase DOCTYPE is application/xml, and any other leading '<'
  // is text/xml. A one-element bracket of a bare value reads as a TOML table header, while lists,
  // strings, objects or an unclosed bracket read as JSON. A leading "---" means YAML even when the
  // rest is invalid. One YAML line or a bare call is not enough evidence. A TOML key may be found
  // on a later line. A leading non-ASCII space is skipped.
  const Case cases[] = {
      {"", StructuredFormat::None, ""},
      {" \n\t\r\n ", StructuredFormat::None, ""},
      {"<?xml version=\"1.0\"?><a/>", StructuredFormat::Xml, "application/xml"},
      {"<!DOCTYPE html><html/>", StructuredFormat::Xml, "application/xml"},
      {"<html><body/></html>", StructuredFormat::Xml, "text/xml"},
      {"<!doctype html><html/>", StructuredFormat::Xml, "text/xml"},
      {"<?xm", StructuredFormat::Xml, "text/xml"},
      {"[server.config]\nport = 1", StructuredFormat::Toml, "application/toml"},
      {"[1, 2]", StructuredFormat::Json, "application/json"},
      {"[]", StructuredFormat::Json, "application/json"},
      {"[\"a\"]", StructuredFormat::Json, "application/json"},
      {"[ never closed", StructuredFormat::Json, "application/json"},
      {"[1]", StructuredFormat::Toml, "application/toml"},
      {"[{x}]", StructuredFormat::Json, "application/json"},
      {"{\"@context\": \"x\"}", StructuredFormat::JsonLd, "application/ld+json"},
      {context_far, StructuredFormat::Json, "application/json"},
      {"--- not yaml at all [", StructuredFormat::Yaml, "application/yaml"},
      {"title = \"x\"\n", StructuredFormat::Toml, "application/toml"},
      {"a.b = \"x\"\n", StructuredFormat::None, ""},
      {".skipped = 1\nkey = 2", StructuredFormat::Toml, "application/toml"},
      {"name: alice\nage: 30\n", StructuredFormat::Yaml, "application/yaml"},
      {"name: alice\n", StructuredFormat::None, ""},
      {"if .field == 1 { del(.x) }", StructuredFormat::Vrl, "text/x-vrl"},
      {"del(.x)", StructuredFormat::None, ""},
      {"\u3000{\"a\":1}", StructuredFormat::Json, "application/json"},
  };
  for (const Case& c : cases) {
    const SniffedFormat got = sniff_structured_format(c.text);
    EXPECT_EQ(got.format, c.format) << c.text;
    EXPECT_EQ(got.mime, c.mime) << c.text;
  }
}

// ---- readers ------------------------------------------------------------------------

TEST(Readers, YamlCoreSchema) {
  // Core-schema rules: ~ is null and True is boolean, 0o17 gives 15 and 0x1F gives 31, and the
  // infinities and NaN become null. Quoted or !!str values stay strings, "12abc" is a string, "<<"
  // is kept as an ordinary key, and the integer key 1 becomes the string "1".
  auto value = read_yaml_value(
      "n: ~\nb: True\ni: -12\no: 0o17\nh: 0x1F\nf: 1.5\ninf: -.inf\nnan: .NaN\n"
      "q: \"12\"\ns: !!str 12\nt: 12abc\n<<: merge\n1: key\nlist: [a, b]\n");
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, json::parse(R"({"n":null,"b":true,"i":-12,"o":15,"h":31,"f":1.5,"inf":null,"nan":null,
      "q":"12","s":"12","t":"12abc","<<":"merge","1":"key","list":["a","b"]})"));
}

TEST(Readers, YamlRefusals) {
  const std::string cases[] = {
      "a: 1\n---\nb: 2\n",           // two documents
      "",                             // none
      "? [a, b]\n: v\n",              // collection as key
      "a: [1, 2\n",                   // syntax
      "a: *missing\n",                // unknown anchor
  };
  for (const std::string& text : cases) {
    auto result = parse_yaml_entries(text, 0, 3);
    ASSERT_FALSE(result) << text;
    // Every refusal, whatever its cause, reports the format as "yaml".
    EXPECT_EQ(result.error().format(), "yaml");
  }
}

TEST(Readers, YamlAliasesWithinTheCapExpand) {
  auto value = read_yaml_value("base: &b {x: 1}\ncopy: *b\n");
  ASSERT_TRUE(value);
  // An alias within the cap expands into a full copy of the anchored mapping.
  EXPECT_EQ((*value)["copy"], json::parse(R"({"x":1})"));
}

TEST(Readers, BillionLaughsYamlFails) {
  // Each of the nine levels b through j lists nine aliases of the level before, so j alone would
  // expand to 9^10, about 3.5 billion, "lol" strings; the error must name aliases.
  std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'j'; ++c)
    text += fmt::format("{}: &{} [*{p},*{p},*{p},*{p},*{p},*{p},*{p},*{p},*{p}]\n", c, c, fmt::arg("p", char(c - 1)));
  auto result = parse_yaml_entries(text, 0, 3);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("aliases"), std::string::npos);
}

// Aliases and anchors are copies: the bytes they copy are drawn from the
// payload's flattening budget, so a short text that names a large value many
// times is refused before the copies are made, and the budget shows it spent.
TEST(Readers, YamlCopiesAreCountedInBytes) {
  // The alias case would copy 100,000 bytes 60,000 times, about 6 GB. The keyed case copies a
  // 200,000-byte mapping 1,000 times, about 200 MB. The nested case copies about 1 MB at each of
  // its 120 anchored levels.
  const std::string big(100'000, 'x');
  std::string aliases = "a: &a " + big + "\nb:\n";
  for (int i = 0; i < 60'000; ++i) aliases += "- *a\n";
  std::string keyed = "a: &a {k1: " + big + ", k2: " + big + "}\nb: [";
  for (int i = 0; i < 1'000; ++i) keyed += "*a, ";
  keyed += "]\n";
  std::string nested;  // every level anchored, so each is copied whole
  for (int i = 0; i < 120; ++i) nested += "&a" + std::to_string(i) + " [";
  nested += std::string(1'000'000, 'y');
  for (int i = 0; i < 120; ++i) nested += "]";
  const struct {
    const char* what;
    const std::string& text;
    const char* copies;
  } cases[] = {
      {"a large scalar aliased 60,000 times", aliases, "aliases"},
      {"a mapping of large values aliased 1,000 times", keyed, "aliases"},
      {"120 anchored levels around a large scalar", nested, "anchors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The budget is built from the document's own size, so any sizeable expansion exceeds it.
    FlattenBudget budget(c.text.size());
    auto value = read_yaml_value(c.text, budget);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().format(), "yaml");
    // The message names the kind of copy that broke the limit and the budget's limit in bytes.
    EXPECT_EQ(value.error().message(),
              fmt::format("{} copy more than the {} bytes allowed", c.copies, budget.limit()));
    // A failed read leaves the budget marked exhausted, so later flattening from it cannot go on
    // as if nothing was spent.
    EXPECT_TRUE(budget.exhausted());
  }

  // Copies within the budget come out whole, and what the anchors alone
  // held is given back once the document is read.
  const std::string fits = "a: &a " + big + "\nb: [*a, *a, *a]\n";
  FlattenBudget budget(fits.size());
  auto value = read_yaml_value(fits, budget);
  ASSERT_TRUE(value) << value.error().display();
  // Three aliases give three whole copies of the 100,000-byte scalar.
  EXPECT_EQ((*value)["b"], json::array({big, big, big}));
  // Three copies stay in the value; the anchor's fourth is given back.
  EXPECT_TRUE(budget.spend(budget.limit() - 4 * big.size()));
}

TEST(Readers, TomlDateTimesAndValues) {
  // Date-times become a nested entry under "$__toml_private_datetime" with normalised text: .500
  // becomes .5 and .120 becomes .12, and offsets are kept. A TOML nan becomes null, 2.0 keeps its
  // ".0", and the table [t] gives the path t.n.
  auto entries = entries_of(parse_toml_entries(
      "released = 1979-05-27T07:32:00.500Z\nlocal = 1979-05-27T07:32:00\nday = 1979-05-27\n"
      "at = 07:32:00.120\noffset = 1979-05-27T00:32:00-07:00\nnan = nan\nf = 2.0\n[t]\nn = 3\n",
      0, 3));
  EXPECT_EQ(entries, (Entries{{"at.$__toml_private_datetime", "07:32:00.12"},
                              {"day.$__toml_private_datetime", "1979-05-27"},
                              {"f", "2.0"},
                              {"local.$__toml_private_datetime", "1979-05-27T07:32:00"},
                              {"nan", "null"},
                              {"offset.$__toml_private_datetime", "1979-05-27T00:32:00-07:00"},
                              {"released.$__toml_private_datetime", "1979-05-27T07:32:00.5Z"},
                              {"t.n", "3"}}));
  auto refused = parse_toml_entries("a = = 1", 0, 3);
  ASSERT_FALSE(refused);
  // TOML errors report the format as "toml".
  EXPECT_EQ(refused.error().format(), "toml");
}

TEST(Readers, XmlConversion) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Attributes become "@name" keys with their namespace prefix dropped, while xmlns declarations
  // are kept as attributes. Element text goes under "$text". For a repeated element the last one
  // wins. CDATA is kept literally and entities, including numeric ones, are decoded. Content after
  // the root element is ignored. Text with no tags becomes a trimmed JSON string, and an empty
  // root becomes {}.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><!-- c --><root id=\"7\"><name>alice</name></root>",
       R"({"@id":"7","name":{"$text":"alice"}})"},
      {"<r xmlns:p=\"urn:x\" p:attr=\"v\" xmlns=\"urn:d\"><p:c/><c>x</c></r>",
       R"({"@attr":"v","@xmlns":"urn:d","@xmlns:p":"urn:x","c":{"$text":"x"}})"},
      {"<r><i>1</i><i>2</i>a<![CDATA[<b>]]> </r> trailing <junk",
       R"({"$text":"<b>","i":{"$text":"2"}})"},
      {"<r>&lt;&amp;&#65;&#x42;&quot;</r>", R"({"$text":"<&AB\""})"},
      {"  just some words  ", R"("just some words")"},
      {"<!DOCTYPE r [<!ELEMENT r ANY>]><r/>", R"({})"},
  };
  for (const Case& c : cases) {
    auto value = read_xml_value(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().display();
    EXPECT_EQ(*value, json::parse(c.expected)) << c.text;
  }
  // Refused cases: mismatched or unclosed tags, an undeclared entity, a stray closing tag, empty
  // input, a comment with no element, and an entity declared in the DTD, which is never expanded.
  for (const char* bad : {"<r><a></r>", "<r>&foo;</r>", "</doc>x</doc>", "<r>", "", "<!-- only -->",
                          "<!DOCTYPE r [<!ENTITY e \"boom\">]><r>&e;</r>"}) {
    auto result = parse_xml_entries(bad, 0, 3);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().format(), "xml");
  }
  // With a minimum length of 3, only name.$text survives; the root element adds no path segment.
  EXPECT_EQ(entries_of(parse_xml_entries("<root><name>alice</name></root>", 3, 3)),
            (Entries{{"name.$text", "alice"}}));
}

// The JSON reader that flattens while it reads accepts and gives exactly what
// flattening the value model's tree gives.
TEST(Readers, JsonReaderAgreesWithTheValueModel) {
  // The inputs cover the number grammar's edges, trailing commas, bad escapes, lone and paired
  // surrogates, a BOM, exponents that overflow, the 64-bit integer limits, invalid UTF-8, an
  // escaped NUL, JSON inside a string, and empty or blank text.
  const std::string texts[] = {
      "01", "-", "1.", ".5", "1e", "+1", "-0", "-0.0", "1E+2", "0.5e-3", "[1,]", "{\"a\":1,}", "{\"a\" 1}",
      "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud83d\\ude00 smile\"", "\"\\u00E9t\\u00e9\"",
      "\xEF\xBB\xBF[1]", "1e400", "-1e-400", " [ ] ", "tru", "nul", "\"a\tb\"", "\"a\\tb\"", "[1 2]",
      "{\"a\":{}}x", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "[\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"]", "\"\xC3\x28\"", "\"\\u0000\"",
      "{\"b\":[{\"y\":1,\"x\":2}],\"a\":\"[3, {\\\"q\\\": null}]\"}", "", "   ", "[[[]]]", "{\"\":0}",
  };
  for (const std::string& text : texts) {
    auto streamed = parse_json_entries(text, 0, 3);
    auto tree = read_json_value(text);
    ASSERT_EQ(streamed.has_value(), tree.has_value()) << text;
    if (!tree) continue;
    FlattenBudget budget(text.size());
    auto flat = flatten_structured_value(*tree, "", 0, 3, budget);
    EXPECT_EQ(streamed->entries(), split_doc_markers(collect_entries(std::move(*flat)), budget)->entries()) << text;
  }
  auto refused = parse_json_entries("{\"a\":\n  tru}", 0, 3);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("at line 2 column 3"), std::string::npos) << refused.error().message();
}

TEST(Readers, JsonFailuresNameTheFormat) {
  // An open brace, a trailing comma, text after the value, and a 0xFF byte inside a string are all
  // refused as "json".
  for (const char* bad : {"{", "[1,]", "{} x", "\"\xff\""}) {
    auto result = parse_json_entries(bad, 0, 3);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().format(), "json");
  }
  // This message is the one for text no reader accepts.
  EXPECT_EQ(unknown_structured_format().display().find("Data is not valid JSON, XML, YAML, or TOML") != std::string::npos,
            true);
}

// ---- hostile nesting ---------------------------------------------------------------

TEST(Hostile, DeepNestingFailsInEveryFormat) {
  // JSON arrays, YAML flow sequences and XML elements nested 200 deep are refused by every reader.
  const std::string json200 = repeat("[", 200) + repeat("]", 200);
  const std::string yaml200 = repeat("[", 200) + repeat("]", 200);
  const std::string xml200 = repeat("<a>", 200) + repeat("</a>", 200);
  EXPECT_FALSE(parse_json_entries(json200, 0, 3));
  EXPECT_FALSE(parse_yaml_entries(yaml200, 0, 3));
  EXPECT_FALSE(parse_xml_entries(xml200, 0, 3));
  // 128 levels still read.
  EXPECT_TRUE(parse_json_entries(repeat("[", 128) + repeat("]", 128), 0, 3));
  EXPECT_TRUE(parse_xml_entries(repeat("<a>", 128) + repeat("</a>", 128), 0, 3));
  // The JSON limit sits exactly between 128 levels, which are read, and 129, which are refused.
  EXPECT_FALSE(parse_json_entries(repeat("[", 129) + repeat("]", 129), 0, 3));
}

TEST(Hostile, ThreeMegabytesOfBracketsAsYaml) {
  // Three million unclosed '[' must come back as a YAML error rather than exhausting the stack.
  auto result = parse_yaml_entries(std::string(3'000'000, '['), 0, 3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().format(), "yaml");
}

TEST(Hostile, TomlSegmentsOnASmallStack) {
  const std::string segments = repeat("a.", 99'999) + "a";
  const std::string header = "[" + segments + "]\nx = 1\n";
  const std::string dotted = segments + " = 1\n";
  // 1 << 20 is a 1 MiB stack. A header, or a dotted key, made of 100,000 segments must be refused
  // without recursing once per segment.
  on_small_stack(1 << 20, [&] {
    EXPECT_FALSE(parse_toml_entries(header, 0, 3));
    EXPECT_FALSE(parse_toml_entries(dotted, 0, 3));
  });
  const std::string inline_tables = "x = " + repeat("{a = ", 255) + "1" + repeat("}", 255) + "\n";
  // 256 << 10 is a 256 KiB stack, and 255 nested inline tables must still end in a "toml" error.
  on_small_stack(256 << 10, [&] {
    auto result = parse_toml_entries(inline_tables, 0, 3);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().format(), "toml");
  });
  // Shallow documents pass the pre-scan.
  EXPECT_TRUE(parse_toml_entries("[a.b.c]\nx.y = {p = [1, {q = \"a.b[c]\"}]}\n", 0, 3));
}

}  // namespace
}  // namespace dodidod::content_typer
