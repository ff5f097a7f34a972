// The small operations of the OBO decisions: allow-list test, results, the
// original-call set, markers, byte replacement, text arrays, chunk redaction
// by strategy and the edge filter against a scripted lookup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "obo_test_support.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using namespace obo_test;  // NOLINT
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The cases pin the order of the checks: a missing list admits, then an empty list, then an exact
// lowercase "all" anywhere in the list, then a case-sensitive match of the user. For {"alice",
// "all"} the logged line is the "contains 'all'" one, not "user found", so the 'all' check comes
// before the name. Each call logs exactly one line.
TEST(OboHelpers, IsUserAuthorizedFollowsItsOrderAndLogsEachOutcome) {
  struct Case {
    std::optional<std::vector<std::string>> list;
    std::string user;
    bool expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "alice", true, "User 'alice' AUTHORIZED: no restrictions (allow list is None)"},
      {std::vector<std::string>{}, "alice", true, "User 'alice' AUTHORIZED: empty allow list (permits all)"},
      {std::vector<std::string>{"bob", "all"}, "alice", true, "User 'alice' AUTHORIZED: allow list contains 'all'"},
      {std::vector<std::string>{"alice", "all"}, "alice", true, "User 'alice' AUTHORIZED: allow list contains 'all'"},
      {std::vector<std::string>{"bob", "alice"}, "alice", true, "User 'alice' AUTHORIZED: user found in allow list"},
      {std::vector<std::string>{"ALL", "All"}, "alice", false,
       "User 'alice' DENIED: not found in allow list [\"ALL\", \"All\"]"},
      {std::vector<std::string>{"Alice", "bob"}, "alice", false,
       "User 'alice' DENIED: not found in allow list [\"Alice\", \"bob\"]"},
      {std::vector<std::string>{"bob"}, "", false, "User '' DENIED: not found in allow list [\"bob\"]"},
      {std::vector<std::string>{""}, "", true, "User '' AUTHORIZED: user found in allow list"},
  };
  for (const auto& c : cases) {
    // Captured anew for each case, so ElementsAre sees only the line logged by that case's own
    // call.
    auto& sink = base_utils::log::capture();
    EXPECT_EQ(is_user_authorized(c.list, c.user), c.expected) << c.line;
    // An admitted user is logged at Info and a denied one at Warn, so the level alone tells the
    // outcome.
    const Level level = c.expected ? Level::Info : Level::Warn;
    EXPECT_THAT(sink.messages(kTarget, level), ElementsAre(c.line));
  }
}

// The parser splits on commas without honouring quotes, and an entry holding a quote or backslash
// never admits, even a user whose name equals it exactly.
TEST(OboHelpers, AllowListFragmentsWithQuotesOrBackslashesAdmitNobody) {
  // {"smith,jones"} splits into "smith and jones": the fragment must not
  // admit a user whose name is the fragment.
  const auto list = parse_pg_text_array("{\"smith,jones\"}");
  EXPECT_THAT(list, ElementsAre("\"smith", "jones\""));
  EXPECT_FALSE(is_user_authorized(list, "\"smith"));
  EXPECT_FALSE(is_user_authorized(list, "jones\""));
  EXPECT_FALSE(is_user_authorized(std::vector<std::string>{"a\\b"}, "a\\b"));
  // A quoted single entry parses to "\"alice\"" with its quotes, which by the same rule admits
  // nobody, not even alice.
  EXPECT_FALSE(is_user_authorized(parse_pg_text_array("{\"alice\"}"), "alice"));
}

// An override replaces the user or api only when it is present and non-empty; the redaction list
// always starts empty.
TEST(OboHelpers, MakeOboResultTakesNonEmptyOverrides) {
  EXPECT_EQ(make_obo_result("u", "api"), (OboResult{"u", "api", {}}));
  EXPECT_EQ(make_obo_result("u", "api", "", ""), (OboResult{"u", "api", {}}));
  EXPECT_EQ(make_obo_result("u", "api", "o", std::nullopt), (OboResult{"o", "api", {}}));
  EXPECT_EQ(make_obo_result("u", "api-P", std::nullopt, "oa"), (OboResult{"u", "oa", {}}));
}

