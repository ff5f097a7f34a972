// The request and response decisions, original calls and their database
// errors, against the harness's stand-in stored functions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "base_utils/debug_fmt.hpp"
#include "obo_test_support.hpp"
#include "streaming_core/config/redaction_strategy.hpp"

namespace dodidod::streaming_core::obo {
namespace {

using namespace obo_test;  // NOLINT
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Backends still running the user's scripted sleep once a cancel had time to
// land (it reaches the backend asynchronously).
int settled_sleeping_backends(test_support::PgAdmin& admin, const std::string& user) {
  // Polls up to 50 times at 100 ms intervals, about 5 s at most. It returns early once the count
  // reaches zero, and otherwise returns the last count seen.
  int running = admin.sleeping_backends(user);
  for (int i = 0; i < 50 && running > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = admin.sleeping_backends(user);
  }
  return running;
}

// Each test gets a fresh lookup with configured false, a started processor on the cluster, and new
// unique user and api names. Scripts and recorded calls, which admin keys by user, therefore stay
// separate per test. TearDown releases the processor.
class OboDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    lookup = install_lookup();
    lookup->configured = false;
    processor = started_processor(obo_config(cluster()), fast_settings());
    user = test_support::unique_name("user");
    api = test_support::unique_name("api");
  }
  void TearDown() override { release(processor); }

  // An empty api_id falls back to the fixture's api, so tests can pass suffixed ids such as api +
  // "-G" without restating the rest.
  OboOutcome request(std::string_view chunk, const FingerprintMap& dict, bool mark = true,
                     std::string_view api_id = {}) {
    return request_obo(bytes(chunk), dict, "text/plain", user, api_id.empty() ? api : api_id, processor, config,
                       mark);
  }
  // obo_user and obo_api default to empty and terminate defaults to true.
  OboOutcome response(std::string_view chunk, const FingerprintMap& dict, bool terminate = true,
                      std::string_view obo_user = {}, std::string_view obo_api = {}) {
    return response_obo(bytes(chunk), dict, "text/plain", user, api, obo_user, obo_api, processor, config,
                        terminate);
  }

  std::shared_ptr<ScriptedLookup> lookup;
  OboProcessor processor;
  test_support::PgAdmin admin{cluster()};
  // Default-constructed for each test, so tests edit it in place (enable_obo, the global redaction
  // strategy) without affecting later tests.
  config::ProcessorConfig config;
  std::string user;
  std::string api;
};

TEST_F(OboDecision, NmersAreBoundAsSignedInt8ArrayWithLowerBoundOne) {
  // Keys 0, 2^63 and 2^64-1 span the unsigned range. Bound as a signed 64-bit array they become 0,
  // -9223372036854775808 and -1 by two's complement, as the expectations below require.
  const FingerprintMap dict{{0, bytes("a")}, {1ULL << 63, bytes("b")}, {~0ULL, bytes("c")}};
  (void)request("abc", dict);
  (void)request("", FingerprintMap{});
  // Both calls are recorded, the one with an empty dictionary included.
  const auto calls = admin.calls("request_obo", user);
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> sent;
  const std::string array = calls[0].nmers.value_or("");
  ASSERT_TRUE(array.starts_with("{") && array.ends_with("}")) << array;
  for (const auto& part : parse_pg_text_array(array)) sent.push_back(part);
  // Unordered, because the order in which a FingerprintMap yields its keys is not asserted.
  EXPECT_THAT(sent, UnorderedElementsAre("0", "-9223372036854775808", "-1"));
  EXPECT_EQ(calls[0].ndims, "1");
  EXPECT_EQ(calls[0].lower_bound, "1");
  // args holds the text parameters in order: api_user, then api_id.
  EXPECT_EQ(calls[0].args, "{" + user + "," + api + "}");
  // An empty dictionary is sent as "{}", an array with no dimensions, so ndims reads as NULL
  // instead of 1.
  EXPECT_EQ(calls[1].nmers, "{}");
  EXPECT_EQ(calls[1].ndims, std::nullopt);
}

