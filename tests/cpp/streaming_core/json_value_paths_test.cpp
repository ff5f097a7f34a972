/*
 * Checks JsonValuePaths against a std::unordered_map model. A Builder is fed paths through
 * start_path, and each pending chunk is paired with the index current_path returned when it was
 * pushed. assign_all applies one batch of those parallel spans, and build on an rvalue Builder
 * freezes the result into a read-only map. The map then supports size, iteration over (nmer, path)
 * pairs, at, contains, copying and equality. The second test pins down the empty map and shows
 * that nmer 0 is an ordinary key.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "streaming_core/pipeline/json_value_paths.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

// Batches of values against std::unordered_map: a narrow nmer space makes
// later values take nmers over, a wide one grows the table many times.
TEST(JsonValuePaths, BehavesLikeAMapFromNmerToLatestPath) {
  std::mt19937_64 rng(7);
  for (const std::uint64_t nmer_space : {3ULL, 500ULL, 1ULL << 40}) {
    SCOPED_TRACE(nmer_space);
    JsonValuePaths::Builder builder;
    std::unordered_map<std::uint64_t, std::string> model;
    for (int batch = 0; batch < 30; ++batch) {
      std::vector<FingerprintMap::Pending> chunks;
      std::vector<std::uint32_t> indexes;
      // values is drawn once per batch in 0..199, so a batch can be empty and assign_all then
      // receives empty spans.
      for (int value = 0, values = static_cast<int>(rng() % 200); value < values; ++value) {
        // Paths of every length, the empty one included.
        const std::string path = fmt::format("{:.{}}", fmt::format("v{}.{}.text", batch, value), rng() % 12);
        builder.start_path(path);
        // Each path gets 0 to 4 nmers, so some started paths are never referred to by any chunk.
        for (std::uint64_t n = rng() % 5; n > 0; --n) {
          const std::uint64_t nmer = rng() % nmer_space;
          chunks.push_back({nmer, {}, false});
          indexes.push_back(builder.current_path());
          // The model keeps the last path pushed for an nmer, even within one batch, which is what
          // the checks below require of JsonValuePaths.
          model.insert_or_assign(nmer, path);
        }
      }
      builder.assign_all(chunks, indexes);
    }
    const JsonValuePaths paths = std::move(builder).build();
    ASSERT_EQ(paths.size(), model.size());
    std::size_t walked = 0;
    // Matching size, a walk of exactly size() steps with every key in the model, and the at() loop
    // together rule out skipped or duplicated entries.
    for (const auto [nmer, path] : paths) {
      ASSERT_TRUE(model.contains(nmer));
      EXPECT_EQ(path, model.at(nmer));
      ++walked;
    }
    EXPECT_EQ(walked, model.size());
    for (const auto& [nmer, path] : model) EXPECT_EQ(paths.at(nmer), path);

    const JsonValuePaths copy = paths;
    EXPECT_EQ(copy, paths);
    // Comparing with a default-constructed map shows equality is not trivially true.
    EXPECT_FALSE(copy == JsonValuePaths());
  }
}

TEST(JsonValuePaths, EmptyAndMissing) {
  const JsonValuePaths empty = JsonValuePaths::Builder().build();
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_FALSE(empty.contains(0));
  // A missing key throws std::out_of_range from at, while contains simply answers false.
  EXPECT_THROW((void)empty.at(0), std::out_of_range);

  JsonValuePaths::Builder builder;
  builder.start_path("a.b");
  const FingerprintMap::Pending chunk{0, {}, false};  // nmer 0 is an ordinary key
  const std::uint32_t path = builder.current_path();
  builder.assign_all(std::span(&chunk, 1), std::span(&path, 1));
  const JsonValuePaths paths = std::move(builder).build();
  EXPECT_TRUE(paths.contains(0));
  EXPECT_FALSE(paths.contains(1));
  EXPECT_EQ(paths.at(0), "a.b");
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
