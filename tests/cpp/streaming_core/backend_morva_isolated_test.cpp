// MORVA lookups against the scripted graph query: the reply parser, the two
// caches with a pinned clock, the sweeps and concurrent lookups. Nmers are
// chosen per case so the process-wide caches never mix cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_test_support.hpp"
#include "base_utils/log_capture.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/morva.hpp"

namespace dodidod::streaming_core::backend {
namespace {

namespace log = base_utils::log;
using nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::fake_backend;
using testing::use_fake_backend;

// Wraps each nmer's id list as {"edge": ids} under "nmer_map" and puts the edge data under
// "edges", the shape parse_graph_query_response accepts; the map argument keeps the names in
// sorted order.
json graph_reply(std::map<std::string, json> nmer_map, json edges) {
  json map = json::object();
  for (auto& [name, ids] : nmer_map) map[name] = {{"edge", ids}};
  return {{"edges", edges}, {"nmer_map", map}};
}

// Queues exactly one 200 reply for the graph route, so a second query in the same case gets the
// fake back end's default reply instead.
void script_graph(const json& body) {
  fake_backend().script("/v1/graph/query", json::array({{{"status", 200}, {"body", body.dump()}}}));
}

// Collects, in request order, the "qlist" sent by every graph query the fake back end has recorded
// since its last reset; an empty result proves a lookup was served from the cache alone.
std::vector<json> qlists() {
  std::vector<json> out;
  for (const auto& request : fake_backend().requests())
    if (request["target"] == "/v1/graph/query") out.push_back(json::parse(request["body_text"].get<std::string>())["qlist"]);
  return out;
}

// Replies of another shape than the graph's fail, as an unreadable reply
// does: a filter asking then cannot decide. An empty "edges" is a real
// "nothing known"; entries without a usable edge list are left out.
TEST(ParseGraphReply, ReadsNmerMapAndEdgesAndFailsOnOtherShapes) {
  // error names the expected display text of the failure; nmers and edges give the expected
  // content on success.
  struct Case {
    json reply;
    const char* error;  // null: success
    std::map<std::uint64_t, std::vector<std::string>> nmers;
    std::vector<std::string> edges;
  };
  const json e = {{"e1", {{"auth.allow", "{all}"}}}};
  // With an empty "edges" object the reply succeeds even though nmer_map lists "x", which is not a
  // number; once "edges" has entries, a missing or non-object nmer_map fails.
  const Case cases[] = {
      {json::array({1}), "Invalid response format: not a JSON object", {}, {}},
      {json(nullptr), "Invalid response format: not a JSON object", {}, {}},
      {json("edges"), "Invalid response format: not a JSON object", {}, {}},
      {json(7), "Invalid response format: not a JSON object", {}, {}},
      {json::object(), "Missing edges in response", {}, {}},
      {{{"other", 1}}, "Missing edges in response", {}, {}},
      {{{"edges", json::array()}}, "Invalid edges format in response", {}, {}},
      {{{"edges", json::object()}}, nullptr, {}, {}},
      {{{"edges", json::object()}, {"nmer_map", {{"x", {{"edge", {"e1"}}}}}}}, nullptr, {}, {}},
      {{{"edges", e}}, "Missing nmer_map in response", {}, {}},
      {{{"edges", e}, {"nmer_map", json::array()}}, "Invalid nmer_map format in response", {}, {}},
      {{{"edges", e}, {"nmer_map", nullptr}}, "Invalid nmer_map format in response", {}, {}},
      {graph_reply({{"+5", {"e1"}}, {"18446744073709551615", {"e1"}}}, e), nullptr,
       {{5, {"e1"}}, {18446744073709551615ULL, {"e1"}}}, {"e1"}},
      {graph_reply({{"-5", {"e1"}}}, e), "Invalid nmer name in nmer_map", {}, {}},
      {graph_reply({{" 5", {"e1"}}}, e), "Invalid nmer name in nmer_map", {}, {}},
      {graph_reply({{"5x", {"e1"}}}, e), "Invalid nmer name in nmer_map", {}, {}},
      {graph_reply({{"", {"e1"}}}, e), "Invalid nmer name in nmer_map", {}, {}},
      {graph_reply({{"18446744073709551616", {"e1"}}}, e), "Invalid nmer name in nmer_map", {}, {}},
      {graph_reply({{"5", {"e1"}}, {"nmer", json::array()}}, e), "Invalid nmer name in nmer_map", {}, {}},
      {graph_reply({{"7", {"a"}}, {"07", {"b"}}, {"+7", {"c"}}}, e), nullptr, {{7, {"a"}}}, {"e1"}},
      {graph_reply({{"1", {1, 2}}, {"2", json::array()}, {"3", {"x", 3, "y"}}}, e), nullptr, {{3, {"x", "y"}}},
       {"e1"}},
      {{{"edges", e}, {"nmer_map", {{"4", {{"edge", "e1"}}}, {"5", 1}, {"6", json::object()}}}}, nullptr, {}, {"e1"}},
  };
  // Each case parses one reply; on failure only the error text is compared, on success the nmer
  // map and the edge ids.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    auto parsed = parse_graph_query_response(c.reply);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed);
    // Copying into std::map sorts by nmer, so the comparison does not depend on the order the
    // parsed container iterates in.
    std::map<std::uint64_t, std::vector<std::string>> nmers(parsed->first.begin(), parsed->first.end());
    EXPECT_EQ(nmers, c.nmers);
    std::vector<std::string> edges;
    // Only the edge ids are compared; each success case has at most one edge, so iteration order
    // cannot matter.
    for (const auto& [id, data] : parsed->second) edges.push_back(id);
    EXPECT_EQ(edges, c.edges);
  }
  auto& sink = log::capture();
  // A rejected name is also logged with the text that failed to parse as an unsigned 64-bit
  // number.
  ASSERT_FALSE(parse_graph_query_response(graph_reply({{"-5", {"e1"}}}, e)));
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Failed to parse nmer as u64: -5"));
  // The available keys are listed sorted, "a" before "b", as nlohmann::json orders object keys.
  ASSERT_FALSE(parse_graph_query_response(json{{"b", 1}, {"a", 2}}));
  EXPECT_TRUE(sink.contains(kApiLogTarget, R"(No 'edges' key in API response. Available keys: ["a", "b"])"));
}

TEST(MorvaLookup, AnswersFromOneQueryThenFromTheCache) {
  use_fake_backend(fake_backend().url());
  auto& sink = log::capture();
  // The lookup counter is process-wide, so every count in this case is measured against this
  // starting value.
  const auto count = lookup_call_count();

  // An empty list succeeds with empty maps, sends nothing and leaves the counter unchanged.
  auto empty = morva_lookup({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nmer_to_edges.empty());
  EXPECT_TRUE(sink.contains(kApiLogTarget, "No nmers to query"));
  EXPECT_EQ(lookup_call_count(), count);

  // 103 is not mentioned; 104 is mentioned without being asked; e9 is listed
  // by no nmer.
  script_graph(graph_reply({{"101", {"e1", "e2"}}, {"102", {"e2"}}, {"104", {"e4"}}},
                           {{"e1", {{"auth.allow", "{alice}"}}}, {"e2", {{"auth.allow", "{all}"}}},
                            {"e4", json::object()}, {"e9", {{"x", 1}}}}));
  // The duplicate 102 and the unknown 103 are sent exactly as given, without removing duplicates.
  const std::vector<std::uint64_t> first = {101, 102, 102, 103};
  auto result = morva_lookup(first);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(qlists(), std::vector<json>{json::array({101, 102, 102, 103})});
  // Three nmers come back, 101, 102 and 104: the unasked 104 is kept because the reply mentioned
  // it, and 103 is left out.
  EXPECT_EQ(result->nmer_to_edges.size(), 3u);
  EXPECT_EQ(result->nmer_to_edges.at(101), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_FALSE(result->nmer_to_edges.contains(103));
  // All four edges of the reply are returned, e9 included, although no nmer lists it.
  EXPECT_EQ(result->edge_to_auth.size(), 4u);
  EXPECT_EQ(result->edge_to_auth.at("e1")["auth.allow"], "{alice}");
  EXPECT_EQ(lookup_call_count(), count + 1);

  // Fresh entries need no request; the unmentioned nmer is asked again.
  fake_backend().reset();
  sink.clear();
  auto cached = morva_lookup(std::vector<std::uint64_t>{101, 104});
  ASSERT_TRUE(cached);
  EXPECT_TRUE(qlists().empty());
  EXPECT_EQ(cached->nmer_to_edges.at(104), std::vector<std::string>{"e4"});
  // Only the edges of the asked nmers are returned; e9, which was part of the first reply, does
  // not appear.
  EXPECT_EQ(cached->edge_to_auth.size(), 3u);  // e1, e2, e4
  EXPECT_TRUE(sink.contains(kApiLogTarget, R"(Using cached edges for nmer 101: ["e1", "e2"])"));
  for (const auto& line : sink.messages(kApiLogTarget)) EXPECT_FALSE(line.starts_with("Querying Tazel API"));
  // 101 comes from the cache while 103, which the first reply never mentioned, is asked alone.
  ASSERT_TRUE(morva_lookup(std::vector<std::uint64_t>{101, 103}));
  EXPECT_EQ(qlists(), std::vector<json>{json::array({103})});

  // A failed query changes nothing and does not count.
  fake_backend().script("/v1/graph/query", json::array({{{"status", 500}, {"body", "down"}}}));
  const auto before = lookup_call_count();
  const auto sizes = cache_sizes();
  // 105 was never cached, so this lookup must query and meets the scripted 500.
  auto failed = morva_lookup(std::vector<std::uint64_t>{105});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Server returned error 500: down");
  EXPECT_EQ(lookup_call_count(), before);
  EXPECT_EQ(cache_sizes(), sizes);
}

TEST(MorvaLookup, EntriesStayFreshForExactly180Seconds) {
  use_fake_backend(fake_backend().url());
  // The pinned clock starts far from the times other cases use, so entries made here cannot be
  // fresh or expired by accident elsewhere.
  const nanoseconds t0 = seconds(1'000'000);
  set_cache_clock_for_test(t0);
  script_graph(graph_reply({{"201", {"e201"}}}, {{"e201", {{"v", 1}}}}));
  ASSERT_TRUE(morva_lookup(std::vector<std::uint64_t>{201}));

  fake_backend().reset();
  // An entry exactly 180 s old still counts as fresh: no request is sent and the cached edge data
  // is returned.
  set_cache_clock_for_test(t0 + seconds(180));
  auto fresh = morva_lookup(std::vector<std::uint64_t>{201});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(qlists().empty());
  EXPECT_EQ(fresh->edge_to_auth.at("e201")["v"], 1);

  auto& sink = log::capture();
  // One nanosecond past 180 s the entry has expired; the nmer is asked again and the expiry is
  // logged.
  set_cache_clock_for_test(t0 + seconds(180) + nanoseconds(1));
  auto expired = morva_lookup(std::vector<std::uint64_t>{201});
  ASSERT_TRUE(expired);
  EXPECT_EQ(qlists(), std::vector<json>{json::array({201})});
  EXPECT_TRUE(sink.contains(kApiLogTarget, "Cache entry expired for nmer 201"));
  EXPECT_TRUE(expired->nmer_to_edges.empty());  // the default reply mentions nothing
  // Unpinning restores the normal clock for the cases that follow.
  set_cache_clock_for_test(std::nullopt);
}

TEST(MorvaLookup, ACachedNmerWhoseEdgeDataExpiredHasNoAuthorisation) {
  use_fake_backend(fake_backend().url());
  const nanoseconds t0 = seconds(2'000'000);
  set_cache_clock_for_test(t0);
  script_graph(graph_reply({{"301", {"e301"}}}, {{"e301", json::object()}}));
  // At t0 the cache holds 301 with edge e301 and e301's data, both stamped t0.
  ASSERT_TRUE(morva_lookup(std::vector<std::uint64_t>{301}));
  // 100 s later another query mentions 301 again, without its edge's data.
  set_cache_clock_for_test(t0 + seconds(100));
  // This reply lists 301 again, which restamps its nmer entry at t0+100, but it carries no data
  // for e301, so that data keeps its t0 stamp.
  script_graph(graph_reply({{"301", {"e301"}}, {"302", {"e302"}}}, {{"e302", json::object()}}));
  ASSERT_TRUE(morva_lookup(std::vector<std::uint64_t>{302}));

  fake_backend().reset();
  // At t0+200 the nmer entry is 100 s old and fresh, while e301's data is 200 s old and expired:
  // the nmer comes back with its edge but without authorisation.
  set_cache_clock_for_test(t0 + seconds(200));
  auto result = morva_lookup(std::vector<std::uint64_t>{301});
  ASSERT_TRUE(result);
  EXPECT_TRUE(qlists().empty());
  EXPECT_EQ(result->nmer_to_edges.at(301), std::vector<std::string>{"e301"});
  EXPECT_FALSE(result->edge_to_auth.contains("e301"));
  set_cache_clock_for_test(std::nullopt);
}

TEST(MorvaLookup, EveryHundredthLookupSweepsBothCaches) {
  use_fake_backend(fake_backend().url());
  const nanoseconds t0 = seconds(3'000'000);
  set_cache_clock_for_test(t0);
  sweep_nmer_edge_cache();  // what earlier cases left has expired by now
  sweep_edge_auth_cache();
  script_graph(graph_reply({{"401", {"e401"}}, {"402", {"e402"}}}, {{"e401", json::object()}, {"e402", json::object()}}));
  ASSERT_TRUE(morva_lookup(std::vector<std::uint64_t>{401, 402}));

  auto& sink = log::capture();
  // At the same pinned time the 401 and 402 entries are fresh, so neither sweep removes anything
  // or logs at Info.
  sweep_nmer_edge_cache();  // nothing expired: nothing logged
  sweep_edge_auth_cache();
  EXPECT_TRUE(sink.messages(kApiLogTarget, log::Level::Info).empty());

  // Everything cached so far expires; one fresh entry is added, and lookups
  // of it run up to the next multiple of 100.
  set_cache_clock_for_test(t0 + seconds(181));
  // Taken before 499 is added, so sizes.first and sizes.second equal the expired counts the sweeps
  // report.
  const auto sizes = cache_sizes();
  script_graph(graph_reply({{"499", {"e499"}}}, {{"e499", json::object()}}));
  while (lookup_call_count() % 100 != 99) ASSERT_TRUE(morva_lookup(std::vector<std::uint64_t>{499}));
  // None of the calls before the hundredth swept anything.
  EXPECT_TRUE(sink.messages(kApiLogTarget, log::Level::Info).empty());
  // This call brings the counter to a multiple of 100 and sweeps both caches, leaving only 499 and
  // e499.
  ASSERT_TRUE(morva_lookup(std::vector<std::uint64_t>{499}));
  EXPECT_EQ(sink.messages(kApiLogTarget, log::Level::Info),
            (std::vector<std::string>{
                fmt::format("Cleared {} expired entries from nmer edge cache (1 entries remaining)", sizes.first),
                fmt::format("Cleared {} expired entries from edge auth cache (1 entries remaining)", sizes.second)}));
  auto survivor = morva_lookup(std::vector<std::uint64_t>{499});
  ASSERT_TRUE(survivor);
  EXPECT_EQ(survivor->nmer_to_edges.at(499), std::vector<std::string>{"e499"});
  EXPECT_TRUE(survivor->edge_to_auth.contains("e499"));
  // Each cache is left with exactly one entry: 499 in the nmer cache and e499 in the edge cache.
  EXPECT_EQ(cache_sizes(), (std::pair<std::size_t, std::size_t>{1, 1}));
  set_cache_clock_for_test(std::nullopt);
}

TEST(MorvaLookup, KeepsManyNmersThroughGrowthAndReplacement) {
  use_fake_backend(fake_backend().url());
  json graph = json::object();
  std::vector<std::uint64_t> nmers;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    const std::uint64_t nmer = (i * 0x9E3779B97F4A7C15ULL) | 1;  // spread over the whole range
    nmers.push_back(nmer);
    // Each nmer gets a single edge named after its index modulo 7, so any entry can be checked
    // against its position in nmers.
    graph[std::to_string(nmer)] = json::array({fmt::format("g{}", i % 7)});
  }
  // With "repeat" set, every graph query is answered from this one graph for whatever nmers it
  // asks.
  fake_backend().script("/v1/graph/query", json::array({{{"graph", graph}, {"repeat", true}}}));
  ASSERT_TRUE(morva_lookup(std::span(nmers).first(2500)));
  // The first 2500 nmers are cached by the call before, so the second recorded qlist holds only
  // the other 2500.
  auto all = morva_lookup(nmers);  // half from the cache, half asked
  ASSERT_TRUE(all);
  ASSERT_EQ(all->nmer_to_edges.size(), nmers.size());
  // Every 97th entry is sampled rather than all 5000.
  for (std::size_t i = 0; i < nmers.size(); i += 97)
    EXPECT_EQ(all->nmer_to_edges.at(nmers[i]), std::vector<std::string>{fmt::format("g{}", i % 7)});
  auto qs = qlists();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[1].size(), 2500u);
  fake_backend().reset();
  // After reset all 5000 nmers are answered from the cache with no request at all.
  ASSERT_TRUE(morva_lookup(nmers));
  EXPECT_TRUE(qlists().empty());
}

TEST(MorvaLookup, ConcurrentLookupsGetTheSerialResults) {
  use_fake_backend(fake_backend().url());
  // The server answers every query for the nmers it was asked, from one graph.
  json graph = json::object();
  json edges = json::object();
  for (std::uint64_t n = 1000; n < 1400; ++n) {
    if (n % 3 == 0) continue;  // a third of the nmers have no edges
    std::string edge = fmt::format("e{}", n % 37);
    graph[std::to_string(n)] = json::array({edge});
    // 37 distinct edges are shared by many nmers, each with its own authorisation text.
    edges[edge] = {{"auth.allow", fmt::format("{{user{}}}", n % 37)}};
  }
  fake_backend().script("/v1/graph/query",
                        json::array({{{"graph", graph}, {"graph_edges", edges}, {"repeat", true}}}));

  // Builds the answer a serial lookup would give: the graph's edges for each asked nmer that has
  // any, with the multiples of 3 left out.
  auto expected_for = [&](const std::vector<std::uint64_t>& nmers) {
    std::map<std::uint64_t, std::vector<std::string>> out;
    for (auto n : nmers)
      if (graph.contains(std::to_string(n))) out[n] = graph[std::to_string(n)].get<std::vector<std::string>>();
    return out;
  };
  constexpr int kThreads = 32;
  std::vector<std::vector<std::uint64_t>> inputs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Thread t asks for 80 consecutive nmers from 1000+10t, sharing 70 with its neighbour; thread
    // 31 ends at 1389, inside the graph's range.
    const std::uint64_t first = 1000 + static_cast<std::uint64_t>(t) * 10;
    for (std::uint64_t n = first; n < first + 80; ++n) inputs[t].push_back(n);  // overlapping
  }

  // Every slot starts as an error, so a thread that never wrote its result fails the assertion
  // below.
  std::vector<std::expected<MorvaLookupResult, ApiError>> results(kThreads, std::unexpected(ApiError::other("")));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { results[t] = morva_lookup(inputs[t]); });
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(results[t]) << results[t].error().display();
    std::map<std::uint64_t, std::vector<std::string>> got(results[t]->nmer_to_edges.begin(),
                                                          results[t]->nmer_to_edges.end());
    EXPECT_EQ(got, expected_for(inputs[t]));
    // Each returned edge carries the authorisation text the server sent for it.
    for (const auto& [nmer, ids] : got)
      for (const auto& id : ids) EXPECT_EQ(results[t]->edge_to_auth.at(id), edges[id]);
    // edge_to_auth must hold exactly the distinct edges of the returned nmers and nothing more.
    EXPECT_EQ(results[t]->edge_to_auth.size(),
              std::set<std::string>([&] {
                std::set<std::string> ids;
                for (const auto& [nmer, list] : got) ids.insert(list.begin(), list.end());
                return ids;
              }()).size());
  }
}

}  // namespace
}  // namespace dodidod::streaming_core::backend
