/*
 * Checks Sha256Processor's digests against published SHA-256 vectors and checks that block
 * boundaries never change the digest. It also pins down what happens after finalize, that copies
 * share one hashing state, and the exact log lines of finalization and lock failure. digest_of
 * feeds blocks in order to one processor, finalizes it and hex-encodes the result. Log
 * expectations read a sink from log::capture, matched by target, message and sometimes level.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "base_utils/log_capture.hpp"
#include "streaming_core/pipeline/sha256_processor.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

namespace log = base_utils::log;

// Two lowercase hex digits per byte, so a 32-byte digest becomes the 64-character form the
// published vectors use.
std::string hex(const std::vector<std::uint8_t>& digest) {
  std::string out;
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// A failed chunk or finalize is flagged through EXPECT, and the helper then returns "" so the
// caller's comparison fails instead of dereferencing an error.
std::string digest_of(const std::vector<std::string>& blocks) {
  Sha256Processor processor;
  for (const auto& block : blocks) EXPECT_TRUE(processor.process_chunk(block));
  auto digest = processor.finalize();
  EXPECT_TRUE(digest);
  return digest ? hex(*digest) : "";
}

TEST(Sha256Processor, KnownVectors) {
  // No blocks at all: finalize with no process_chunk call must still give the empty-message
  // digest.
  EXPECT_EQ(digest_of({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_of({"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"}),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes handed over in a single call, so one chunk spans many internal 64-byte
  // blocks.
  EXPECT_EQ(digest_of({std::string(1000000, 'a')}),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Processor, SplitsDoNotChangeTheDigest) {
  // An empty block in the middle is accepted and changes nothing.
  EXPECT_EQ(digest_of({"a", "", "bc"}), digest_of({"abc"}));
  // A fixed seed keeps both the random input and the split points the same on every run.
  std::mt19937 rng(3);
  std::string input(5000, '\0');
  for (auto& c : input) c = static_cast<char>(rng());
  const std::string whole = digest_of({input});
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> blocks;
    for (std::size_t off = 0; off < input.size();) {
      // Sizes run from 0 to 129, so pieces can be empty or cross 64-byte boundaries. substr clamps
      // the last piece: at off 4990 with size 100 it yields 10 bytes, then off passes 5000 and the
      // loop ends.
      const std::size_t size = rng() % 130;
      blocks.push_back(input.substr(off, size));
      off += size;
    }
    EXPECT_EQ(digest_of(blocks), whole);
  }
}

TEST(Sha256Processor, FinalisesOnce) {
  Sha256Processor processor;
  ASSERT_TRUE(processor.process_chunk("abc"));
  ASSERT_TRUE(processor.finalize());
  // The checks below look for warnings from the calls made after the first, successful finalize.
  auto& sink = log::capture();
  auto again = processor.finalize();
  ASSERT_FALSE(again);
  // The error compares equal to the factory value and also carries this fixed display text.
  EXPECT_EQ(again.error(), ProcessorError::already_finalized());
  EXPECT_EQ(again.error().display(), "Processor has already been finalized");
  EXPECT_TRUE(sink.contains("streaming_core::sha256_processor", "Attempted to finalize already finalized SHA256 processor"));
  // After finalize, a non-empty chunk is refused with the same AlreadyFinalized kind and its own
  // warning.
  auto late = processor.process_chunk("more");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ProcessorError::Kind::AlreadyFinalized);
  EXPECT_TRUE(sink.contains("streaming_core::sha256_processor", "Attempted to process chunk on finalized SHA256 processor"));
  // An empty block is accepted even now, with its warning.
  EXPECT_TRUE(processor.process_chunk(""));
  EXPECT_TRUE(sink.contains("streaming_core::sha256_processor", "Empty chunk provided to SHA256 processor"));
}

TEST(Sha256Processor, CopiesShareOneState) {
  Sha256Processor processor;
  // The copy shares the original's state, so "ab" fed through the copy and "c" through the
  // original hash as "abc".
  Sha256Processor copy = processor;
  ASSERT_TRUE(copy.process_chunk("ab"));
  ASSERT_TRUE(processor.process_chunk("c"));
  auto digest = copy.finalize();
  ASSERT_TRUE(digest);
  EXPECT_EQ(hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Finalizing through the copy finalized the shared state, so the original can no longer
  // finalize.
  EXPECT_FALSE(processor.finalize());
}

TEST(Sha256Processor, FinalisationLogLines) {
  // The constructor flag adds a third line under the dodidod target, "Final hash with chunk size:
  // 32", and leaves the other target unchanged.
  for (bool include : {false, true}) {
    auto& sink = log::capture();
    Sha256Processor processor(include);
    ASSERT_TRUE(processor.finalize());
    std::vector<std::string> expected = {"Finalizing SHA256 processor", "SHA256 finalization completed, hash length: 32"};
    if (include) expected.push_back("Final hash with chunk size: 32");
    // Whole lists are compared, so any extra, missing or reordered line under either target fails.
    EXPECT_EQ(sink.messages("dodidod::sha256_processor"), expected);
    EXPECT_EQ(sink.messages("streaming_core::sha256_processor"),
              (std::vector<std::string>{"SHA256 processor finalization started", "SHA256 processor finalized successfully"}));
    // Of the two streaming_core lines, exactly one is at Info level.
    EXPECT_EQ(sink.messages("streaming_core::sha256_processor", log::Level::Info).size(), 1u);
  }
}

TEST(Sha256Processor, PoisonedLockIsALockError) {
  auto& sink = log::capture();
  Sha256Processor processor;
  // With the lock poisoned, both calls fail with LockError rather than reaching the hashing or
  // finalized checks.
  processor.poison_for_test();
  auto fed = processor.process_chunk("abc");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().display(), "Internal lock error: poisoned lock: another task failed inside");
  // The debug form wraps the quoted message in LockError(...), while the display form prefixes it
  // with "Internal lock error: ".
  EXPECT_EQ(fed.error().debug(), "LockError(\"poisoned lock: another task failed inside\")");
  auto done = processor.finalize();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ProcessorError::Kind::LockError);
  // Each failed call logs one Error line, and the finalize path has its own wording.
  EXPECT_EQ(sink.messages("streaming_core::sha256_processor", log::Level::Error),
            (std::vector<std::string>{
                "Failed to acquire SHA256 processor lock: poisoned lock: another task failed inside",
                "Failed to acquire SHA256 processor lock during finalization: poisoned lock: another task failed inside"}));
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