TEST_F(OboDecision, ApiIdLosesOneSuffixBeforeTheQuery) {
  // The "none" script makes the function return no row, so the caller's identity comes back.
  admin.script("request_obo", user, "none");
  auto& sink = base_utils::log::capture();
  auto outcome = request("x", {}, true, api + "-G");
  // The returned api is the stripped id, not the one passed in.
  EXPECT_EQ(outcome.result, (OboResult{user, api, {}}));
  (void)request("x", {}, true, api + "-P-G");
  (void)request("x", {}, true, "-G");
  const auto calls = admin.calls("request_obo", user);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, "{" + user + "," + api + "}");
  // Only the last suffix is removed: "-P-G" keeps "-P".
  EXPECT_EQ(calls[1].args, "{" + user + "," + api + "-P}");
  // A bare "-G" strips to an empty api_id, which the array text shows as a quoted empty element.
  EXPECT_EQ(calls[2].args, "{" + user + ",\"\"}");
  // Exactly one warning over the three calls, from the one whose id became empty.
  EXPECT_THAT(sink.messages(kTarget, Level::Warn), ElementsAre("request_obo: Missing API user or API ID"));
}

TEST_F(OboDecision, RequestWithoutRowKeepsTheCallerAndStillFilters) {
  // OBO stays disabled, yet the graph filter still runs: nmer 5 has an edge but no auth entry, so
  // it is denied.
  lookup->configured = true;
  lookup->answer.nmer_to_edges[5] = {"e1"};
  auto& sink = base_utils::log::capture();
  const FingerprintMap dict{{5, bytes("secret")}};
  auto outcome = request("xxsecretyy", dict);
  EXPECT_EQ(outcome.result, (OboResult{user, api, {5}}));
  // The six bytes of "secret" are replaced by marker(6), and the surrounding bytes are kept.
  EXPECT_EQ(text(outcome.chunk), "xx" + marker(6) + "yy");
  // The lookup is asked exactly once, with the single nmer 5.
  EXPECT_THAT(lookup->asked(), ElementsAre(ElementsAre(5)));
  const auto lines = sink.messages(kTarget);
  const std::vector<std::string> expected_start = {
      "request_obo: OBO Got 1 nmers",
      "request_obo: Pool status before acquiring connection: size=1, idle=1",
      "request_obo: Attempting to acquire connection from pool...",
  };
  // The first eight lines are fixed in order, while the redaction line only has to appear
  // somewhere after them.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected_start);
  // The acquire time varies, so only the prefix is checked.
  EXPECT_THAT(lines[3], StartsWith("request_obo: Successfully acquired connection from pool in "));
  EXPECT_EQ(lines[4], "request_obo: nmer_keys: [5]");
  EXPECT_EQ(lines[5], "request_obo: Executing SQL query: SELECT * FROM request_obo($1, $2, $3)");
  EXPECT_EQ(lines[6], "request_obo: Parameters: nmers=[5], api_user=" + user + ", api_id=" + api);
  EXPECT_EQ(lines[7], "request_obo: OBO query returned no results");
  EXPECT_THAT(lines, Contains("request_obo: Redacting 1 sequences (by_nmers mode)"));
}

TEST_F(OboDecision, RequestRowMarksTheOriginalCallOnce) {
  // The row names the same api as the caller, which is what makes the request mark it as an
  // original call.
  admin.script("request_obo", user, "row", "obo-user", api);
  auto& sink = base_utils::log::capture();
  auto outcome = request("x", {});
  EXPECT_EQ(outcome.result, (OboResult{"obo-user", api, {}}));
  EXPECT_TRUE(is_original_call(api));
  (void)request("x", {});
  const auto lines = sink.messages(kTarget);
  // The second identical request must not mark again, so the mark and the add happen only while
  // the api is unmarked.
  EXPECT_EQ(std::ranges::count(lines, "request_obo: Marking " + api + " as an original call"), 1);
  EXPECT_EQ(std::ranges::count(lines, "add_original_call: Adding " + api + " to original_call_apis"), 1);
  EXPECT_THAT(lines, Contains("request_obo: Postgres OBO query returned (obo-user, " + api + "), input: (" + user +
                              ", " + api + ")"));
}

TEST_F(OboDecision, RequestRowWithoutMarkingOrForAnotherApi) {
  admin.script("request_obo", user, "row", "obo-user", api);
  // mark false applies the row's identity but leaves the api unmarked.
  auto outcome = request("x", {}, false);
  EXPECT_EQ(outcome.result, (OboResult{"obo-user", api, {}}));
  EXPECT_FALSE(is_original_call(api));
  admin.script("request_obo", user, "row", "other-user", "other-api");
  // A row for another api replaces the identity, but the caller's api is not marked even with mark
  // true.
  outcome = request("x", {}, true);
  EXPECT_EQ(outcome.result, (OboResult{"other-user", "other-api", {}}));
  EXPECT_FALSE(is_original_call(api));
  // Several rows: only the first one counts.
  admin.script("request_obo", user, "rows", "first-user", "first-api");
  outcome = request("x", {}, true);
  EXPECT_EQ(outcome.result, (OboResult{"first-user", "first-api", {}}));
  // A NULL column: the row is not applied.
  admin.script("request_obo", user, "row", std::nullopt, api);
  auto& sink = base_utils::log::capture();
  outcome = request("x", {}, true);
  EXPECT_EQ(outcome.result, (OboResult{user, api, {}}));
  EXPECT_FALSE(is_original_call(api));
  // The unreadable row is logged as an error and the caller's identity is kept.
  EXPECT_THAT(sink.messages(kTarget, Level::Error), ElementsAre("request_obo: OBO query returned an unreadable row"));
}

