// The pipeline's OBO stage against the harness's cluster and a lookup double
// that denies or allows every nmer: what comes back redacted, whatever the
// block sizes, the strategy or the shape of the input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <random>
#include <set>
#include <regex>

#include "base_utils/task.hpp"
#include "obo_test_support.hpp"
#include "pg_test_cluster.hpp"
#include "pipeline_test_support.hpp"
#include "streaming_core/config/redaction_strategy.hpp"

namespace {

using namespace pipeline_test;  // NOLINT
namespace obo = dodidod::streaming_core::obo;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Every asked nmer belongs to an edge without auth rules (denied), or the
// graph knows none of them (allowed).
// With `deny_counts`, call i denies only the first deny_counts[i] nmers asked.
class VerdictLookup final : public obo::EdgeLookup {
 public:
  std::atomic<bool> deny{true};
  // Set: only these nmers are denied.
  std::optional<std::set<std::uint64_t>> deny_only;
  std::vector<std::size_t> deny_counts;
  std::vector<std::vector<std::uint64_t>> denied;
  // Set: every lookup fails with it.
  std::optional<dodidod::streaming_core::backend::ApiError> failure;

  bool is_api_configured() const override { return true; }
  std::expected<obo::EdgeLookupResult, dodidod::streaming_core::backend::ApiError> lookup(
      std::span<const std::uint64_t> nmers) override {
    if (failure) return std::unexpected(*failure);
    obo::EdgeLookupResult result;
    std::size_t count = deny ? nmers.size() : 0;
    if (!deny_counts.empty()) count = denied.size() < deny_counts.size() ? deny_counts[denied.size()] : 0;
    denied.emplace_back(nmers.begin(), nmers.begin() + static_cast<std::ptrdiff_t>(std::min(count, nmers.size())));
    if (deny_only) std::erase_if(denied.back(), [&](std::uint64_t nmer) { return !deny_only->contains(nmer); });
    for (const std::uint64_t nmer : denied.back()) result.nmer_to_edges[nmer] = {"edge-" + std::to_string(nmer)};
    return result;
  }
};

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned roll = rng() % 8;
    out += (roll == 0 && !out.empty() && out.back() != ' ') ? ' ' : kLetters[rng() % kLetters.size()];
  }
  return out;
}

// Where the last chunk before the tail ends, as the chunker cuts `text`.
std::size_t last_cut(const std::string& text) {
  AeChunker chunker(std::nullopt, std::nullopt);
  FingerprintMap map;
  std::vector<std::uint64_t> order;
  chunker.process_into(bytes_of(text), map, nullptr, &order);
  std::size_t end = 0;
  for (const std::uint64_t nmer : order) end += map.at(nmer).size();
  return end;
}

bool has_final_chunk(const std::string& text) {
  AeChunker chunker(std::nullopt, std::nullopt);
  (void)chunker.process(text);
  return std::move(chunker).finalize().has_value();
}

// A port on 127.0.0.1 that was bound and let go: connecting is refused.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The text with every redaction marker taken out.
std::string outside_markers(const std::string& text) {
  static const std::regex kMarker(" ?!-REDACTED [0-9]+B DODIDOD\\.IO-! ?");
  return std::regex_replace(text, kMarker, "");
}

struct PipelineObo : PipelineFixture {
  std::shared_ptr<VerdictLookup> lookup = std::make_shared<VerdictLookup>();
  std::string user = dodidod::test_support::unique_name("user");
  std::string api = dodidod::test_support::unique_name("api");

  void SetUp() override {
    PipelineFixture::SetUp();
    obo::set_edge_lookup(lookup);
  }

  config::ProcessorConfig obo_config(std::string_view strategy = "by_nmers") const {
    config::ProcessorConfig c = config();
    const config::ProcessorConfig pg = obo::obo_test::obo_config(obo::obo_test::cluster());
    c.obo = pg.obo;
    c.ruva.enabled = false;
    c.cqf.enable_morva = false;
    if (!c.global) c.global.emplace();
    auto parsed = config::parse_redaction_strategy(strategy);
    EXPECT_TRUE(parsed.has_value()) << strategy;
    if (parsed) c.global->redaction_strategy = std::move(*parsed);
    return c;
  }

  PipelineOutput run(config::ProcessorConfig c, std::vector<Bytes> blocks, std::string mime,
                     std::string direction = "request") {
    PipelineRequest r = request_with(std::move(c), std::move(blocks), std::move(mime));
    r.direction = std::move(direction);
    r.api_user = user;
    r.api_id = api;
    return run_ok(std::move(r));
  }
};