// Exactly one trailing "-P" or "-G" is removed, case-sensitively, and only with its dash:
// "orders-P-G" gives "orders-P", "P" stays "P", and "-P" gives "".
TEST(OboHelpers, StripApiSuffixDropsOneExactSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders-P", "orders"}, {"orders-G", "orders"}, {"orders-P-G", "orders-P"}, {"-P", ""},
      {"orders-p", "orders-p"}, {"orders", "orders"}, {"P", "P"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_api_suffix(in), out) << in;
}

// The set stores base ids with the suffix stripped, so adding "id-P" makes both "id-G" and "id"
// count, and every log line names the base id.
TEST(OboHelpers, OriginalCallSetWorksOnBaseIdsAndLogsThem) {
  const std::string id = test_support::unique_name("orders");
  auto& sink = base_utils::log::capture();
  add_original_call(id + "-P");
  EXPECT_TRUE(is_original_call(id + "-G"));
  EXPECT_TRUE(is_original_call(id));
  // Adding the same base id twice and removing it once clears it, so the set holds no count.
  add_original_call(id);
  remove_original_call(id);
  EXPECT_FALSE(is_original_call(id + "-P"));
  remove_original_call(id);  // absent: nothing happens
  EXPECT_THAT(sink.messages(kTarget),
              ElementsAre("add_original_call: Adding " + id + " to original_call_apis",
                          "is_original_call: Checking if " + id + " is in original_call_apis",
                          "is_original_call: Checking if " + id + " is in original_call_apis",
                          "add_original_call: Adding " + id + " to original_call_apis",
                          "remove_original_call: Removing " + id + " from original_call_apis",
                          "is_original_call: Checking if " + id + " is in original_call_apis",
                          "remove_original_call: Removing " + id + " from original_call_apis"));
  // orders-P-G's base id is orders-P, which is not orders.
  add_original_call(id + "-P-G");
  EXPECT_TRUE(is_original_call(id + "-P-G"));
  // "id-P" strips to "id", which was removed above, so it misses even though "id-P" is the stored
  // entry.
  EXPECT_FALSE(is_original_call(id + "-P"));
  EXPECT_FALSE(is_original_call(id));
}

// The byte count is written in decimal, zero included, followed by "B", with one blank before and
// after the marker.
TEST(OboHelpers, RedactionMarkerHasBlanksAroundTheText) {
  EXPECT_EQ(marker(0), " !-REDACTED 0B DODIDOD.IO-! ");
  EXPECT_EQ(marker(1048576), " !-REDACTED 1048576B DODIDOD.IO-! ");
  EXPECT_EQ(marker(17).size(), 2 + 17 + kRedactionMarkerTag.size());
}

// Matches are found left to right without overlap, and the text inserted is never searched again.
// For "aaa" and "aa", the first two bytes become "b" and the lone "a" stays. An empty pattern
// changes nothing, and a NUL byte is matched like any other byte.
TEST(OboHelpers, ReplaceBytesScansOnceLeftmostWithoutOverlap) {
  struct Case {
    std::string text, pattern, replacement, expected;
  };
  const std::vector<Case> cases = {
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "abcd", "x", "abc"},
      {"abc", "", "x", "abc"},
      {"", "a", "x", ""},
      {"xaby", "ab", "abab", "xababy"},  // the replacement is not searched again
      {"ab ab ab", "ab", "Z", "Z Z Z"},
      {std::string("\xff\x00\xff", 3), std::string("\x00", 1), "-", "\xff-\xff"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(replace_bytes(bytes(c.text), bytes(c.pattern), bytes(c.replacement))), c.expected) << c.text;
}

// Surrounding whitespace is trimmed, Unicode spaces included, and braces are dropped even when
// nested. Empty elements vanish, while duplicates and the word NULL stay as ordinary text. Input
// without braces is one element.
TEST(OboHelpers, ParsePgTextArray) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"{alice,bob}", {"alice", "bob"}},
      {"  { alice , , bob }  ", {"alice", "bob"}},
      {"alice", {"alice"}},
      {"{{alice}}", {"alice"}},
      {"{}", {}},
      {"{ }", {}},
      {"", {}},
      {" , ,", {}},
      {"{a,a,NULL}", {"a", "a", "NULL"}},
      {"\u00a0{x}\u2003", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pg_text_array(c.in), c.out) << c.in;
}