TEST_F(OboDecision, WithOboOffUnusableProcessorsDecideNothing) {
  lookup->configured = true;
  // A default OboProcessor flagged as initialized but never started.
  OboProcessor disabled;
  disabled.set_initialized(true);
  auto& sink = base_utils::log::capture();
  // Even with a dictionary and a configured lookup, nothing is redacted, the lookup is never
  // asked, and the "-P" suffix is still stripped in the result.
  auto req = request_obo(bytes("abc"), FingerprintMap{{1, bytes("b")}}, "", user, api + "-P", disabled, config, true);
  EXPECT_EQ(text(req.chunk), "abc");
  EXPECT_EQ(req.result, (OboResult{user, api, {}}));
  auto resp = response_obo(bytes("abc"), {}, "", user, api, "", "oa", disabled, config, true);
  // With an empty obo_user, the caller's user comes back together with the given obo_api.
  EXPECT_EQ(resp.result, (OboResult{user, "oa", {}}));
  // Termination reports 0 when nothing could be queried.
  EXPECT_EQ(original_call_terminated(disabled, user, api), 0);
  EXPECT_THAT(sink.messages(kTarget, Level::Error), ElementsAre("request_obo: Failed to initialize OBO database"));
  EXPECT_THAT(sink.messages(kTarget, Level::Warn),
              ElementsAre("response_obo: OBO database not initialized. Call request_obo() first.",
                          "original_call_terminated: OBO database not initialized"));
  EXPECT_THAT(lookup->asked(), IsEmpty());
}

// Every kind of database failure, at either log level, leaves the decision to
// the graph filter with the caller's identity: the nmer it denies is redacted.
TEST_F(OboDecision, WithOboOnEveryDatabaseFailureLeavesTheDecisionToTheFilter) {
  // With OBO enabled, every failure below must still return the caller's identity and the filter's
  // verdict: nmer 5 is redacted and "xx" survives.
  config.obo.enable_obo = true;
  lookup->configured = true;
  lookup->answer.nmer_to_edges[5] = {"e1"};  // no auth entry: denied
  const FingerprintMap dict{{5, bytes("secret")}, {6, bytes("xx")}};
  struct Case {
    std::string name;
    // make builds the processor for the case; undo restores shared state such as the relay after
    // each run.
    std::function<OboProcessor()> make;  // the processor to decide with
    std::function<void()> undo;
  };
  std::unique_ptr<test_support::TcpRelay> relay;
  // Starts a processor whose pool reaches the cluster through a TcpRelay, so a case can cut or
  // stall the network. relay lives outside the lambda so the case and its undo can reach it.
  auto relayed = [&] {
    relay = std::make_unique<test_support::TcpRelay>(std::stoi(cluster().port));
    auto c = obo_config(cluster());
    c.obo.postgres_port = std::to_string(relay->port());
    return started_processor(c, fast_settings());
  };
  const std::vector<Case> cases = {
      {"no processor", [] { return OboProcessor(); }, [] {}},
      {"server gone",
       [&] {
         OboProcessor p = relayed();
         relay.reset();  // its connections close and new ones are refused
         return p;
       },
       [] {}},
      {"server hung",
       [&] {
         OboProcessor p = relayed();
         // The stalled relay is dropped by this case's undo after each run.
         relay->stall(true);
         return p;
       },
       [&] { relay.reset(); }},
      {"query error",
       [&] {
         admin.script("request_obo", user, "raise");
         admin.script("response_obo", user, "raise");
         return processor;
       },
       [] {}},
      {"query deadline",
       [&] {
         // A 30 s scripted sleep, far past the 800 ms query deadline that the processor reports
         // elsewhere in these tests.
         admin.script("request_obo", user, "sleep", "late", "late", std::nullopt, 30);
         admin.script("response_obo", user, "sleep", "late", "late", std::nullopt, 30);
         return processor;
       },
       [] {}},
  };
  for (const auto& c : cases) {
    // Each case runs at debug and with the level capped at Info, because the failure paths log
    // different lines at each level.
    for (const bool debug : {true, false}) {
      SCOPED_TRACE(c.name + (debug ? " at debug" : " at info"));
      // make runs for each level, so relay cases get a fresh relay and processor every time.
      OboProcessor deciding = c.make();
      auto& sink = base_utils::log::capture();
      if (!debug) base_utils::log::set_max_level(Level::Info);
      auto req = request_obo(bytes("xxsecretyy"), dict, "", user, api, deciding, config, true);
      auto resp = response_obo(bytes("xxsecretyy"), dict, "", user, api, "", "", deciding, config, true);
      // The level is restored before the expectations, so a failing check cannot leave logging
      // capped for later tests.
      base_utils::log::set_max_level(Level::Trace);
      EXPECT_EQ(text(req.chunk), "xx" + marker(6) + "yy");
      EXPECT_EQ(req.result, (OboResult{user, api, {5}}));
      EXPECT_EQ(text(resp.chunk), "xx" + marker(6) + "yy");
      EXPECT_EQ(resp.result, (OboResult{user, api, {5}}));
      EXPECT_THAT(sink.messages(kTarget, Level::Error), Not(IsEmpty()));
      // Only processors holding a pool are released; the "no processor" case has none.
      if (deciding.has_pool()) release(deciding);
      c.undo();
    }
  }
  // Leaves both functions scripted to return no row after the raise and sleep cases.
  admin.script("request_obo", user, "none");
  admin.script("response_obo", user, "none");
}