std::string content_of(const PipelineOutput& out) { return text_of(*out.redacted_content); }

struct Shape {
  std::string name;
  std::size_t block_size;  // 0: the whole input as one block
};

const Shape kShapes[] = {{"whole", 0}, {"1", 1}, {"7", 7}, {"100", 100}, {"8192", 8192}};
const char* const kStrategies[] = {"by_nmers", "by_values", "by_keys[(secret)]"};

std::vector<Bytes> blocks_of(const std::string& text, std::size_t size) {
  if (size == 0) return {bytes_of(text)};
  return split(bytes_of(text), size);
}

TEST_F(PipelineObo, EveryDeniedChunkIsRedactedWhateverTheBlocksOfText) {
  const std::string base = random_text(20000, 7);
  std::string with_final, without_final;
  for (std::size_t n = 10000; n < base.size() && (with_final.empty() || without_final.empty()); ++n)
    (has_final_chunk(base.substr(0, n)) ? with_final : without_final) = base.substr(0, n);
  ASSERT_FALSE(with_final.empty() || without_final.empty());
  const std::string inputs[] = {without_final, with_final};

  for (const std::string& input : inputs) {
    config::ProcessorConfig off = obo_config();
    off.obo.enable_obo = false;
    const PipelineOutput clear = run(off, {bytes_of(input)}, "text/plain");
    ASSERT_EQ(content_of(clear), input);
    for (const char* strategy : kStrategies) {
      for (const Shape& shape : kShapes) {
        SCOPED_TRACE(std::string(strategy) + " blocks " + shape.name + " final " +
                     (has_final_chunk(input) ? "yes" : "no"));
        lookup->deny = true;
        const PipelineOutput out = run(obo_config(strategy), blocks_of(input, shape.block_size), "text/plain");
        const std::string content = content_of(out);
        for (const auto& [nmer, chunk] : clear.fingerprints)
          ASSERT_EQ(content.find(chunk.as_chars()), std::string::npos) << "chunk " << nmer << " in clear";
        EXPECT_LE(outside_markers(content).size(), 64u);
        EXPECT_FALSE(out.obo.redact_nmers.empty());
      }
    }
  }
}

// Neither a database that cannot be reached (the run's processor never
// starts) while the graph denies every nmer, nor a graph that cannot be asked
// while the database answers, lets a chunk through in clear.
TEST_F(PipelineObo, NoFailureLetsAChunkThroughInClear) {
  const std::string text = random_text(6000, 29);
  const std::string json = "{\"a\":\"" + random_text(400, 30) + "\",\"b\":[\"" + random_text(300, 31) +
                           "\"],\"n\":12}";
  config::ProcessorConfig off = obo_config();
  off.obo.enable_obo = false;
  auto unreachable = [&](std::string_view strategy) {
    config::ProcessorConfig c = obo_config(strategy);
    c.obo.postgres_port = std::to_string(closed_port());
    return c;
  };
  struct Case {
    std::string name;
    bool database_down;
  };
  for (const Case& c : {Case{"database down, graph denies", true}, Case{"graph fails", false}}) {
    lookup->deny = c.database_down;
    if (c.database_down) {
      lookup->failure.reset();
    } else {
      lookup->failure = dodidod::streaming_core::backend::ApiError::server_error(500, "graph down");
    }
    for (const char* strategy : kStrategies) {
      for (const auto& [input, mime] : {std::pair{text, "text/plain"}, std::pair{json, "application/json"}}) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{100}}) {
          SCOPED_TRACE(c.name + " " + strategy + " " + mime + " blocks " + std::to_string(size));
          const PipelineOutput clear = run(off, blocks_of(input, size), mime);
          ASSERT_GT(clear.fingerprints.size(), 3u);
          const PipelineOutput out =
              run(c.database_down ? unreachable(strategy) : obo_config(strategy), blocks_of(input, size), mime);
          const std::string content = content_of(out);
          for (const auto& [nmer, chunk] : clear.fingerprints)
            ASSERT_EQ(content.find(chunk.as_chars()), std::string::npos) << "chunk " << nmer << " in clear";
          EXPECT_FALSE(out.obo.redact_nmers.empty());
        }
      }
    }
  }
}

