// A large non-JSON body chunked on helper threads gives what the run on its
// own thread gives: the same chunks in the same order, the same processed
// blocks, digest, index file and warnings, however the body is cut into
// blocks. Isolated: it installs the process's helper pool.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base_utils/helper_threads.hpp"
#include "base_utils/env.hpp"
#include "base_utils/log_capture.hpp"
#include "base_utils/text_normalizer.hpp"
#include "base_utils/utf8.hpp"
#include "dodidod_types/runtime.hpp"
#include "base_utils/allowed_cpus.hpp"
#include "fake_cgroups.hpp"
#include "held_helpers.hpp"
#include "held_to_cpus.hpp"
#include "streaming_core/pipeline/json_processor.hpp"
#include "streaming_core/pipeline/parallel_plan.hpp"
#include "pipeline_test_support.hpp"
#include "../../../streaming_core/src/pipeline/text_cuts.hpp"

namespace {

using namespace pipeline_test;
namespace log = dodidod::base_utils::log;
namespace base_utils = dodidod::base_utils;

constexpr const char* kProcessorTarget = "dodidod::ae_processor";

struct Observed {
  Bytes sha256;
  std::vector<std::pair<std::uint64_t, Bytes>> chunks;  // in the map's order
  std::vector<Bytes> input_blocks;
  std::vector<Bytes> received_blocks;
  Bytes redacted;
  Bytes index_file;
  std::string index_name;
  std::vector<std::string> warnings;
  std::string pairs;                                       // JSON input
  std::vector<std::pair<std::uint64_t, std::string>> paths;  // JSON input, in the table's order

  bool operator==(const Observed&) const = default;
};

// Which parts differ, for a failure's message.
std::ostream& operator<<(std::ostream& os, const Observed& o) {
  return os << "{sha " << hex(o.sha256) << ", " << o.chunks.size() << " chunks, " << o.input_blocks.size()
            << " processed blocks, " << o.redacted.size() << " content bytes, index " << o.index_name << " ("
            << o.index_file.size() << " bytes), " << o.warnings.size() << " warnings, " << o.pairs.size()
            << " bytes of pairs, " << o.paths.size() << " paths, chunk digest "
            << [&] {
                 std::uint64_t h = 0;
                 for (const auto& [n, b] : o.chunks) {
                   h = h * 1000003 + n;
                   for (auto x : b) h = h * 31 + x;
                 }
                 return h;
               }()
            << "}";
}

// The index file with its ingestion time (seconds, a MessagePack uint 32 of
// about now) set to zero: two runs may fall in different seconds.
Bytes index_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes data(std::istreambuf_iterator<char>(in), {});
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  for (std::size_t i = 0; i + 5 <= data.size(); ++i) {
    if (data[i] != 0xCE) continue;
    const std::uint64_t t = (std::uint64_t{data[i + 1]} << 24) | (data[i + 2] << 16) | (data[i + 3] << 8) | data[i + 4];
    if (t + 600 >= now && t <= now + 1) std::fill(data.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                                  data.begin() + static_cast<std::ptrdiff_t>(i + 5), 0);
  }
  return data;
}

// Byte soup of the kinds the chunker and the normaliser treat apart.
Bytes make_body(int kind, std::size_t size, std::mt19937_64& rng) {
  Bytes out;
  out.reserve(size + 8);
  static const std::vector<std::string> kPieces = {
      "alpha ", "beta. ", "gamma\n", "d\xC3\xA9j\xC3\xA0 ", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "  \n",
      "\xE2\x80\x9Cq\xE2\x80\x9D ", "a\\nb ", "/x_y ", "\t", "ZZZ "};
  while (out.size() < size) {
    switch (kind) {
      case 0:  // random bytes
        out.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case 1: {  // UTF-8 text that normalisation changes
        const std::string& piece = kPieces[rng() % kPieces.size()];
        out.insert(out.end(), piece.begin(), piece.end());
        break;
      }
      case 2:  // few distinct bytes: long ties, few cuts
        out.push_back(static_cast<std::uint8_t>('a' + (rng() % 64 == 0)));
        break;
      case 3: {  // long falling runs (no cut for a while) between random bytes
        const std::size_t run = 50 + rng() % 400;
        for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<std::uint8_t>(255 - (i * 255) / run));
        out.push_back(static_cast<std::uint8_t>(rng()));
        break;
      }
      case 4:  // random ASCII: text cut as randomly as random bytes
        out.push_back(static_cast<std::uint8_t>(rng() % 128));
        break;
      default: {  // the falling runs in ASCII
        const std::size_t run = 50 + rng() % 400;
        for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<std::uint8_t>(127 - (i * 127) / run));
        out.push_back(static_cast<std::uint8_t>(rng() % 128));
        break;
      }
    }
  }
  out.resize(size);
  return out;
}

// Block sizes: whole, fixed, or random from 1 byte to a few thousand.
std::vector<Bytes> cut(const Bytes& body, int how, std::mt19937_64& rng) {
  if (how == 0) return {body};
  if (how == 1) return split(body, 8192);
  std::vector<Bytes> blocks;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t n = std::min<std::size_t>(body.size() - at, rng() % 4 == 0 ? rng() % 20000 : 1 + rng() % 3000);
    blocks.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at),
                        body.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return blocks;
}

// The runtime's idle workers, counting the tasks they take.
class CountingPool final : public base_utils::HelperThreads {
 public:
  bool try_lend(std::function<void()>& task) override {
    const bool lent = runtime_.try_lend(task);
    if (lent) ++lent_;
    return lent;
  }
  std::size_t lent() const { return lent_.load(); }

 private:
  dodidod::dodidod_types::Runtime runtime_{"helpers", {4, 0}};
  std::atomic<std::size_t> lent_{0};
};

CountingPool& pool() {
  static CountingPool pool;
  return pool;
}

// Gives its body as its one block, a copy, and the body itself as the whole
// input, as a body handed over in one object is; counts the copies it makes.
// Gone, it leaves other bytes where its body was: a result that still read
// the body, rather than its own block, would show them.
class WholeSource final : public BlockSource {
 public:
  explicit WholeSource(Bytes body, std::size_t* copies = nullptr) : body_(std::move(body)), copies_(copies) {}
  ~WholeSource() override { std::fill(body_.begin(), body_.end(), std::uint8_t{0xA5}); }
  WholeSource(const WholeSource&) = delete;
  WholeSource& operator=(const WholeSource&) = delete;
  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    if (done_) return std::optional<Bytes>{};
    done_ = true;
    if (copies_ != nullptr) ++*copies_;
    return std::optional<Bytes>(body_);
  }
  std::span<const std::uint8_t> whole_input() const override { return body_; }
  void skip_whole_input() override { done_ = true; }

 private:
  Bytes body_;
  std::size_t* copies_;
  bool done_ = false;
};

class ParallelPipeline : public PipelineFixture {
 protected:
  static void SetUpTestSuite() { base_utils::install_helper_threads(&pool()); }

  void SetUp() override {
    PipelineFixture::SetUp();
    log::capture();
    // Warnings only: detailed records keep a run serial.
    log::set_max_level(log::Level::Warn);
  }