// When the graph filter cannot decide, every nmer of the call stays redacted,
// whatever the strategy; one warning per call names the cause and quotes no
// content.
TEST_F(OboDecision, AFilterThatCannotDecideRedactsEveryNmer) {
  const std::string lookup_failed = "Failed to lookup nmer data: ";
  struct Case {
    std::string name;
    bool configured;
    std::optional<backend::ApiError> failure;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no client", false, std::nullopt, "no back-end client is configured for the graph lookup"},
      {"server error", true, backend::ApiError::server_error(500, "boom"),
       lookup_failed + backend::ApiError::server_error(500, "boom").display()},
      {"unavailable", true, backend::ApiError::service_unavailable(1, "http://127.0.0.1:9"),
       lookup_failed + backend::ApiError::service_unavailable(1, "http://127.0.0.1:9").display()},
  };
  // Forty distinct pieces, "piece00-" through "piece39-", make up the chunk. Finding no "piece" in
  // the output therefore shows every nmer was redacted.
  FingerprintMap dict;
  std::string chunk;
  for (std::uint64_t i = 0; i < 40; ++i) {
    const std::string piece = fmt::format("piece{:02}-", i);
    dict.insert_or_assign(i, bytes(piece));
    chunk += piece;
  }
  std::vector<std::uint64_t> all;
  for (const auto& [nmer, piece] : dict) all.push_back(nmer);
  // Sorted, as each outcome's redact_nmers is below, so the comparison ignores order.
  std::ranges::sort(all);
  for (const auto& c : cases) {
    for (const std::string_view strategy : {"by_nmers", "by_values"}) {
      SCOPED_TRACE(c.name + " " + std::string(strategy));
      // configured false gives the no-client cause; otherwise the scripted failure is what the
      // lookup reports.
      lookup->configured = c.configured;
      lookup->failure = c.failure;
      // config.global is created here so the strategy can be set, and reset after the loop.
      config.global.emplace();
      config.global->redaction_strategy = *config::parse_redaction_strategy(strategy);
      auto& sink = base_utils::log::capture();
      auto req = request(chunk, dict);
      // The response passes obo_user "ou", which comes back as user_name even though the filter
      // failed.
      auto resp = response(chunk, dict, true, "ou", "oa");
      for (auto* outcome : {&req, &resp}) {
        auto redacted = outcome->result.redact_nmers;
        std::ranges::sort(redacted);
        EXPECT_EQ(redacted, all);
        EXPECT_EQ(text(outcome->chunk).find("piece"), std::string::npos) << text(outcome->chunk);
      }
      EXPECT_EQ(req.result.user_name, user);
      EXPECT_EQ(resp.result.user_name, "ou");
      // One warning per call, naming the cause and the count (40), with no chunk content quoted.
      EXPECT_THAT(sink.messages(kTarget, Level::Warn),
                  ElementsAre("request_obo: The graph filter could not decide (" + c.cause +
                                  "); redacting all 40 nmers",
                              "response_obo: The graph filter could not decide (" + c.cause +
                                  "); redacting all 40 nmers"));
      const auto errors = sink.messages(kTarget, Level::Error);
      // A lookup failure also logs one error per call, while a missing client logs only the
      // warning.
      if (c.failure) {
        EXPECT_THAT(errors, ElementsAre("request_obo: Failed to get nmer edge and auth: " + c.cause,
                                        "response_obo: Failed to get nmer edge and auth: " + c.cause));
      } else {
        EXPECT_THAT(errors, IsEmpty());
      }
    }
  }
  config.global.reset();
}