TEST_F(PipelineObo, EveryAllowedChunkLeavesTheRunAsSpecified) {
  const std::string input = random_text(9000, 11);
  config::ProcessorConfig off = obo_config();
  off.obo.enable_obo = false;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const PipelineOutput clear = run(off, blocks_of(input, shape.block_size), "text/plain");
    lookup->deny = false;
    const PipelineOutput out = run(obo_config(), blocks_of(input, shape.block_size), "text/plain");
    EXPECT_EQ(content_of(out), content_of(clear));
    ASSERT_EQ(out.input_blocks.size(), clear.input_blocks.size());
    for (std::size_t i = 0; i < out.input_blocks.size(); ++i) EXPECT_EQ(*out.input_blocks[i], *clear.input_blocks[i]);
    // Nothing overridden: the run's OBO user and API are those it was given.
    EXPECT_EQ(out.obo, (obo::OboResult{"", "", {}}));
  }
}

TEST_F(PipelineObo, AChunkAcrossBlocksIsSealedWithOneMarkerWhereItBegan) {
  const std::string input = random_text(3000, 3);
  config::ProcessorConfig off = obo_config();
  off.obo.enable_obo = false;
  const std::size_t processed = content_of(run(off, split(bytes_of(input), 100), "text/plain")).size();
  lookup->deny = true;
  const PipelineOutput out = run(obo_config(), split(bytes_of(input), 100), "text/plain");
  // Each chunk leaves one marker of its own length; the blocks it crossed
  // lose their parts of it.
  const std::string content = content_of(out);
  std::size_t marked = 0;
  static const std::regex kMarker("!-REDACTED ([0-9]+)B DODIDOD\\.IO-!");
  for (auto it = std::sregex_iterator(content.begin(), content.end(), kMarker); it != std::sregex_iterator(); ++it)
    marked += std::stoul((*it)[1]);
  EXPECT_EQ(marked + outside_markers(content).size(), processed);
}

TEST_F(PipelineObo, JsonTextsUnderSeveralPathsAreAllRedacted) {
  const std::string secret = random_text(300, 5);
  const std::string other = random_text(200, 6);
  struct Case {
    std::string name;
    std::string json;
    std::string strategy;
    std::string expected;  // empty: only that the secret is gone
  };
  const std::string values_marker = "\"!-REDACTED " + std::to_string(secret.size()) + "B DODIDOD.IO-!\"";
  const std::vector<Case> cases = {
      {"two paths", "{\"a\":\"" + secret + "\",\"b\":{\"c\":\"" + secret + "\"}}", "by_values",
       "{\"a\":" + values_marker + ",\"b\":{\"c\":" + values_marker + "}}"},
      {"by_values marker", "{\"a\":\"" + secret + "\"}", "by_values", "{\"a\":" + values_marker + "}"},
      {"two paths, text changed by normalisation",
       "{\"a\":\"" + secret + "\\u00C9\\\\n\",\"b\":[\"" + secret + "\\u00C9\\\\n\"]}", "by_nmers", ""},
      {"key with a dot", "{\"a.b\":\"" + secret + "\",\"x\":\"" + other + "\"}", "by_nmers", ""},
      {"digit key", "{\"0\":\"" + secret + "\"}", "by_nmers", ""},
      {"nested JSON string", "{\"a\":\"{\\\"k\\\":\\\"" + secret + "\\\"}\"}", "by_nmers", ""},
  };
  lookup->deny = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t size : {std::size_t{0}, std::size_t{7}}) {
      const PipelineOutput out = run(obo_config(c.strategy), blocks_of(c.json, size), "application/json");
      const std::string content = content_of(out);
      if (!c.expected.empty()) {
        EXPECT_EQ(content, c.expected);
      }
      EXPECT_EQ(content.find(secret.substr(0, 80)), std::string::npos) << content;
      EXPECT_EQ(content.find(secret.substr(secret.size() - 80)), std::string::npos) << content;
    }
  }
}

// Words with characters of two to four bytes, as a body of CJK or accented
// text is: 8 KiB blocks, as a file is read in, often end inside one.
std::string words_with_characters(std::size_t size, unsigned seed) {
  static const char* const kPieces[] = {"\xE6\x9D\xB1", "\xE4\xBA\xAC", "\xD0\xB6", "\xD0\xBA",
                                        "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "ab", "q", "x"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) out += kPieces[rng() % std::size(kPieces)];
    out += ' ';
  }
  return out;
}

std::map<std::uint64_t, Bytes> sorted_map(const FingerprintMap& map) {
  std::map<std::uint64_t, Bytes> out;
  for (const auto& [nmer, bytes] : map) out[nmer] = bytes.to_bytes();
  return out;
}