  Observed observe(config::ProcessorConfig c, std::vector<Bytes> blocks, const char* parallel_from,
                   std::string mime = "application/octet-stream", bool keep_received = true) {
    env.set("DODIDOD_PARALLEL_FROM", parallel_from);
    PipelineRequest r = request_with(std::move(c), std::move(blocks), std::move(mime));
    r.keep_received_blocks = keep_received;
    return observe_run(std::move(r));
  }

  // A JSON body given whole, run with the run's records at the JSON
  // processor's warning level: `seen` of the run's outcome, then the warnings.
  template <class See>
  auto run_json_given_whole(const Bytes& body, const char* parallel_from, See&& seen) {
    env.set("DODIDOD_PARALLEL_FROM", parallel_from);
    PipelineRequest r = request_with(config(), {}, "application/json");
    r.block_source = std::make_unique<WholeSource>(body);
    log::CaptureSink& sink = log::capture();
    auto outcome = seen(std::move(r));
    return std::make_pair(std::move(outcome), sink.messages("dodidod::json_processor", log::Level::Warn));
  }

  // `run("0")` gives `serial` with the process's helpers, and with helpers
  // that start late or never, at random (four seeds).
  template <class Run, class Seen>
  void expect_every_helper_schedule_to_give(Run&& run, const Seen& serial) {
    SetUpTestSuite();
    EXPECT_EQ(run("0"), serial);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(::testing::Message() << "helpers of seed " << seed);
      dodidod::test_support::HeldHelpers helpers(seed);
      base_utils::install_helper_threads(&helpers);
      Seen parallel;
      dodidod::test_support::expect_ends_without_held_tasks(helpers, [&] { parallel = run("0"); });
      base_utils::install_helper_threads(nullptr);
      helpers.release();
      EXPECT_EQ(parallel, serial);
    }
    SetUpTestSuite();
  }

  // A request as it is, DODIDOD_PARALLEL_FROM as it stands.
  Observed observe_run(PipelineRequest r) {
    log::CaptureSink& sink = log::capture();
    PipelineOutput out = run_ok(std::move(r));
    Observed seen;
    seen.pairs = out.json.to_json().dump();
    for (const auto& [nmer, path] : out.json_value_paths) seen.paths.emplace_back(nmer, std::string(path));
    seen.sha256 = out.sha256;
    for (const auto& [nmer, bytes] : out.fingerprints) seen.chunks.emplace_back(nmer, bytes.to_bytes());
    for (const auto& b : out.input_blocks) seen.input_blocks.push_back(*b);
    for (const auto& b : out.received_blocks) seen.received_blocks.push_back(*b);
    seen.redacted = *out.redacted_content;
    if (!out.ruva_filename.empty()) {
      seen.index_file = index_bytes(out.ruva_filename);
      seen.index_name = out.ruva_filename;
    }
    seen.warnings = sink.messages(kProcessorTarget, log::Level::Warn);
    return seen;
  }
};

TEST_F(ParallelPipeline, SameAsSerialForEveryKindOfBodyAndBlockCut) {
  std::mt19937_64 rng(7);
  // Binary bodies (random, runs) are chunked in stretches as text is.
  const char* kNames[] = {"random", "text", "ties", "runs", "random ASCII", "runs in ASCII"};
  std::size_t zero_nmer_warnings = 0;
  for (int kind = 0; kind < 6; ++kind) {
    // Runs that lent stretches. Per kind, not per run: on a loaded host the
    // pool's workers may all be slow to take what was queued for them during
    // a run of a few milliseconds, and the run then chunks every stretch
    // itself.
    std::size_t lending_runs = 0;
    for (int how = 0; how < 3; ++how) {
      // Small windows cut often (every stitch lands near a stretch's start);
      // few key bits give zero nmers (a warning each) and repeated nmers
      // (the later chunk wins).
      for (const auto& [window, bits] : {std::pair<std::uint64_t, std::uint32_t>{64, 32}, {1, 8}, {3, 4}}) {
        SCOPED_TRACE(::testing::Message() << kNames[kind] << " cut " << how << " window " << window << " bits " << bits);
        const Bytes body = make_body(kind, 150'000 + rng() % 50'000, rng);
        config::ProcessorConfig c = config();
        c.chunker.ae_window = window;
        c.chunker.key_bits = bits;
        std::mt19937_64 cut_rng(rng());
        const std::vector<Bytes> blocks = cut(body, how, cut_rng);
        const Observed serial = observe(c, blocks, "18446744073709551615");
        // Stretches of 256 bytes (the threshold's quarter, at least 256): a
        // stitch in almost every block, and stretches with no cut at all.
        const std::size_t lent_before = pool().lent();
        const Observed parallel = observe(c, blocks, "1000");
        lending_runs += pool().lent() > lent_before ? 1 : 0;
        EXPECT_FALSE(serial.chunks.empty());
        EXPECT_EQ(serial, parallel);
        zero_nmer_warnings += serial.warnings.size();
        // From the first byte on: the first stretch is the run's own start.
        EXPECT_EQ(serial, observe(c, blocks, "0"));
        if (how != 0) continue;
        // Handed over whole, it is chunked where it lies while its block is
        // made.
        for (const char* parallel_from : {"1000", "0"}) {
          env.set("DODIDOD_PARALLEL_FROM", parallel_from);
          PipelineRequest r = request_with(c, {}, "application/octet-stream");
          r.block_source = std::make_unique<WholeSource>(body);
          EXPECT_EQ(serial, observe_run(std::move(r))) << "given whole, from " << parallel_from;
        }
      }
    }
    // Stretches are lent from four cores on.
    if (base_utils::allowed_cpu_count() >= 4) {
      EXPECT_GT(lending_runs, 0u) << kNames[kind];
    }
  }
  EXPECT_GT(zero_nmer_warnings, 0u);
}

TEST_F(ParallelPipeline, LargeStretchesAndTheDefaultThreshold) {
  std::mt19937_64 rng(11);
  for (int kind = 0; kind < 2; ++kind) {
    const Bytes body = make_body(kind, 9 << 20, rng);
    for (int how = 0; how < 2; ++how) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " cut " << how);
      std::mt19937_64 cut_rng(rng());
      const std::vector<Bytes> blocks = cut(body, how, cut_rng);
      const Observed serial = observe(config(), blocks, "18446744073709551615");
      EXPECT_EQ(serial, observe(config(), blocks, ""));
      EXPECT_EQ(serial, observe(config(), blocks, "65536"));
    }
  }
}