TEST_F(OboDecision, ResponseEndsAnOriginalCallOnlyAfterARow) {
  // The api is marked up front, and termination is scripted to report a count of 1.
  add_original_call(api);
  admin.script("original_call_terminated", user, "row", std::nullopt, std::nullopt, 1);
  // No row: nothing ends.
  (void)response("x", {});
  EXPECT_TRUE(is_original_call(api));
  EXPECT_THAT(admin.calls("original_call_terminated", user), IsEmpty());
  // A row for another API: nothing ends.
  admin.script("response_obo", user, "row", "obo-user", "other-api");
  (void)response("x", {});
  EXPECT_TRUE(is_original_call(api));
  // terminate_original false: nothing ends.
  admin.script("response_obo", user, "row", "obo-user", "");
  (void)response("x", {}, false);
  EXPECT_TRUE(is_original_call(api));
  // An empty second column ends the stripped id's call, with the caller's user.
  auto& sink = base_utils::log::capture();
  // api + "-P" is stripped to api for both queries. The row's empty api column becomes the
  // result's api and ends the call, using the caller's user rather than "ou".
  auto outcome = response_obo(bytes("x"), {}, "", user, api + "-P", "ou", "oa", processor, config, true);
  EXPECT_EQ(outcome.result, (OboResult{"obo-user", "", {}}));
  EXPECT_FALSE(is_original_call(api));
  const auto ended = admin.calls("original_call_terminated", user);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].args, "{" + user + "," + api + "}");
  EXPECT_THAT(sink.messages(kTarget), Contains("response_obo: API " + api + " is an original call, terminating"));
  EXPECT_THAT(sink.messages(kTarget),
              Contains("response_obo: Parameters: nmers (0 values)=[], api_user=" + user + ", api_id=" + api +
                       ", obo_user=ou, obo_api=oa"));
  const auto calls = admin.calls("response_obo", user);
  // response_obo receives user, the stripped api, obo_user and obo_api in that order.
  EXPECT_EQ(calls.back().args, "{" + user + "," + api + ",ou,oa}");
}

TEST_F(OboDecision, ResponseParameterLineShowsTwentyNmers) {
  FingerprintMap dict;
  for (std::uint64_t i = 0; i < 25; ++i) dict.insert_or_assign(i, bytes("c"));
  auto& sink = base_utils::log::capture();
  (void)response("x", dict);
  const auto lines = sink.messages(kTarget);
  const auto found = std::ranges::find_if(lines, [](const std::string& l) {
    return l.starts_with("response_obo: Parameters: nmers (25 values)=[");
  });
  ASSERT_NE(found, lines.end());
  EXPECT_THAT(*found, HasSubstr(", ...], api_user="));
  // 25 nmers, but only 20 are shown before ", ...". That makes 19 commas between values, 1 before
  // the ellipsis, and 4 before api_user, api_id, obo_user and obo_api.
  EXPECT_EQ(std::ranges::count(*found, ','), 19 + 1 + 4);
}

TEST_F(OboDecision, OriginalCallTerminatedReturnsTheDatabaseCount) {
  struct Case {
    std::string mode;
    std::optional<int> n;
    std::int32_t expected;
    bool still_marked;
  };
  // The scripted count is returned as given, 0 and negatives included, but only a positive count
  // clears the mark. No row, a NULL count or a raised error all return 0 and keep it.
  for (const auto& c : std::vector<Case>{{"row", 1, 1, false},
                                         {"row", 0, 0, true},
                                         {"row", -3, -3, true},
                                         {"none", std::nullopt, 0, true},
                                         {"row", std::nullopt, 0, true},
                                         {"raise", std::nullopt, 0, true}}) {
    // Marked again for each case because a positive count clears the mark.
    add_original_call(api);
    admin.script("original_call_terminated", user, c.mode, std::nullopt, std::nullopt, c.n);
    auto& sink = base_utils::log::capture();
    // The "-G" suffix is already stripped in the "Terminating call" log line.
    EXPECT_EQ(original_call_terminated(processor, user, api + "-G"), c.expected) << c.mode;
    EXPECT_EQ(is_original_call(api), c.still_marked) << c.mode;
    EXPECT_THAT(sink.messages(kTarget), Contains("original_call_terminated: Terminating call " + api));
    if (c.mode == "none") {
      EXPECT_THAT(sink.messages(kTarget), Contains("original_call_terminated: Query returned no results"));
    }
    if (c.mode == "row" && !c.n) {
      EXPECT_THAT(sink.messages(kTarget, Level::Error),
                  ElementsAre("original_call_terminated: OBO query returned an unreadable row"));
    }
    if (c.mode == "raise") {
      EXPECT_THAT(sink.messages(kTarget, Level::Error),
                  ElementsAre("original_call_terminated: OBO Database error: error returned from database: scripted "
                              "failure of**** for ****"));  // the statement and the user, echoed, are cut
    }
  }
}