// A text body's blocks ending inside characters are judged as blocks cut at
// those characters' starts: the same chunks go to the same calls, and the
// same ones come back redacted.
TEST_F(PipelineObo, TextBlocksEndingInsideCharactersAreJudgedAsCutBeforeThem) {
  const std::string text = words_with_characters(40000, 41);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 8192; at < text.size(); at += 8192) cuts.push_back(at);
  const std::vector<std::size_t> moved = at_character_starts(text, cuts);
  ASSERT_NE(cuts, moved);
  config::ProcessorConfig off = obo_config();
  off.obo.enable_obo = false;
  const PipelineOutput clear = run(off, blocks_at(text, moved), "text/plain");
  std::set<std::uint64_t> denied;
  for (const auto& [nmer, chunk] : clear.fingerprints)
    if (nmer % 3 == 0) denied.insert(nmer);
  ASSERT_GT(denied.size(), 3u);
  lookup->deny = true;
  lookup->deny_only = denied;
  for (const char* strategy : kStrategies) {
    SCOPED_TRACE(strategy);
    const PipelineOutput expected = run(obo_config(strategy), blocks_at(text, moved), "text/plain");
    const PipelineOutput out = run(obo_config(strategy), blocks_at(text, cuts), "text/plain");
    EXPECT_NE(content_of(expected), text);
    EXPECT_TRUE(content_of(out) == content_of(expected));
    ASSERT_EQ(out.input_blocks.size(), expected.input_blocks.size());
    for (std::size_t i = 0; i < out.input_blocks.size(); ++i)
      EXPECT_TRUE(*out.input_blocks[i] == *expected.input_blocks[i]) << "block " << i << ": "
          << out.input_blocks[i]->size() << " bytes, expected " << expected.input_blocks[i]->size();
    EXPECT_EQ(std::set<std::uint64_t>(out.obo.redact_nmers.begin(), out.obo.redact_nmers.end()),
              std::set<std::uint64_t>(expected.obo.redact_nmers.begin(), expected.obo.redact_nmers.end()));
  }
}

// The chunks of `text` in order, each with where it begins.
std::vector<std::pair<std::size_t, std::uint64_t>> chunks_in_order(const std::string& text) {
  AeChunker chunker(std::nullopt, std::nullopt);
  FingerprintMap map;
  std::vector<std::uint64_t> order;
  chunker.process_into(bytes_of(text), map, nullptr, &order);
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  std::size_t at = 0;
  for (const std::uint64_t nmer : order) {
    out.emplace_back(at, nmer);
    at += map.at(nmer).size();
  }
  if (auto tail = std::move(chunker).finalize())
    for (const auto& [nmer, bytes] : *tail) out.emplace_back(at, nmer);
  return out;
}

// A denied passage of a text body stays redacted however the body is cut,
// above all beside the blanks, escapes and line breaks around and inside it:
// the body is read as it is whole, so its chunks, and the verdicts on them,
// are the whole body's. The passage is written in capitals and digits, the
// rest in small letters: nothing of it may show outside the markers.
TEST_F(PipelineObo, ADeniedTextStaysRedactedWhereverItsBlocksAreCut) {
  std::mt19937 rng(64);
  const auto words = [&](std::size_t count, bool capitals) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t n = 2 + rng() % 7; n > 0; --n)
        out += capitals ? static_cast<char>(rng() % 3 == 0 ? '0' + rng() % 10 : 'A' + rng() % 26)
                        : static_cast<char>('a' + rng() % 26);
      static const char* const kGaps[] = {" ", " ", " ", "  ", "\t", " \r\n", " \\n ", "\n\n", "\\t"};
      out += kGaps[rng() % std::size(kGaps)];
    }
    return out;
  };
  const std::string before = words(120, false) + " \t ";
  const std::string passage = words(40, true);
  const std::string text = before + passage + "  \r\n " + words(120, false);
  // The denied chunks: those of the body's normal form that hold any of the
  // passage.
  config::ProcessorConfig off = obo_config();
  off.obo.enable_obo = false;
  const PipelineOutput clear = run(off, {bytes_of(text)}, "text/plain");
  const std::string normal = content_of(clear);
  const std::size_t first = normal.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  const std::size_t last = normal.find_last_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  std::set<std::uint64_t> denied;
  const auto chunks = chunks_in_order(normal);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t end = i + 1 < chunks.size() ? chunks[i + 1].first : normal.size();
    if (chunks[i].first <= last && end > first) denied.insert(chunks[i].second);
  }
  ASSERT_GT(denied.size(), 2u);
  lookup->deny = true;
  lookup->deny_only = denied;
  const auto shows = [](const std::string& content) {
    const std::string outside = outside_markers(content);
    return outside.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos;
  };
  // Every place from before the passage to after it, and blocks of 8 bytes.
  std::vector<std::vector<std::size_t>> deliveries;
  for (std::size_t at = before.size() - 40; at < before.size() + passage.size() + 40; ++at) deliveries.push_back({at});
  deliveries.emplace_back();
  for (std::size_t at = 8; at < text.size(); at += 8) deliveries.back().push_back(at);
  for (const char* strategy : kStrategies) {
    const PipelineOutput whole = run(obo_config(strategy), {bytes_of(text)}, "text/plain");
    ASSERT_FALSE(shows(content_of(whole))) << strategy;
    for (const std::vector<std::size_t>& cuts : deliveries) {
      SCOPED_TRACE(::testing::Message() << strategy << ", " << cuts.size() << " cuts, first at " << cuts[0]);
      const PipelineOutput out = run(obo_config(strategy), blocks_at(text, cuts), "text/plain");
      ASSERT_TRUE(sorted_map(out.fingerprints) == sorted_map(clear.fingerprints));
      ASSERT_FALSE(out.obo.redact_nmers.empty());
      for (const std::uint64_t nmer : out.obo.redact_nmers) ASSERT_TRUE(denied.contains(nmer)) << nmer;
      ASSERT_FALSE(shows(content_of(out))) << content_of(out);
    }
  }
}