// With no strategy, config.global stays unset; the by_nmers log line in the test below shows that
// this is the default.
config::ProcessorConfig with_strategy(std::optional<config::RedactionStrategy> strategy) {
  config::ProcessorConfig config;
  if (strategy) {
    config.global.emplace();
    config.global->redaction_strategy = *strategy;
  }
  return config;
}

// Both strategies replace the whole chunk with one marker sized by the chunk, whether or not any
// redacted id occurs; 99 is not even in the dictionary. An empty chunk still yields marker(0). The
// log line starts with the prefix passed as the last argument.
TEST(OboChunkRedaction, WholeChunkStrategiesGiveOneMarker) {
  const FingerprintMap dict{{1, bytes("zz")}};
  const std::vector<std::uint64_t> redact = {99};  // not even in the chunk
  for (const auto& [strategy, line] :
       {std::pair{config::RedactionStrategy::by_values(), "request_obo: Redacting entire 10b chunk (by_values mode)"},
        std::pair{config::RedactionStrategy::by_keys({}),
                  "request_obo: Redacting entire 10b chunk (by_keys mode, non-JSON)"}}) {
    auto& sink = base_utils::log::capture();
    EXPECT_EQ(text(redact_chunk(bytes("0123456789"), dict, redact, with_strategy(strategy), "request_obo: ")),
              marker(10));
    EXPECT_THAT(sink.messages(kTarget), ElementsAre(line));
    EXPECT_EQ(text(redact_chunk({}, dict, redact, with_strategy(strategy), "x: ")), marker(0));
  }
}

// Only ids present in both the list and the dictionary are used, so 777 is skipped. "abcdef" (6
// bytes) is replaced before "cd", so the "cd" inside it is gone with it and only the trailing "cd"
// gets marker(2). The logged count, 3, is the length of the redact list, 777 included.
TEST(OboChunkRedaction, ByNmersReplacesLongestEntriesFirst) {
  const FingerprintMap dict{{1, bytes("cd")}, {2, bytes("abcdef")}, {3, bytes("keep")}};
  const std::vector<std::uint64_t> redact = {1, 2, 777};
  auto& sink = base_utils::log::capture();
  EXPECT_EQ(text(redact_chunk(bytes("xxabcdefyycd"), dict, redact, with_strategy(std::nullopt), "response_obo: ")),
            "xx" + marker(6) + "yy" + marker(2));
  EXPECT_THAT(sink.messages(kTarget), ElementsAre("response_obo: Redacting 3 sequences (by_nmers mode)"));
}

// In the last case the marker that replaced "xyz" contains "RE", so the later two-byte entry is
// replaced inside that marker too. The expected text is built the same way with replace_bytes.
TEST(OboChunkRedaction, ByNmersEdgeCases) {
  const auto by_nmers = with_strategy(config::RedactionStrategy::by_nmers());
  // Every occurrence goes.
  EXPECT_EQ(text(redact_chunk(bytes("ab-ab-ab"), FingerprintMap{{5, bytes("ab")}}, std::vector<std::uint64_t>{5},
                              by_nmers, "")),
            marker(2) + "-" + marker(2) + "-" + marker(2));
  // An entry longer than the chunk changes nothing; shorter ones still apply.
  EXPECT_EQ(text(redact_chunk(bytes("abc"), FingerprintMap{{1, bytes("abcdefgh")}, {2, bytes("b")}},
                              std::vector<std::uint64_t>{1, 2}, by_nmers, "")),
            "a" + marker(1) + "c");
  // Only nmers without entries: the chunk is unchanged.
  EXPECT_EQ(text(redact_chunk(bytes("abc"), FingerprintMap{{1, bytes("a")}}, std::vector<std::uint64_t>{8, 9},
                              by_nmers, "")),
            "abc");
  // A later, shorter entry is also found inside an earlier marker.
  EXPECT_EQ(text(redact_chunk(bytes("xyzw"), FingerprintMap{{1, bytes("xyz")}, {2, bytes("RE")}},
                              std::vector<std::uint64_t>{1, 2}, by_nmers, "")),
            text(replace_bytes(bytes(marker(3) + "w"), bytes("RE"), redaction_marker(2))));
}