TEST_F(OboDecision, CheckAndTerminateMarksRequestsAndEndsResponses) {
  // The api is not yet an original call, so a response issues no termination query.
  EXPECT_FALSE(check_and_terminate_original_call(processor, "response", user, api, ""));
  EXPECT_THAT(admin.calls("original_call_terminated", user), IsEmpty());
  // A request whose obo_api differs from the stripped api_id does not mark it.
  EXPECT_FALSE(check_and_terminate_original_call(processor, "request", user, api, "other"));
  // The direction is matched exactly, so "Request" does not count as a request.
  EXPECT_FALSE(check_and_terminate_original_call(processor, "Request", user, api, ""));
  EXPECT_FALSE(is_original_call(api));
  auto& sink = base_utils::log::capture();
  // "-P" and "-G" both strip to api, so the ids match and the request marks api. The log shows the
  // stripped values and is_original_call false.
  EXPECT_TRUE(check_and_terminate_original_call(processor, "request", user, api + "-P", api + "-G"));
  EXPECT_THAT(sink.messages(kTarget),
              ElementsAre("is_original_call: Checking if " + api + " is in original_call_apis",
                          "check_and_terminate_original_call: Direction=request, api_user=" + user +
                              ", api_id=" + api + ", obo_api=" + api + ", is_original_call=false",
                          "check_and_terminate_original_call: Marking " + api + " as an original call",
                          "add_original_call: Adding " + api + " to original_call_apis"));
  // A second request for the already marked api returns false.
  EXPECT_FALSE(check_and_terminate_original_call(processor, "request", user, api, ""));
  admin.script("original_call_terminated", user, "row", std::nullopt, std::nullopt, 0);
  // A count of 0 keeps the mark and returns false.
  EXPECT_FALSE(check_and_terminate_original_call(processor, "response", user, api, ""));
  EXPECT_TRUE(is_original_call(api));
  admin.script("original_call_terminated", user, "row", std::nullopt, std::nullopt, 2);
  sink.clear();
  // A count of 2 clears the mark and returns true.
  EXPECT_TRUE(check_and_terminate_original_call(processor, "response", user, api, ""));
  EXPECT_FALSE(is_original_call(api));
  EXPECT_THAT(sink.messages(kTarget), Contains("check_and_terminate_original_call: Termination result: 2"));
}

TEST_F(OboDecision, DatabaseErrorsAreLoggedInOrderAndTheFilterStillRuns) {
  struct Case {
    std::string mode;
    std::string code;
    std::string message;
    std::optional<std::string> constraint;
  };
  const std::vector<Case> cases = {
      // The server's text quotes the statement and the user it was sent:
      // what it echoes of them is cut.
      {"raise", "P0001", "scripted failure of**** for ****", std::nullopt},
      {"syntax", "42601", "syntax error at or near \"SELEC\"", std::nullopt},
      {"check", "23514", "new row for relation \"checked\" violates check constraint \"obo_value_positive\"",
       "obo_value_positive"},
  };
  lookup->configured = true;
  // The filter still runs after each database error, so the chunk keeps its redaction.
  lookup->answer.nmer_to_edges[5] = {"e1"};  // no auth entry: stays redacted
  for (const auto& c : cases) {
    admin.script("request_obo", user, c.mode);
    auto& sink = base_utils::log::capture();
    auto outcome = request("xxsecret", FingerprintMap{{5, bytes("secret")}});
    EXPECT_EQ(text(outcome.chunk), "xx" + marker(6)) << c.mode;
    EXPECT_EQ(outcome.result, (OboResult{user, api, {5}}));
    const std::string display = "error returned from database: " + c.message;
    std::vector<std::string> expected = {
        "request_obo: OBO Database error: " + display,
        fmt::format("request_obo: Error details: Database {{ code: Some(\"{}\"), message: {}, constraint: {} }}",
                    c.code, base_utils::debug_str(c.message),
                    c.constraint ? "Some(\"" + *c.constraint + "\")" : std::string("None")),
        "request_obo: Database error code: Some(\"" + c.code + "\") " + c.message,
    };
    // Constraint and syntax hints follow the three base lines only when they apply.
    if (c.constraint) expected.push_back("request_obo: Constraint violation: " + *c.constraint);
    if (c.mode == "syntax")
      expected.push_back(
          "request_obo: SQL syntax error detected. Expected SQL function: request_obo(nmers bigint[], api_user "
          "text, api_id text)");
    const auto lines = sink.messages(kTarget);
    // The block is located by its first line because pool and query lines come before it, and it
    // must then match contiguously.
    const auto first = std::ranges::find(lines, expected[0]);
    ASSERT_NE(first, lines.end()) << c.mode << ::testing::PrintToString(lines);
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())), expected);
  }
}