// A JSON value is judged by its own text wherever a block's end cuts one of
// its characters: each cut gives the content of the body given whole, here
// with a second copy of the value before it and only the second cut.
TEST_F(PipelineObo, JsonValuesCutInsideCharactersAreJudgedAsWritten) {
  const std::string secret = words_with_characters(300, 43);
  const std::string json = "{\"a\":\"" + secret + "\",\"b\":[1,\"" + words_with_characters(90, 44) + "\",\"" +
                           secret + "\"],\"c\":\"" + words_with_characters(200, 45) + "\"}";
  config::ProcessorConfig off = obo_config();
  off.obo.enable_obo = false;
  const PipelineOutput clear = run(off, {bytes_of(json)}, "application/json");
  std::set<std::uint64_t> denied;
  for (const auto& [nmer, path] : clear.json_value_paths)
    if (path == "a") denied.insert(nmer);
  ASSERT_FALSE(denied.empty());
  lookup->deny = true;
  lookup->deny_only = denied;
  const std::size_t second = json.rfind(secret);
  for (const char* strategy : kStrategies) {
    SCOPED_TRACE(strategy);
    const PipelineOutput whole = run(obo_config(strategy), {bytes_of(json)}, "application/json");
    ASSERT_EQ(content_of(whole).find(secret), std::string::npos);
    std::size_t cuts = 0;
    for (std::size_t at = second; at < second + secret.size(); ++at) {
      if ((static_cast<unsigned char>(json[at]) & 0xC0) != 0x80) continue;
      ++cuts;
      const PipelineOutput out = run(obo_config(strategy), blocks_at(json, {at}), "application/json");
      ASSERT_EQ(content_of(out), content_of(whole)) << "cut at " << at;
      ASSERT_TRUE(sorted_map(out.fingerprints) == sorted_map(whole.fingerprints)) << "cut at " << at;
    }
    EXPECT_GT(cuts, 50u);
  }
}

TEST_F(PipelineObo, TheRunsRedactedNmersAreThoseOfItsLastCallThatRedactedAny) {
  const std::string text = random_text(6000, 21);
  const std::vector<Bytes> blocks = split(bytes_of(text), 2000);
  for (const std::vector<std::size_t>& counts : {std::vector<std::size_t>{2, 0, 1}, std::vector<std::size_t>{0, 0, 0}}) {
    lookup->deny_counts = counts;
    lookup->denied.clear();
    const PipelineOutput out = run(obo_config(), blocks, "text/plain");
    ASSERT_GE(lookup->denied.size(), 3u);
    std::vector<std::uint64_t> last;
    for (const auto& d : lookup->denied)
      if (!d.empty()) last = d;
    EXPECT_EQ(std::set<std::uint64_t>(out.obo.redact_nmers.begin(), out.obo.redact_nmers.end()),
              std::set<std::uint64_t>(last.begin(), last.end()));
    EXPECT_EQ(out.obo.redact_nmers.size(), counts[2] == 0 && counts[0] == 0 ? 0u : 1u);
  }
}