// ---- the edge filter against a scripted lookup ----

class OboEdgeFilter : public ::testing::Test {
 protected:
  // Each test installs a fresh scripted lookup, so answers, failures and the record of what was
  // asked never carry over between tests.
  void SetUp() override { lookup = install_lookup(); }
  std::shared_ptr<ScriptedLookup> lookup;
  const OboResult decision{"bob", "api", {42}};
};

// An empty nmer list returns the decision unchanged without asking the lookup.
TEST_F(OboEdgeFilter, NoNmersKeepTheDecisionAndNoClientCannotDecide) {
  auto& sink = base_utils::log::capture();
  auto kept = get_nmer_edge_and_auth({}, decision);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, decision);
  EXPECT_THAT(sink.messages(kTarget, Level::Info), ElementsAre("No nmers to query"));
  EXPECT_THAT(lookup->asked(), IsEmpty());

  // No client: no lookup can be sent, so the filter cannot decide.
  lookup->configured = false;
  sink.clear();
  const std::vector<std::uint64_t> nmers = {1, 2};
  auto undecided = get_nmer_edge_and_auth(nmers, decision);
  ASSERT_FALSE(undecided);
  // The first member is false here, for an unconfigured client, but true when a configured lookup
  // fails, so the two causes stay apart.
  EXPECT_EQ(undecided.error(), (FilterError{false, "no back-end client is configured for the graph lookup"}));
  EXPECT_THAT(sink.messages(kTarget),
              ElementsAre("get_nmer_edge_and_auth: API not initialized, skipping morva_lookup for 2 nmers"));
  EXPECT_THAT(lookup->asked(), IsEmpty());
}

TEST_F(OboEdgeFilter, LookupFailureIsTheErrorText) {
  lookup->failure = backend::ApiError::other("graph down");
  const std::vector<std::uint64_t> nmers = {1};
  auto failed = get_nmer_edge_and_auth(nmers, decision);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (FilterError{true, "Failed to lookup nmer data: " + backend::ApiError::other("graph down").display()}));
}

// Nmer 7 is redacted only when none of its edges admits the user. An edge with no auth entry, or
// an allow list that denies, counts against the user. An auth value that is a number, null, empty
// or missing its member admits. The result list replaces the incoming {1, 2, 3} rather than adding
// to it.
TEST_F(OboEdgeFilter, AuthorisationCases) {
  using nlohmann::json;
  struct Case {
    std::string name;
    std::vector<std::string> edges;
    std::vector<std::pair<std::string, json>> auth;
    std::string user;
    bool redacted;
  };
  const json allow_ab = {{"auth.allow", "{alice,bob}"}};
  const std::vector<Case> cases = {
      {"edge without auth entry", {"e1"}, {}, "bob", true},
      {"listed user", {"e1"}, {{"e1", allow_ab}}, "bob", false},
      {"unlisted user", {"e1"}, {{"e1", allow_ab}}, "carol", true},
      {"all", {"e1"}, {{"e1", {{"auth.allow", "{all}"}}}}, "carol", false},
      {"ALL is not all", {"e1"}, {{"e1", {{"auth.allow", "{ALL}"}}}}, "carol", true},
      {"empty literal", {"e1"}, {{"e1", {{"auth.allow", "{}"}}}}, "carol", false},
      {"empty string", {"e1"}, {{"e1", {{"auth.allow", ""}}}}, "carol", false},
      {"number member", {"e1"}, {{"e1", {{"auth.allow", 5}}}}, "carol", false},
      {"null auth", {"e1"}, {{"e1", nullptr}}, "carol", false},
      {"object without member", {"e1"}, {{"e1", {{"other", "{x}"}}}}, "carol", false},
      {"second edge admits", {"e1", "e2"}, {{"e1", allow_ab}, {"e2", {{"auth.allow", "{carol}"}}}}, "carol", false},
      {"quoted entry", {"e1"}, {{"e1", {{"auth.allow", "{\"carol\"}"}}}}, "carol", true},
  };
  for (const auto& c : cases) {
    // The answer is reset before each case so that edges and auth data from an earlier case cannot
    // admit or deny in this one.
    lookup->answer = {};
    lookup->answer.nmer_to_edges[7] = c.edges;
    for (const auto& [edge, value] : c.auth) lookup->answer.edge_to_auth[edge] = value;
    const std::vector<std::uint64_t> nmers = {7, 8};  // 8 is unknown to the graph: never redacted
    auto result = get_nmer_edge_and_auth(nmers, OboResult{c.user, "api", {1, 2, 3}});
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->user_name, c.user);
    EXPECT_EQ(result->api_id, "api");
    if (c.redacted) {
      EXPECT_THAT(result->redact_nmers, ElementsAre(7)) << c.name;
    } else {
      EXPECT_THAT(result->redact_nmers, IsEmpty()) << c.name;
    }
  }
}