TEST_F(OboDecision, ResponseDatabaseErrorBranches) {
  admin.script("response_obo", user, "syntax");
  auto& sink = base_utils::log::capture();
  auto outcome = response("chunk", {}, true, "ou", "oa");
  // With no dictionary the chunk passes unchanged, and obo_user and obo_api come back despite the
  // error.
  EXPECT_EQ(outcome.result, (OboResult{"ou", "oa", {}}));
  EXPECT_EQ(text(outcome.chunk), "chunk");
  const std::string message = "syntax error at or near \"SELEC\"";
  EXPECT_THAT(sink.messages(kTarget, Level::Error),
              ElementsAre("response_obo: OBO Database error: error returned from database: " + message,
                          "response_obo: SQL syntax error detected. Expected SQL function: response_obo(nmers "
                          "bigint[], api_user text, api_id text, obo_user text, obo_api text)"));
  // In response_obo the error-code line is a warning, not an error.
  EXPECT_THAT(sink.messages(kTarget, Level::Warn),
              ElementsAre("response_obo: Database error code: Some(\"42601\") " + message));
}

TEST_F(OboDecision, TextWithANulByteIsNeverSent) {
  auto& sink = base_utils::log::capture();
  // The user with an embedded NUL still begins with the fixture's user, so recorded calls for it
  // would show up under that user.
  const std::string with_nul = user + std::string(1, '\0') + "other";
  auto outcome = request_obo(bytes("x"), {}, "", with_nul, api, processor, config, true);
  EXPECT_EQ(text(outcome.chunk), "x");
  EXPECT_THAT(sink.messages(kTarget, Level::Error),
              ElementsAre("request_obo: OBO Database error: text parameter contains a NUL byte"));
  // The NUL is rejected before any query is sent, and the chunk comes back unchanged.
  EXPECT_THAT(admin.calls("request_obo", user), IsEmpty());
}

TEST_F(OboDecision, AStalledQueryReturnsByItsDeadlineAndLeavesNoBackendRunning) {
  admin.script("request_obo", user, "sleep", "late", "late", std::nullopt, 30);
  auto& sink = base_utils::log::capture();
  const auto start = std::chrono::steady_clock::now();
  auto outcome = request("x", {});
  const auto took = std::chrono::steady_clock::now() - start;
  // The 800 ms query deadline has to end the 30 s sleep, and the call must come back well under 5
  // s.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(outcome.result, (OboResult{user, api, {}}));
  const auto lines = sink.messages(kTarget);
  EXPECT_THAT(lines, Contains("request_obo: OBO Database error: query timed out after 800ms"));
  EXPECT_THAT(lines, Contains("request_obo: Error details: QueryTimedOut(\"query timed out after 800ms\")"));
  EXPECT_THAT(sink.messages(kTarget, Level::Info),
              Contains("request_obo: Connection timeout detected. Check connection pool settings and database load."));
  // The server-side sleep must also have been cancelled, not just abandoned by the client.
  EXPECT_EQ(settled_sleeping_backends(admin, user), 0);
  // The timed-out connection was closed, not handed out again.
  admin.script("request_obo", user, "row", "next", api);
  EXPECT_EQ(request("x", {}).result.user_name, "next");
}