TEST_F(PipelineObo, AKeyHoldingADotRedactsOnlyTheValueItHolds) {
  // The dotted path of "a.b" also names the value under "a" and "b".
  const std::string secret = random_text(300, 23);
  const std::string json = "{\"a\":{\"b\":\"short\"},\"a.b\":\"" + secret + "\"}";
  lookup->deny = true;
  const std::string content = content_of(run(obo_config("by_values"), {bytes_of(json)}, "application/json"));
  EXPECT_EQ(content, "{\"a\":{\"b\":\"short\"},\"a.b\":\"!-REDACTED 300B DODIDOD.IO-!\"}");
}

TEST_F(PipelineObo, OverridesChangeTheUserOfLaterCallsAndAreLoggedOnce) {
  dodidod::test_support::PgAdmin admin(obo::obo_test::cluster());
  admin.script("request_obo", user, "row", "obo-user", "obo-api");
  lookup->deny = false;
  auto& sink = dodidod::base_utils::log::capture();
  const PipelineOutput out = run(obo_config(), split(bytes_of(random_text(2000, 9)), 500), "text/plain");
  EXPECT_EQ(out.obo, (obo::OboResult{"obo-user", "obo-api", {}}));
  const auto lines = sink.messages("dodidod::stream_process_core");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Found OBO override"); }),
            1);
  EXPECT_THAT(lines, Contains("Found OBO override: (" + user + ", " + api + ") -> (obo-user, obo-api)"));
}

TEST_F(PipelineObo, AResponseOverrideReachesTheLaterCallsOfTheRun) {
  dodidod::test_support::PgAdmin admin(obo::obo_test::cluster());
  admin.script("response_obo", user, "row", "obo-user", "obo-api");
  lookup->deny = false;
  auto& sink = dodidod::base_utils::log::capture();
  const PipelineOutput out =
      run(obo_config(), split(bytes_of(random_text(2000, 29)), 500), "text/plain", "response");
  EXPECT_EQ(out.obo, (obo::OboResult{"obo-user", "obo-api", {}}));
  const auto lines = sink.messages("dodidod::stream_process_core");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Found OBO override"); }),
            1);
  EXPECT_THAT(lines, Contains("Found OBO override in response: (, ) -> (obo-user, obo-api)"));
  // The first call asks for the run's own OBO user and API; every later one
  // for the overridden ones.
  const auto calls = admin.calls("response_obo", user);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(calls.front().args, Not(HasSubstr("obo-user")));
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_THAT(calls[i].args, HasSubstr("obo-user")) << i;
}

TEST_F(PipelineObo, RunsWithoutFinalChunkMarkAndEndTheOriginalCall) {
  dodidod::test_support::PgAdmin admin(obo::obo_test::cluster());
  const std::string input = random_text(4000, 13);
  const std::string no_final = input.substr(0, last_cut(input) + 10);
  lookup->deny = false;
  EXPECT_FALSE(obo::is_original_call(api));
  (void)run(obo_config(), {bytes_of(no_final)}, "text/plain");
  EXPECT_TRUE(obo::is_original_call(api));
  // The response of that call, also without a final chunk, ends it.
  EXPECT_TRUE(admin.calls("original_call_terminated", user).empty());
  (void)run(obo_config(), {bytes_of(no_final)}, "text/plain", "response");
  EXPECT_EQ(admin.calls("original_call_terminated", user).size(), 1u);
}

// The chunks of a text as a JSON value of its own: nmer -> bytes.
std::map<std::uint64_t, std::string> value_chunks(const std::string& text) {
  AeChunker chunker(std::nullopt, std::nullopt);
  FingerprintMap chunks;
  if (auto c = chunker.process(text)) merge_fingerprints(chunks, std::move(*c));
  if (auto tail = std::move(chunker).finalize()) merge_fingerprints(chunks, std::move(*tail));
  std::map<std::uint64_t, std::string> out;
  for (const auto& [nmer, bytes] : chunks) out.emplace(nmer, std::string(bytes.begin(), bytes.end()));
  return out;
}

std::set<std::uint64_t> value_nmers(const std::string& text) {
  std::set<std::uint64_t> out;
  for (const auto& [nmer, bytes] : value_chunks(text)) out.insert(nmer);
  return out;
}

// Whether a 16-byte run of what is denied of `secret` is in `text`: the
// text itself, or under by_nmers its chunks.
bool holds_a_run_of(const std::string& text, const std::string& secret, bool by_nmers = false) {
  std::vector<std::string> denied{secret};
  if (by_nmers) {
    denied.clear();
    for (const auto& [nmer, bytes] : value_chunks(secret)) denied.push_back(bytes);
  }
  for (const std::string& d : denied)
    for (std::size_t i = 0; i + 16 <= d.size(); ++i)
      if (text.find(d.substr(i, 16)) != std::string::npos) return true;
  return false;
}