// A long text body reads as the body given whole in every delivery, serial
// or lending its work: whole, one block, a file's 8 KiB blocks, or blocks cut
// at random (through characters, escapes, blanks and combining sequences).
// Past a mebibyte the encoding repair is off and the stretches between free
// cuts are made by helpers; text of other scripts has free cuts too, and
// stretches without one are read on by the run. The blocks split the processed
// text otherwise by delivery; what they hold together is the same.
TEST_F(ParallelPipeline, ALongTextReadsAsTheWholeBodyInEveryDelivery) {
  std::mt19937_64 rng(64);
  static const char* const kPieces[] = {
      "lorem ", "ipsum ", "dolor. ", "sit\n", "amet, ", "\t", "  \r\n", "\\n", "\\u00e9 ", "\\\\u0041",
      "\xE6\x9D\xB1\xE4\xBA\xAC", "\xD0\xB6\xD0\xB8\xD0\xB2", "\xF0\x9F\x98\x80", "e\xCC\x81",
      "\xC3\xA9t\xC3\xA9 ", "\xE2\x80\x9Cq\xE2\x80\x9D ", "\xE3\x80\x80", "x/a_b ", "\xC2\xA0"};
  const auto body_of = [&](std::size_t size, std::size_t plain_every) {
    Bytes out;
    while (out.size() < size) {
      const std::string piece = rng() % plain_every == 0 ? kPieces[rng() % std::size(kPieces)] : kPieces[rng() % 5];
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  };
  // Mostly words (free cuts everywhere), and pieces of every kind throughout.
  for (const std::size_t plain_every : {std::size_t{6}, std::size_t{1}}) {
    const Bytes body = body_of(3 << 20, plain_every);
    const Bytes expected = bytes_of(base_utils::normalize_text(base_utils::decode_all_escapes(text_of(body))));
    std::mt19937_64 cut_rng(rng());
    const Observed whole = observe(config(), {body}, "18446744073709551615", "text/plain");
    ASSERT_EQ(whole.redacted, expected);
    for (int how = 0; how < 3; ++how) {
      const std::vector<Bytes> blocks = cut(body, how, cut_rng);
      for (const char* parallel_from : {"18446744073709551615", "1000"}) {
        SCOPED_TRACE(::testing::Message() << "every " << plain_every << " cut " << how << " from " << parallel_from);
        const Observed got = observe(config(), blocks, parallel_from, "text/plain");
        Bytes joined_blocks;
        for (const Bytes& b : got.input_blocks) joined_blocks.insert(joined_blocks.end(), b.begin(), b.end());
        EXPECT_EQ(got.input_blocks.size(), blocks.size());
        EXPECT_TRUE(joined_blocks == expected);
        EXPECT_TRUE(got.redacted == expected);
        EXPECT_EQ(got.sha256, whole.sha256);
        EXPECT_TRUE(got.chunks == whole.chunks);
        EXPECT_TRUE(got.index_file == whole.index_file);
      }
    }
  }
}

// A body with blocks that are not UTF-8 in it: such a block keeps its bytes,
// and the text between two of them reads as a text of its own, its blocks
// cut anywhere. Past a mebibyte the run reads in units from cut to cut, and
// whoever makes a unit tells the blocks that are not UTF-8: the same either
// way. Oracle: the blocks as TextCuts readies them (a character a block's
// end cuts goes with the next one), each run of UTF-8 blocks normalised
// whole.
TEST_F(ParallelPipeline, BlocksThatAreNotUtf8KeepTheirBytesBetweenTextsReadWhole) {
  std::mt19937_64 rng(65);
  static const char* const kPieces[] = {"lorem ", "ipsum ", "dolor. ", "sit\n", "  \r\n", "\\n", "\xE6\x9D\xB1 ",
                                        "e\xCC\x81 ", "\xD0\xB6\xD0\xB8 ", "\xE2\x80\x9Cq\xE2\x80\x9D ",
                                        "to  \n"};
  for (int round = 0; round < 4; ++round) {
    Bytes body;
    while (body.size() < (round < 2 ? 3u << 20 : 300'000u)) {
      const std::string piece = kPieces[rng() % std::size(kPieces)];
      body.insert(body.end(), piece.begin(), piece.end());
    }
    std::mt19937_64 cut_rng(rng());
    std::vector<Bytes> blocks = cut(body, 1 + round % 2, cut_rng);
    // Bytes no character has, here and there (in a block of its own now and
    // then), and a block that ends inside a character before one of them.
    for (std::size_t i = 3; i + 1 < blocks.size(); i += 40 + rng() % 200) {
      Bytes& b = blocks[i];
      if (b.empty()) continue;
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), 0xFF);
      if (rng() % 3 == 0) blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(i), Bytes{0xC3, 0x28, 'x'});
    }
    // The oracle.
    TextCuts cuts;
    std::vector<std::pair<Bytes, bool>> ready;  // bytes, UTF-8
    const auto take = [&](const TextCuts::Block& block) {
      const std::string_view text(reinterpret_cast<const char*>(block.bytes->data()), block.bytes->size());
      ready.emplace_back(*block.bytes, block.utf8 ? *block.utf8 : base_utils::is_valid_utf8(text));
    };
    for (const Bytes& b : blocks)
      for (const TextCuts::Block& block : cuts.take(std::make_shared<const Bytes>(b))) take(block);
    if (auto rest = cuts.finish()) take(*rest);
    Bytes expected;
    std::string text;
    const auto end_text = [&] {
      const std::string form = base_utils::normalize_text(base_utils::decode_all_escapes(text));
      expected.insert(expected.end(), form.begin(), form.end());
      text.clear();
    };
    bool in_text = false;
    for (const auto& [bytes, utf8] : ready) {
      if (utf8) {
        text.append(bytes.begin(), bytes.end());
        in_text = true;
        continue;
      }
      if (in_text) end_text();
      in_text = false;
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    if (in_text) end_text();
    for (const char* parallel_from : {"18446744073709551615", "1000"}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " from " << parallel_from);
      const Observed got = observe(config(), blocks, parallel_from, "text/plain");
      Bytes joined_blocks;
      for (const Bytes& b : got.input_blocks) joined_blocks.insert(joined_blocks.end(), b.begin(), b.end());
      EXPECT_EQ(got.input_blocks.size(), blocks.size());
      EXPECT_TRUE(joined_blocks == expected) << joined_blocks.size() << " bytes, expected " << expected.size();
    }
  }
}