// e1 admits bob, so e2, which has no auth entry, is never checked. The log lines come in a fixed
// order: a summary, the mappings, the checks, then the final count. The lookup is asked once, with
// all the nmers together.
TEST_F(OboEdgeFilter, LogsItsStepsAndStopsAtTheFirstAdmittingEdge) {
  lookup->answer.nmer_to_edges[7] = {"e1", "e2"};
  lookup->answer.edge_to_auth["e1"] = {{"auth.allow", "{bob}"}};
  const std::vector<std::uint64_t> nmers = {7};
  auto& sink = base_utils::log::capture();
  auto result = get_nmer_edge_and_auth(nmers, decision);
  ASSERT_TRUE(result);
  EXPECT_THAT(result->redact_nmers, IsEmpty());
  EXPECT_THAT(sink.messages(kTarget),
              ElementsAre("get_nmer_edge_and_auth: Processed 1 nmer-to-edges mappings and 1 edge-to-auth mappings",
                          "Nmer 7 -> 2 edges: [\"e1\", \"e2\"]", "Edge-to-auth details: 1 entries",
                          "Edge 'e1' -> auth data: Object {\"auth.allow\": String(\"{bob}\")}",
                          "Checking authorization for nmer 7 with 2 edges: [\"e1\", \"e2\"]",
                          "Edge 'e1' has auth rules: Some([\"bob\"])",
                          "User 'bob' AUTHORIZED: user found in allow list",
                          "User 'bob' authorized for edge 'e1', removing nmer 7 from redaction list",
                          "Final redaction list contains 0 nmers"));
  EXPECT_THAT(lookup->asked(), ElementsAre(ElementsAre(7)));
}

// e1 lacks auth rules and e9's list denies bob, so both nmers are redacted. The order of the
// listed nmers is not fixed, so either order is accepted.
TEST_F(OboEdgeFilter, DeniedNmersAreListed) {
  lookup->answer.nmer_to_edges[7] = {"e1"};
  lookup->answer.nmer_to_edges[9] = {"e9"};
  lookup->answer.edge_to_auth["e9"] = {{"auth.allow", "{alice}"}};
  const std::vector<std::uint64_t> nmers = {7, 9};
  auto& sink = base_utils::log::capture();
  auto result = get_nmer_edge_and_auth(nmers, decision);
  ASSERT_TRUE(result);
  EXPECT_THAT(result->redact_nmers, UnorderedElementsAre(7, 9));
  EXPECT_TRUE(sink.contains(kTarget, "No auth rules found for edge 'e1' - treating as unauthorized"));
  EXPECT_TRUE(sink.contains(kTarget, "User 'bob' not authorized for edge 'e9'"));
  EXPECT_TRUE(sink.contains(kTarget, "User 'bob' DENIED: not found in allow list [\"alice\"]"));
  EXPECT_TRUE(sink.contains(kTarget, "Final redaction list contains 2 nmers"));
  const auto messages = sink.messages(kTarget);
  EXPECT_TRUE(std::ranges::any_of(messages, [](const std::string& m) {
    return m == "First few nmers to redact: [7, 9]" || m == "First few nmers to redact: [9, 7]";
  }));
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