TEST_F(PipelineObo, JsonInAStringIsOpenedAsDeepAsTheBodyItself) {
  // Only the nmers of the denied text are denied: a string holding JSON
  // that holds it has chunks of its own, which are allowed.
  const std::string denied = random_text(115, 49);
  lookup->deny_only = value_nmers(denied);
  const auto dump = [](const std::string& text) { return nlohmann::json(text).dump(); };
  for (const std::size_t brackets : {std::size_t{126}, std::size_t{127}, std::size_t{128}, std::size_t{511}}) {
    // `brackets` arrays around an object: one more container.
    const std::string deep = std::string(brackets, '[') + "{\"d\": " + dump(denied) + "}" + std::string(brackets, ']');
    const std::pair<std::string, std::string> bodies[] = {
        {"in an object", "{\"d\": " + dump(denied) + ", \"s\": " + dump(deep) + "}"},
        {"in an array", "{\"d\": " + dump(denied) + ", \"a\": [1, " + dump(deep) + "]}"},
        {"a string held in a string", "{\"t\": " + dump("{\"s\": " + dump(deep) + "}") + "}"},
        {"a body that is a string", dump(deep)},
    };
    for (const auto& [shape, body] : bodies) {
      for (const std::string strategy : {"by_values", "by_nmers", "by_keys[(d,x)]"}) {
        for (const std::size_t block : {std::size_t{0}, std::size_t{64}}) {
          SCOPED_TRACE(::testing::Message() << brackets << " brackets, " << shape << ", " << strategy << ", blocks of "
                                            << block);
          const std::string content = content_of(run(obo_config(strategy), blocks_of(body, block), "application/json"));
          EXPECT_FALSE(holds_a_run_of(content, denied, strategy == "by_nmers")) << content.substr(0, 300);
          const nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
          ASSERT_FALSE(doc.is_discarded());
          if (doc.is_object() && doc.contains("d")) {
            EXPECT_THAT(doc["d"].get<std::string>(), HasSubstr("!-REDACTED"));
          }
        }
      }
    }
  }
}

TEST_F(PipelineObo, JsonInAStringThatIsNotOpenedIsRedactedWholeWhenItHoldsADeniedText) {
  auto& sink = dodidod::base_utils::log::capture();
  const std::string denied = random_text(115, 50);
  const std::string allowed = random_text(115, 51);
  lookup->deny_only = value_nmers(denied);
  const auto dump = [](const std::string& text) { return nlohmann::json(text).dump(); };
  // Texts the scanner keeps without opening them: nested deeper than the
  // rewrite reads, and held four strings deep (three are opened).
  const auto too_deep = [&](std::size_t brackets, const std::string& text) {
    return std::string(brackets, '[') + "{\"d\": " + dump(text) + "}" + std::string(brackets, ']');
  };
  const auto four_strings_deep = [&](const std::string& text) {
    std::string held = "{\"e\": " + dump(text) + "}";
    for (const char* key : {"d", "c", "b"}) held = "{\"" + std::string(key) + "\": " + dump(held) + "}";
    return held;
  };
  struct Shape {
    std::string name;
    std::function<std::string(const std::string&)> held;
    std::vector<std::string> unopened;  // its members from the body, strings holding JSON read on the way
  };
  const Shape shapes[] = {
      {"513 containers", [&](const std::string& t) { return too_deep(512, t); }, {"s"}},
      {"3000 containers", [&](const std::string& t) { return too_deep(2999, t); }, {"s"}},
      {"four strings deep", four_strings_deep, {"s", "b", "c", "d"}},
      {"513 containers in a string held in a string",
       [&](const std::string& t) { return "{\"h\": " + dump(too_deep(512, t)) + "}"; }, {"s", "h"}},
      // Held in JSON the scanner's reader refuses for a lone surrogate escape.
      {"513 containers beside a lone surrogate",
       [&](const std::string& t) { return "{\"x\": \"\\ud83d lone\", \"h\": " + dump(too_deep(512, t)) + "}"; },
       {"s", "h"}},
  };
  static const std::regex kBareMarker("!-REDACTED [0-9]+B DODIDOD\\.IO-!");
  for (const auto& [shape, held, unopened] : shapes) {
    for (const std::string strategy : {"by_values", "by_nmers", "by_keys[(s,x)]"}) {
      for (const std::size_t block : {std::size_t{0}, std::size_t{64}}) {
        SCOPED_TRACE(::testing::Message() << shape << ", " << strategy << ", blocks of " << block);
        const std::string body = "{\"s\": " + dump(held(denied)) + ", \"z\": 1}";
        const std::string content = content_of(run(obo_config(strategy), blocks_of(body, block), "application/json"));
        EXPECT_FALSE(holds_a_run_of(content, denied)) << content.substr(0, 300);
        // The string not opened is one marker; the members around stay.
        EXPECT_TRUE(content.starts_with("{\"s\": \"") && content.ends_with("\", \"z\": 1}")) << content;
        nlohmann::json at = nlohmann::json::parse(content);
        for (const std::string& key : unopened) {
          if (at.is_string()) {
            // This reader refuses the lone surrogate escape that the module keeps.
            std::string text = at.get<std::string>();
            for (std::size_t lone; (lone = text.find("\\ud83d")) != std::string::npos;) text.replace(lone, 6, "\\ufffd");
            at = nlohmann::json::parse(text);
          }
          at = at.at(key);
        }
        EXPECT_TRUE(std::regex_match(at.get<std::string>(), kBareMarker)) << content;
        // Holding nothing denied, it stays as written.
        const std::string kept = "{\"s\": " + dump(held(allowed)) + ", \"z\": 1}";
        EXPECT_EQ(content_of(run(obo_config(strategy), blocks_of(kept, block), "application/json")), kept);
      }
    }
  }
  EXPECT_TRUE(sink.contains("dodidod::json_processor",
                            "Nested JSON at path s has more than 512 nested containers; not opened"));
}