// Blocks as received that are let go change nothing else, whether the text
// changes from its first block, from a later one, or not at all (the content
// is then the blocks as received).
TEST_F(ParallelPipeline, LettingGoOfTheBlocksAsReceivedChangesNoOtherPart) {
  std::mt19937_64 rng(17);
  const auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes plain = make_body(2, 120'000, rng);
  const std::pair<const char*, Bytes> bodies[] = {
      {"text", make_body(1, 300'000, rng)},
      {"plain, then text", join(plain, make_body(1, 200'000, rng))},
      {"binary", make_body(0, 300'000, rng)},
      {"plain", plain}};
  for (const auto& [name, body] : bodies) {
    for (int how = 1; how < 3; ++how) {
      std::mt19937_64 cut_rng(rng());
      const std::vector<Bytes> blocks = cut(body, how, cut_rng);
      const Observed kept = observe(config(), blocks, "18446744073709551615", "text/plain");
      ASSERT_FALSE(kept.received_blocks.empty());
      if (std::string_view(name) == "plain, then text") {
        ASSERT_EQ(kept.input_blocks[0], kept.received_blocks[0]);
        ASSERT_NE(kept.input_blocks, kept.received_blocks);
      }
      Observed expected = kept;
      expected.received_blocks.clear();
      for (const char* parallel_from : {"18446744073709551615", "1000"}) {
        SCOPED_TRACE(::testing::Message() << name << " cut " << how << " from " << parallel_from);
        EXPECT_EQ(observe(config(), blocks, parallel_from, "text/plain", false), expected);
      }
    }
  }
}

TEST_F(ParallelPipeline, AnUnreadableThresholdIsReportedAndTheDefaultHolds) {
  std::mt19937_64 rng(4);
  const std::vector<Bytes> blocks = cut(make_body(1, 300'000, rng), 2, rng);
  const Observed serial = observe(config(), blocks, "18446744073709551615");
  for (const char* setting : {"12x", "-1", "99999999999999999999999"}) {
    SCOPED_TRACE(setting);
    const std::size_t lent_before = pool().lent();
    env.set("DODIDOD_PARALLEL_FROM", setting);
    log::CaptureSink& sink = log::capture();
    PipelineOutput out = run_ok(request_with(config(), blocks, "application/octet-stream"));
    // Under the 1 MiB default: the body stays on the run's thread.
    EXPECT_EQ(pool().lent(), lent_before);
    EXPECT_EQ(out.sha256, serial.sha256);
    const auto warned = sink.messages("dodidod::stream_process_core", log::Level::Warn);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], fmt::format("DODIDOD_PARALLEL_FROM is not a number of bytes ('{}'); using 1048576", setting));
  }
  // The largest number of bytes is one, down to its last digit.
  env.set("DODIDOD_PARALLEL_FROM", "18446744073709551615");
  log::CaptureSink& sink = log::capture();
  (void)run_ok(request_with(config(), blocks, "application/octet-stream"));
  EXPECT_TRUE(sink.messages("dodidod::stream_process_core", log::Level::Warn).empty());
}

TEST_F(ParallelPipeline, WithoutHelpersTheRunChunksEveryStretchItself) {
  base_utils::install_helper_threads(nullptr);
  std::mt19937_64 rng(3);
  const Bytes body = make_body(1, 300'000, rng);
  const std::vector<Bytes> blocks = cut(body, 2, rng);
  const Observed serial = observe(config(), blocks, "18446744073709551615");
  const std::size_t lent_before = pool().lent();
  EXPECT_EQ(serial, observe(config(), blocks, "1000"));
  EXPECT_EQ(pool().lent(), lent_before);
  SetUpTestSuite();
}

}  // namespace

namespace {

TEST_F(ParallelPipeline, DetailedRecordsKeepTheRunOnItsThread) {
  std::mt19937_64 rng(5);
  const std::vector<Bytes> blocks = cut(make_body(1, 300'000, rng), 2, rng);
  log::set_max_level(log::Level::Debug);
  const std::size_t lent_before = pool().lent();
  log::CaptureSink& sink = log::capture();
  env.set("DODIDOD_PARALLEL_FROM", "1000");
  run_ok(request(blocks));
  EXPECT_EQ(pool().lent(), lent_before);
  EXPECT_FALSE(sink.messages(kProcessorTarget).empty());
}

}  // namespace

namespace {

// Records of texts long enough to fingerprint, some repeated (extracted once),
// some with escapes and non-ASCII text (normalised), nested documents inside
// strings, numbers and keys repeated across records (a later value wins).
Bytes make_json(std::size_t size, std::mt19937_64& rng) {
  static const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "d\u00e9j\u00e0", "\\n", "caf\u00e9",
                                                  "\u201cq\u201d", "ZZZ", "line\nbreak", "tab\there", "x_y"};
  const auto words = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + kWords[rng() % kWords.size()];
    return out;
  };
  std::vector<std::string> repeated;
  for (int i = 0; i < 20; ++i) repeated.push_back(words(20 + rng() % 20));
  std::string out = "[";
  for (std::size_t i = 0; out.size() < size; ++i) {
    if (i) out += ",";
    out += "{\"id\":" + std::to_string(i) + ",\"text\":\"" + words(10 + rng() % 60) + "\"";
    out += ",\"again\":\"" + repeated[rng() % repeated.size()] + "\"";
    if (rng() % 4 == 0) out += ",\"doc\":\"{\\\"inner\\\":\\\"" + words(20) + "\\\"}\"";
    // Other kinds of value and name: literals, a long text of digits, unicode
    // escapes (a surrogate pair among them), names with dots or none, nests.
    switch (rng() % 6) {
      case 0: out += ",\"lit\":[true,null,-1.5e3,false,12345678901234567890]"; break;
      case 1: out += ",\"digits\":\"" + std::string(65 + rng() % 10, static_cast<char>('0' + rng() % 10)) + "\""; break;
      case 2: out += ",\"esc\":\"\\u00e9\\ud83d\\ude00 \\\"q\\\" " + words(15) + "\""; break;
      case 3: out += ",\"a.b\":\"" + words(15) + "\",\"\":\"" + words(15) + "\""; break;
      case 4: out += ",\"deep\":[[{\"x\":[\"" + words(15) + "\",{\"y\":\"" + words(15) + "\"}]}]]"; break;
      default: break;
    }
    out += ",\"n\":{\"k" + std::to_string(rng() % 50) + "\":\"" + words(15 + rng() % 10) + "\"}}";
  }
  out += "]";
  return Bytes(out.begin(), out.end());
}

TEST_F(ParallelPipeline, JsonValuesOnAHelperGiveTheSerialRun) {
  std::mt19937_64 rng(13);
  for (int how = 1; how < 3; ++how) {
    for (const auto& [window, bits] : {std::pair<std::uint64_t, std::uint32_t>{64, 32}, {2, 6}}) {
      SCOPED_TRACE(::testing::Message() << "cut " << how << " window " << window << " bits " << bits);
      const Bytes body = make_json(400'000 + rng() % 100'000, rng);
      config::ProcessorConfig c = config();
      c.chunker.ae_window = window;
      c.chunker.key_bits = bits;
      const std::vector<Bytes> blocks = cut(body, how, rng);
      const Observed serial = observe(c, blocks, "18446744073709551615", "application/json");
      EXPECT_GT(serial.paths.size(), 50u);
      const std::size_t lent_before = pool().lent();
      EXPECT_EQ(serial, observe(c, blocks, "0", "application/json"));
      EXPECT_GT(pool().lent(), lent_before);
      EXPECT_EQ(serial, observe(c, blocks, "100000", "application/json"));
      // Given whole, one block: its chunks stored on a helper, its values
      // extracted by the run.
      const auto whole = [&](const char* parallel_from) {
        env.set("DODIDOD_PARALLEL_FROM", parallel_from);
        PipelineRequest r = request_with(c, {}, "application/json");
        r.block_source = std::make_unique<WholeSource>(body);
        return observe_run(std::move(r));
      };
      const Observed whole_serial = whole("18446744073709551615");
      EXPECT_GT(whole_serial.paths.size(), 50u);
      EXPECT_EQ(whole_serial, whole("0"));
      EXPECT_EQ(whole_serial, whole(""));
    }
  }
}

TEST_F(ParallelPipeline, ABodyGivenWholeIsHashedWhereItLiesWithOrWithoutAHelper) {
  std::mt19937_64 rng(9);
  const Bytes body = make_body(1, (2 << 20) + 17, rng);
  for (const bool helpers : {true, false}) {
    SCOPED_TRACE(helpers ? "helpers" : "no helpers");
    base_utils::install_helper_threads(helpers ? &pool() : nullptr);
    std::size_t lent_before = pool().lent();
    const Observed pulled = observe(config(), {body}, "18446744073709551615");
    const std::size_t lent_pulled = pool().lent() - lent_before;
    lent_before = pool().lent();
    PipelineRequest r = request_with(config(), {}, "application/octet-stream");
    r.block_source = std::make_unique<WholeSource>(body);
    EXPECT_EQ(observe_run(std::move(r)), pulled);
    // The hashing goes to the helper before the block is pulled, instead of
    // after.
    EXPECT_EQ(pool().lent() - lent_before, lent_pulled);
    EXPECT_EQ(lent_pulled, helpers ? 1u : 0u);
    // Parallel, the body's normal form is also worked out from it, on a
    // helper, while the block is made.
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(kind == 0 ? "random, parallel" : "text, parallel");
      const Bytes other = kind == 0 ? make_body(0, (2 << 20) + 3, rng) : body;
      const Observed serial = observe(config(), {other}, "18446744073709551615");
      const Observed parallel = observe(config(), {other}, "");
      EXPECT_EQ(parallel, serial);
      PipelineRequest w = request_with(config(), {}, "text/plain");
      w.block_source = std::make_unique<WholeSource>(other);
      EXPECT_EQ(observe_run(std::move(w)), serial);
    }
  }
  SetUpTestSuite();
}

// A body given whole is pulled (its source copies it) only when the run
// needs that copy: a text whose normal form differs from it is normalised
// from where it lies, when the run keeps only that normal form, and a body
// that is its own normal form, chunked in stretches, is read where it lies
// while the run makes its block. Either way the run gives what it gives for
// the same body pulled, serial or parallel, small or large.
TEST_F(ParallelPipeline, ABodyGivenWholeIsCopiedOnlyWhenItsBlockIsKept) {
  std::mt19937_64 rng(21);
  const auto with_trailing_blanks = [](std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += i % 7 == 0 ? "end of a line. \n" : "plain words ";
    return Bytes(text.begin(), text.end());
  };
  const auto unchanged = [](std::size_t size) {
    std::string text = "x";
    while (text.size() < size) text += " plain words\nmore";
    return Bytes(text.begin(), text.end());
  };
  const struct {
    const char* name;
    Bytes small;
    Bytes large;
  } bodies[] = {
      {"text", make_body(1, 300'000, rng), make_body(1, (3 << 20) + 11, rng)},
      {"plain text with trailing blanks", with_trailing_blanks(300'000), with_trailing_blanks((5 << 20) + 3)},
      {"plain text as it is", unchanged(300'000), unchanged((3 << 20) + 1)},
      {"binary", make_body(0, 300'000, rng), make_body(0, (2 << 20) + 5, rng)},
  };
  std::size_t never_copied = 0;
  for (const auto& body : bodies) {
    for (const Bytes* size : {&body.small, &body.large}) {
      // Whether normalisation changes it (text cut off inside a character is
      // not UTF-8, and stays as it is).
      const bool changes = observe(config(), {*size}, "18446744073709551615", "text/plain").input_blocks[0] != *size;
      for (const bool keep : {false, true}) {
        for (const char* parallel_from : {"18446744073709551615", "", "1000"}) {
          SCOPED_TRACE(::testing::Message() << body.name << " of " << size->size() << " keep " << keep << " from '"
                                            << parallel_from << "'");
          const Observed pulled = observe(config(), {*size}, parallel_from, "text/plain", keep);
          std::size_t copies = 0;
          PipelineRequest r = request_with(config(), {}, "text/plain");
          r.keep_received_blocks = keep;
          r.block_source = std::make_unique<WholeSource>(*size, &copies);
          EXPECT_EQ(observe_run(std::move(r)), pulled);
          // Chunked in stretches (from four cores on, past the threshold), a
          // body that is its own normal form is read where it lies too: the
          // run makes its block as it goes.
          const std::uint64_t from = *parallel_from == '\0' ? std::uint64_t{1} << 20 : std::stoull(parallel_from);
          const bool in_stretches = !changes && base_utils::allowed_cpu_count() >= 4 && size->size() >= from;
          EXPECT_EQ(copies, (changes && !keep) || in_stretches ? 0u : 1u);
          never_copied += copies == 0 ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GE(never_copied, 9u);
}

// Blocks handed out in order, with the body's size told before the first.
class HintedSource final : public BlockSource {
 public:
  HintedSource(std::vector<Bytes> blocks, std::uint64_t hint) : blocks_(std::move(blocks)), hint_(hint) {}
  std::expected<std::optional<Bytes>, StreamingError> next_block() override {
    if (next_ == blocks_.size()) return std::optional<Bytes>{};
    return std::optional<Bytes>(blocks_[next_++]);
  }
  std::uint64_t size_hint() const override { return hint_; }

 private:
  std::vector<Bytes> blocks_;
  std::size_t next_ = 0;
  std::uint64_t hint_;
};

// A JSON body's tables are sized from its first part when its size is told:
// right, too small or far too large, the run gives what it gives untold.
TEST_F(ParallelPipeline, ASizeToldAheadChangesNothingButHowTheMapGrows) {
  std::mt19937_64 rng(13);
  for (int kind = 0; kind < 3; ++kind) {
    const Bytes body = kind < 2 ? make_body(kind, (3 << 20) + 5, rng) : make_json((3 << 20) + 5, rng);
    const std::string mime = kind < 2 ? "application/octet-stream" : "application/json";
    const std::vector<Bytes> blocks = split(body, 8192);
    for (const char* parallel_from : {"18446744073709551615", ""}) {
      // Told right, too small (a file that grew) and far too large.
      for (const std::uint64_t hint : {std::uint64_t{body.size()}, std::uint64_t{1000}, std::uint64_t{body.size()} * 8}) {
        SCOPED_TRACE(::testing::Message() << "kind " << kind << " from '" << parallel_from << "' hint " << hint);
        const Observed plain = observe(config(), blocks, parallel_from, mime);
        if (kind == 2) {
          EXPECT_GT(plain.paths.size(), 1000u);
        }
        PipelineRequest r = request_with(config(), {}, mime);
        r.block_source = std::make_unique<HintedSource>(blocks, hint);
        EXPECT_EQ(observe_run(std::move(r)), plain);
      }
    }
  }
}

// What a run lends, by the cores the process may use and its body: the
// hashing from two cores on; a JSON body's values when it comes in blocks,
// and from four cores on the storing of their chunks to a second helper
// (from three for a body given whole, whose values the run extracts, and
// from four chunks in slices with the helpers beside the storing's);
// split work (a text body's stretches, a whole one's normal form in pieces)
// only with three helpers or more, and then to all of them.
TEST(ParallelPlan, ByCoresAndBody) {
  const BodyShape text_blocks{false, false}, text_whole{false, true}, json_blocks{true, false}, json_whole{true, true};
  const ParallelPlan none, hash{true, 0, 0, false}, values{true, 0, 0, true}, stored{true, 0, 0, true, true},
      whole_stored{true, 0, 0, false, true};
  const struct {
    unsigned cores;
    BodyShape body;
    ParallelPlan plan;
  } cases[] = {
      {0, text_whole, none},
      {1, text_whole, none},
      {1, text_blocks, none},
      {1, json_blocks, none},
      {1, json_whole, none},
      {2, text_whole, hash},
      {2, text_blocks, hash},
      {2, json_blocks, values},
      {2, json_whole, hash},
      {3, text_whole, hash},
      {3, text_blocks, hash},
      {3, json_blocks, values},
      {3, json_whole, whole_stored},
      {4, text_whole, {true, 2, 2, false}},
      {4, text_blocks, {true, 0, 2, false}},
      {4, json_blocks, stored},
      {4, json_whole, {true, 0, 0, false, true, 2}},
      {8, text_whole, {true, 6, 6, false}},
      {8, text_blocks, {true, 0, 6, false}},
      {8, json_blocks, stored},
      {8, json_whole, {true, 0, 0, false, true, 6}},
      {64, text_blocks, {true, 0, 62, false}},
      {64, json_whole, {true, 0, 0, false, true, 62}},
      {64, json_blocks, stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cores << " cores, " << (c.body.json ? "JSON" : "text") << ", "
                                      << (c.body.whole ? "whole" : "in blocks"));
    const ParallelPlan plan = plan_parallel(c.cores, c.body);
    EXPECT_EQ(plan.hash, c.plan.hash);
    EXPECT_EQ(plan.normal_form_helpers, c.plan.normal_form_helpers);
    EXPECT_EQ(plan.stretch_helpers, c.plan.stretch_helpers);
    EXPECT_EQ(plan.values, c.plan.values);
    EXPECT_EQ(plan.stored_values, c.plan.stored_values);
    EXPECT_EQ(plan.value_helpers, c.plan.value_helpers);
  }
}

// Held to a few CPUs (as under taskset), or to a CPU quota of its cgroup, a
// run lends what its plan gives those cores and nothing more, and gives the
// serial run's results: on one core nothing (the hashing, a text body's
// normal form and stretches, a JSON body's values all stay on the run's
// thread); on two or three only the hashing and a JSON body's values; from
// four on a binary body's stretches too, as a text body's, and the storing
// of a JSON body's chunked values (a body given whole: from three, and from
// four its pairs kept beside its scan, and its values' seen-hashes worked
// out and their texts chunked beside the run too, by two helpers each).
TEST_F(ParallelPipeline, ARunLendsWhatItsCoresAllow) {
  std::mt19937_64 rng(31);
  // Whole characters to its end: a body given whole that is not UTF-8 to
  // its last byte is binary.
  Bytes text = make_body(1, (2 << 20) + 7, rng);
  while (base_utils::utf8_error(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())))
    text.pop_back();
  const Bytes json = make_json((3 << 19) + 5, rng);
  const Bytes binary = make_body(0, (2 << 20) + 3, rng);
  const struct {
    const char* name;
    const Bytes& body;
    const char* mime;
    bool whole;
  } bodies[] = {
      {"text in blocks", text, "text/plain", false},
      {"text given whole", text, "text/plain", true},
      {"binary given whole", binary, "application/octet-stream", true},
      {"binary in blocks", binary, "application/octet-stream", false},
      {"JSON in blocks", json, "application/json", false},
      {"JSON given whole", json, "application/json", true},
  };
  constexpr std::size_t kSplit = SIZE_MAX;  // stretches and pieces: many tasks
  struct Allowance {
    const char* name;
    std::size_t cpus;        // held to this many of the mask's CPUs
    const char* cgroup_max;  // a cgroup v2 cpu.max on top, or none
    std::size_t serial_lent;  // by the serial run (its hashing)
    // By the default run, for each body above; from two CPUs on, one of
    // them lets go of the serial run's index file, which its own replaces.
    std::size_t lent[6];
  };
  const Allowance allowances[] = {
      {"one CPU", 1, nullptr, 0, {0, 0, 0, 0, 0, 0}},
      {"two CPUs", 2, nullptr, 1, {2, 2, 2, 2, 3, 2}},
      {"three CPUs", 3, nullptr, 1, {2, 2, 2, 2, 3, 3}},
      {"a quota of one CPU", 4, "100000 100000\n", 0, {0, 0, 0, 0, 0, 0}},
      {"a quota of two CPUs", 4, "150000 100000\n", 1, {2, 2, 2, 2, 3, 2}},
      {"four CPUs", 4, nullptr, 1, {kSplit, kSplit, kSplit, kSplit, 4, 8}},
  };
  for (const Allowance& allowance : allowances) {
    const dodidod::test_support::HeldToCpus held(allowance.cpus);
    if (held.held() < allowance.cpus) continue;  // a smaller machine
    std::optional<dodidod::test_support::FakeCgroups> quota;
    if (allowance.cgroup_max != nullptr) {
      quota.emplace(std::vector<std::pair<std::string, std::string>>{
          {"proc/self/cgroup", "0::/limited\n"}, {"sys/fs/cgroup/limited/cpu.max", allowance.cgroup_max}});
      base_utils::reread_cgroup_cpu_limit(quota->root());
    }
    for (std::size_t b = 0; b < std::size(bodies); ++b) {
      const auto& c = bodies[b];
      SCOPED_TRACE(::testing::Message() << allowance.name << ": " << c.name);
      const auto run = [&](const char* parallel_from) {
        env.set("DODIDOD_PARALLEL_FROM", parallel_from);
        PipelineRequest r = request_with(config(), c.whole ? std::vector<Bytes>{} : split(c.body, 8192), c.mime);
        if (c.whole) r.block_source = std::make_unique<WholeSource>(c.body);
        return observe_run(std::move(r));
      };
      std::size_t lent_before = pool().lent();
      const Observed serial = run("18446744073709551615");
      EXPECT_EQ(pool().lent() - lent_before, allowance.serial_lent);
      lent_before = pool().lent();
      EXPECT_EQ(run(c.whole ? "" : "0"), serial);
      const std::size_t lent = pool().lent() - lent_before;
      if (allowance.lent[b] == kSplit) {
        EXPECT_GT(lent, 3u);
      } else {
        EXPECT_EQ(lent, allowance.lent[b]);
      }
    }
    if (quota) base_utils::reread_cgroup_cpu_limit("/");
  }
}
}  // namespace

namespace {

using dodidod::test_support::expect_ends_without_held_tasks;
using dodidod::test_support::HeldHelpers;

// Helpers whose cores are busy elsewhere take lent work and do not start it:
// the run takes it all back and gives the serial run's results, for every
// kind of work it lends (the hashing, a body's normal form in pieces, its
// stretches, a JSON body's values).
TEST_F(ParallelPipeline, HelpersThatNeverStartLeaveEveryPieceToTheRun) {
  std::mt19937_64 rng(43);
  const Bytes text = make_body(1, (3 << 20) + 7, rng);
  const Bytes binary = make_body(0, (3 << 20) + 3, rng);
  const Bytes json = make_json((3 << 19) + 5, rng);
  const struct {
    const char* name;
    const Bytes& body;
    const char* mime;
    bool whole;
    const char* parallel_from;
  } cases[] = {
      {"text in blocks", text, "text/plain", false, "0"},
      {"text in blocks, default threshold", text, "text/plain", false, ""},
      {"text given whole", text, "text/plain", true, ""},
      {"binary given whole", binary, "application/octet-stream", true, ""},
      {"binary in blocks", binary, "application/octet-stream", false, "65536"},
      {"JSON in blocks", json, "application/json", false, "0"},
      {"JSON given whole", json, "application/json", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](const char* parallel_from) {
      env.set("DODIDOD_PARALLEL_FROM", parallel_from);
      PipelineRequest r = request_with(config(), c.whole ? std::vector<Bytes>{} : split(c.body, 8192), c.mime);
      if (c.whole) r.block_source = std::make_unique<WholeSource>(c.body);
      return observe_run(std::move(r));
    };
    // Alone on its thread: no helper, and no body large enough to lend.
    base_utils::install_helper_threads(nullptr);
    const Observed serial = run("18446744073709551615");
    HeldHelpers held;
    base_utils::install_helper_threads(&held);
    Observed parallel;
    expect_ends_without_held_tasks(held, [&] { parallel = run(c.parallel_from); });
    base_utils::install_helper_threads(nullptr);
    if (base_utils::allowed_cpu_count() >= 2) {
      EXPECT_GT(held.taken(), 0u);
    }
    // The held tasks start now, each to find its work taken back.
    held.release();
    EXPECT_EQ(parallel, serial);
  }
  SetUpTestSuite();
}

// A JSON body given whole has its new values chunked in slices by the run
// and helpers side by side: on every allowance of cores, whichever slices
// the helpers take at once, late or never (seeded), and over repeated runs
// in one process, it gives the serial run's results (digest, chunks in the
// map's order, pairs, value paths in order, index file). The bodies draw
// every kind of value and name (repeats, escapes, literals, digits, dots,
// the empty name, nests, documents inside strings), some under the length
// kept, at chunker settings that cut often and seldom.
TEST_F(ParallelPipeline, AJsonBodyGivenWholeChunkedInSlicesGivesTheSerialRun) {
  const std::size_t allowances[] = {4, 8, 1, 6, 2, 3};
  for (std::uint64_t seed = 1; seed <= 17; ++seed) {
    std::mt19937_64 rng(seed);
    const Bytes body = make_json(150'000 + rng() % 600'000, rng);
    config::ProcessorConfig c = config();
    // Settings that cut seldom, often (many chunks and nmers alike, with
    // the chunker's warnings, which come in the values' order) or anywhere.
    if (seed % 3 == 1) {
      c.chunker.ae_window = 1 + rng() % 4;
      c.chunker.key_bits = static_cast<std::uint32_t>(2 + rng() % 7);
    } else if (seed % 3 == 2) {
      c.chunker.ae_window = 1 + rng() % 64;
      c.chunker.key_bits = static_cast<std::uint32_t>(2 + rng() % 31);
    }
    if (seed % 4 == 1) c.json.min_object_length = 1 + rng() % 200;
    const std::size_t cpus = allowances[(seed / 3) % std::size(allowances)];
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << body.size() << " bytes, " << cpus << " CPUs");
    const auto run = [&](const char* from) {
      env.set("DODIDOD_PARALLEL_FROM", from);
      PipelineRequest r = request_with(c, {}, "application/json");
      r.block_source = std::make_unique<WholeSource>(body);
      return observe_run(std::move(r));
    };
    const dodidod::test_support::HeldToCpus held(cpus);
    base_utils::install_helper_threads(nullptr);
    const Observed serial = run("18446744073709551615");
    // Few key bits give few distinct nmers.
    EXPECT_GT(serial.paths.size(), seed % 3 == 1 ? 3u : 50u);
    // The process's pool: helpers that start at once.
    SetUpTestSuite();
    for (int again = 0; again < 2; ++again) EXPECT_EQ(run("0"), serial);
    // Helpers that start late, or never, at random.
    HeldHelpers helpers(seed);
    base_utils::install_helper_threads(&helpers);
    Observed parallel;
    expect_ends_without_held_tasks(helpers, [&] { parallel = run("0"); });
    base_utils::install_helper_threads(nullptr);
    helpers.release();
    EXPECT_EQ(parallel, serial);
  }
  SetUpTestSuite();
}

// A JSON body given whole has its pairs kept beside its scan, a batch at a
// time, by a helper that starts at once, late or never, or by the run
// itself as it hands them over when none is to be had: the pairs, values
// and index file are the serial run's, and the records of their keeping
// (documents in strings nested too deep to open) still come after the
// scan's own (literals that are not JSON) and in order, as in the serial
// run, which keeps the pairs once the block is scanned.
TEST_F(ParallelPipeline, PairsKeptBesideTheScanComeWithTheSerialRunsRecordsInOrder) {
  const dodidod::test_support::HeldToCpus cpus(4);
  if (cpus.held() < 4) GTEST_SKIP() << "fewer than four CPUs";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  std::string text = "{";
  for (std::size_t i = 0; i < 5 * JsonProcessor::kKeptBatch + 17; ++i) {
    if (i != 0) text += ',';
    if (i % 997 == 0) {
      text += fmt::format("\"d{}\":\"{}\"", i, deep);
    } else if (i % 991 == 0) {
      text += fmt::format("\"l{}\":tru{}", i, i);
    } else {
      // Long enough to be kept.
      text += fmt::format("\"k{}\":\"the value numbered {} in this body, which the run keeps as a pair of its own\"",
                          i, i % 3000);
    }
  }
  text += "}";
  const Bytes body(text.begin(), text.end());
  const auto run = [&](const char* from) {
    return run_json_given_whole(body, from, [&](PipelineRequest r) { return observe_run(std::move(r)); });
  };
  base_utils::install_helper_threads(nullptr);
  const auto serial = run("18446744073709551615");
  // No helper to be had: the run keeps each batch itself as it hands it over.
  EXPECT_EQ(run("0"), serial);
  // The serial run's records: every literal's before the first document's.
  const auto& records = serial.second;
  const auto first_nested = std::find_if(records.begin(), records.end(),
                                         [](const std::string& m) { return m.starts_with("Nested JSON"); });
  ASSERT_NE(first_nested, records.end());
  EXPECT_GT(first_nested - records.begin(), 5);
  EXPECT_TRUE(std::none_of(first_nested, records.end(), [](const std::string& m) { return m.starts_with("Invalid"); }));
  expect_every_helper_schedule_to_give(run, serial);
}

// A JSON body given whole whose documents in strings hold paths past the
// run's bound, all in a batch kept beside the scan: the scan's own paths
// (the short names above the strings) stay within it, so only the keeping
// finds the overrun. Whether that keeping is on a helper that starts at
// once, late or never, or on the run, the run ends with the serial run's
// error and its one warning.
TEST_F(ParallelPipeline, PathsPastTheBoundFoundBesideTheScanEndTheRunAsTheSerialRunDoes) {
  const dodidod::test_support::HeldToCpus cpus(4);
  if (cpus.held() < 4) GTEST_SKIP() << "fewer than four CPUs";
  // 510 objects deep, within the nesting a document in a string is opened
  // to; each level's value under a path 41 bytes longer than the last.
  constexpr std::size_t kDepth = 510;
  const std::string level = R"({\"v\":\")" + std::string(70, 'v') + R"(\",\")" + std::string(40, 'n') + R"(\":)";
  std::string deep;
  for (std::size_t i = 0; i < kDepth; ++i) deep += level;
  deep += "null" + std::string(kDepth, '}');
  std::string text = "{";
  std::size_t documents = 0;
  for (std::size_t i = 0; i < 2 * JsonProcessor::kKeptBatch + 40; ++i) {
    if (i != 0) text += ',';
    if (i > JsonProcessor::kKeptBatch && i % 100 == 0 && i < 2 * JsonProcessor::kKeptBatch) {
      text += fmt::format("\"d{}\":\"{}\"", i, deep);
      ++documents;
    } else {
      text += fmt::format("\"k{}\":\"the value numbered {} in this body, which the run keeps as a pair of its own\"",
                          i, i);
    }
  }
  text += "}";
  const Bytes body(text.begin(), text.end());
  // The bound: 32 bytes of path per byte of input, 64 MiB at least. The
  // documents of the second batch alone go past it, by far.
  const std::uint64_t bound = std::max<std::uint64_t>(std::uint64_t{64} << 20, 32 * body.size());
  ASSERT_GT(documents * 41 * kDepth * (kDepth - 1) / 2, bound + bound / 4);
  const auto run = [&](const char* from) {
    return run_json_given_whole(body, from, [](PipelineRequest r) {
      auto out = stream_process_core(std::move(r));
      EXPECT_FALSE(out.has_value());
      return out ? std::string() : out.error().display();
    });
  };
  base_utils::install_helper_threads(nullptr);
  const auto serial = run("18446744073709551615");
  const std::string message = fmt::format(
      "JSON paths too long: the kept paths would total more than {} bytes for {} bytes of input", bound, body.size());
  EXPECT_EQ(serial.first, "JSON processing error: " + message);
  EXPECT_EQ(serial.second, std::vector<std::string>{message});
  // No helper to be had: the run keeps each batch itself as it hands it over.
  EXPECT_EQ(run("0"), serial);
  expect_every_helper_schedule_to_give(run, serial);
}

// The hashing, with which a run ends, has a helper whose core is busy
// elsewhere and does not start: once the run has taken the chunks of more
// than a batch past where the hashing stands, it lends no stretch but
// chunks each itself, as lending it would end the run no sooner and would
// take a core from the hashing. The run waits for none of it and gives the
// serial run's results.
TEST_F(ParallelPipeline, StretchesPastTheHashingAreChunkedByTheRun) {
  const dodidod::test_support::HeldToCpus cpus(4);
  if (cpus.held() < 4) GTEST_SKIP() << "fewer than four CPUs";
  std::mt19937_64 rng(47);
  const Bytes body = make_body(0, (32 << 20) + 5, rng);
  const auto run = [&](const char* parallel_from) {
    env.set("DODIDOD_PARALLEL_FROM", parallel_from);
    PipelineRequest r = request_with(config(), {}, "application/octet-stream");
    r.block_source = std::make_unique<WholeSource>(body);
    return observe_run(std::move(r));
  };
  base_utils::install_helper_threads(nullptr);
  const Observed serial = run("18446744073709551615");
  // The first task lent is the hashing of the body given whole.
  HeldHelpers held(HeldHelpers::HoldFirst{1});
  base_utils::install_helper_threads(&held);
  Observed parallel;
  expect_ends_without_held_tasks(held, [&] { parallel = run(""); });
  base_utils::install_helper_threads(nullptr);
  // Besides the hashing and the look for plain text (in two pieces at most
  // on four CPUs), only stretches lent before the run took the first two:
  // no more than are let wait untaken (eight, with two helpers), of the
  // thirty-three 1 MiB stretches of the body.
  EXPECT_GE(held.taken(), 3u);
  EXPECT_LE(held.taken(), 11u);
  held.release();
  EXPECT_EQ(parallel, serial);
  SetUpTestSuite();
}

// Helpers that take lent work at once, late or never, at random (seeded):
// whatever the run takes back, and wherever, its results are the serial
// run's, for random bodies, block sizes, thresholds and chunker settings.
// The last seeds give bodies of several MiB, whose hashing goes to a helper
// too, so the stretches the run chunks itself, the hashing being held or
// behind, fall among lent ones at random.
TEST_F(ParallelPipeline, WorkTakenBackAtRandomPointsGivesTheSerialRun) {
  const char* const thresholds[] = {"0", "1000", "65536", ""};
  std::size_t held_to_the_end = 0;  // and so taken back
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    std::mt19937_64 rng(seed);
    const int kind = static_cast<int>(rng() % 5);
    const bool large = seed > 24 && kind != 4;
    const std::size_t size =
        large ? (3 << 20) + rng() % (3 << 20) : 100'000 + rng() % (kind == 4 ? 400'000 : 1'500'000);
    const Bytes body = kind == 4 ? make_json(size, rng) : make_body(kind, size, rng);
    const char* mime = kind == 4 ? "application/json" : kind == 1 ? "text/plain" : "application/octet-stream";
    const bool whole = kind != 4 && rng() % 3 == 0;
    const int how = 1 + static_cast<int>(rng() % 2);
    const std::vector<Bytes> blocks = whole ? std::vector<Bytes>{} : cut(body, how, rng);
    const char* parallel_from = thresholds[rng() % std::size(thresholds)];
    config::ProcessorConfig c = config();
    if (rng() % 2 == 0) {
      c.chunker.ae_window = 1 + rng() % 64;
      c.chunker.key_bits = static_cast<std::uint32_t>(4 + rng() % 29);
    }
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " kind " << kind << " of " << size << (whole ? " whole" : "")
                                      << " cut " << how << " from '" << parallel_from << "'");
    const auto run = [&](const char* from) {
      env.set("DODIDOD_PARALLEL_FROM", from);
      PipelineRequest r = request_with(c, blocks, mime);
      if (whole) r.block_source = std::make_unique<WholeSource>(body);
      return observe_run(std::move(r));
    };
    // Alone on its thread: no helper, and no body large enough to lend.
    base_utils::install_helper_threads(nullptr);
    const Observed serial = run("18446744073709551615");
    HeldHelpers helpers(seed);
    base_utils::install_helper_threads(&helpers);
    Observed parallel;
    expect_ends_without_held_tasks(helpers, [&] { parallel = run(parallel_from); });
    base_utils::install_helper_threads(nullptr);
    held_to_the_end += helpers.held();
    helpers.release();
    EXPECT_EQ(parallel, serial);
  }
  if (base_utils::allowed_cpu_count() >= 2) {
    EXPECT_GT(held_to_the_end, 0u);
  }
  SetUpTestSuite();
}

}  // namespace