TEST_F(OboDecision, AStalledNetworkReturnsByTheDeadline) {
  test_support::TcpRelay relay(std::stoi(cluster().port));
  auto relayed_config = obo_config(cluster());
  relayed_config.obo.postgres_port = std::to_string(relay.port());
  OboProcessor relayed = started_processor(relayed_config, fast_settings());
  admin.script("request_obo", user, "row", "never", "never");
  // Stalled before the request, so the acquisition times out and no call reaches the function.
  relay.stall(true);
  for (const bool debug : {true, false}) {
    auto& sink = base_utils::log::capture();
    if (!debug) base_utils::log::set_max_level(Level::Info);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = request_obo(bytes("x"), {}, "", user, api, relayed, config, true);
    base_utils::log::set_max_level(Level::Trace);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(outcome.result, (OboResult{user, api, {}}));
    const auto errors = sink.messages(kTarget, Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // At debug the failure names the acquisition and logs pool status; at Info it is a single
    // database error line.
    if (debug) {
      EXPECT_THAT(errors[0], StartsWith("request_obo: Failed to acquire connection from pool after "));
      EXPECT_THAT(errors[0], ::testing::EndsWith(": pool timed out while waiting for an open connection"));
      EXPECT_THAT(sink.messages(kTarget),
                  Contains(StartsWith("request_obo: Pool status after failed acquisition: ")));
    } else {
      EXPECT_EQ(errors[0], "request_obo: OBO Database error: pool timed out while waiting for an open connection");
    }
  }
  EXPECT_THAT(admin.calls("request_obo", user), IsEmpty());
  relay.stall(false);
  release(relayed);
}

TEST_F(OboDecision, AReplyStalledInTheNetworkReturnsByTheQueryDeadline) {
  test_support::TcpRelay relay(std::stoi(cluster().port));
  auto relayed_config = obo_config(cluster());
  relayed_config.obo.postgres_port = std::to_string(relay.port());
  OboProcessor relayed = started_processor(relayed_config, fast_settings());
  // A 0.3 s sleep with the relay stalled 100 ms in: the query is running when the reply path
  // stops, so only the query deadline can end the call.
  admin.script("request_obo", user, "sleep", "late", "late", std::nullopt, 0.3);
  std::thread staller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    relay.stall(true);  // the query is on the server; its reply never comes back
  });
  auto& sink = base_utils::log::capture();
  const auto start = std::chrono::steady_clock::now();
  auto outcome = request_obo(bytes("x"), {}, "", user, api, relayed, config, true);
  const auto took = std::chrono::steady_clock::now() - start;
  staller.join();
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(outcome.result, (OboResult{user, api, {}}));
  EXPECT_THAT(sink.messages(kTarget, Level::Error),
              ElementsAre("request_obo: OBO Database error: query timed out after 800ms"));
  EXPECT_THAT(sink.messages(kTarget, Level::Info),
              Contains("request_obo: Connection timeout detected. Check connection pool settings and database load."));
  EXPECT_EQ(relayed.pool()->size(), 0u);  // the late connection was closed, not returned
  relay.stall(false);
  release(relayed);
}

// Read by the cancel probe, set by the caller_gives_up thread, and reset once the test is done.
std::atomic<bool> g_give_up{false};

TEST_F(OboDecision, ACancelledCallerStopsTheQueryAtItsNextWait) {
  PoolSettings patient = fast_settings();
  // A 20 s query deadline, so only the cancel at about 300 ms can end the 30 s sleep within 3 s.
  patient.query_timeout = std::chrono::seconds(20);
  OboProcessor slow = started_processor(obo_config(cluster()), patient);
  admin.script("request_obo", user, "sleep", "late", "late", std::nullopt, 30);
  set_cancel_probe([] { return g_give_up.load(); });
  std::thread caller_gives_up([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_give_up.store(true);
  });
  auto& sink = base_utils::log::capture();
  const auto start = std::chrono::steady_clock::now();
  auto outcome = request_obo(bytes("x"), {}, "", user, api, slow, config, true);
  const auto took = std::chrono::steady_clock::now() - start;
  caller_gives_up.join();
  // The probe is removed and the flag cleared before the expectations, so a failing check leaves
  // no probe installed.
  set_cancel_probe(nullptr);
  g_give_up.store(false);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(outcome.result, (OboResult{user, api, {}}));
  EXPECT_THAT(sink.messages(kTarget, Level::Error),
              ElementsAre("request_obo: OBO Database error: operation cancelled"));
  // Cancelling must also stop the backend's sleep on the server.
  EXPECT_EQ(settled_sleeping_backends(admin, user), 0);
  release(slow);
}

}  // namespace
}  // namespace dodidod::streaming_core::obo