TEST_F(PipelineObo, RunsWithoutASharedProcessorShareOneFallbackPool) {
  lookup->deny = false;
  auto& sink = dodidod::base_utils::log::capture();
  const std::string input = random_text(1000, 17);
  for (int i = 0; i < 3; ++i) (void)run(obo_config(), {bytes_of(input)}, "text/plain");
  // The fallback's pool is opened once for the process, not once per run.
  const auto lines = sink.messages("dodidod::obo_processor");
  EXPECT_LE(std::count(lines.begin(), lines.end(), "initialize: Starting OBO processor initialization"), 1);
  EXPECT_THAT(sink.messages("dodidod::stream_process_core"),
              Contains(HasSubstr("Global OBO processor not available, using disabled instance")));
}

// Runs as tasks on one thread, their decisions each waiting on a statement
// that sleeps: the thread holds none of the waits, so every run's statement
// is running at once (as many as the pool has connections), and each run
// then ends with the database's answer.
TEST_F(PipelineObo, RunsAsTasksWaitOnTheDatabaseAtOnceOnOneThread) {
  lookup->deny = false;
  // One chunk settles in the block and no tail is left: one decision a run.
  const std::string input = "a" + std::string(63, 'b') + "c";
  // The fallback processor starts here, before the statements sleep.
  (void)run(obo_config(), {bytes_of(input)}, "text/plain");
  dodidod::test_support::PgAdmin admin(obo::obo_test::cluster());
  admin.script("request_obo", user, "sleep", "decided-" + user, api, std::nullopt, 2.0);
  constexpr int kRuns = 5;  // the pool's connections
  auto executor = obo::obo_test::workers(1);
  std::vector<std::future<std::string>> ended;
  for (int i = 0; i < kRuns; ++i) {
    PipelineRequest r = request_with(obo_config(), {bytes_of(input)}, "text/plain");
    r.api_user = user;
    r.api_id = api;
    auto promise = std::make_shared<std::promise<std::string>>();
    ended.push_back(promise->get_future());
    dodidod::base_utils::start_detached<std::expected<PipelineOutput, dodidod::streaming_core::StreamingError>>(
        stream_process_core_async(std::move(r)),
        {executor, std::make_shared<dodidod::base_utils::TaskCancel>()},
        [promise](std::optional<std::expected<PipelineOutput, dodidod::streaming_core::StreamingError>> out,
                  std::exception_ptr) {
          promise->set_value(out && *out ? (*out)->obo.user_name : std::string("failed"));
        });
  }
  int most = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (most < kRuns && std::chrono::steady_clock::now() < until) {
    most = std::max(most, admin.sleeping_backends(user));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(most, kRuns);
  for (auto& run_ended : ended) {
    ASSERT_EQ(run_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run_ended.get(), "decided-" + user);
  }
  obo::obo_test::stop(executor);
}

}  // namespace
