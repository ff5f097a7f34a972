#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <unordered_map>

#include "streaming_core/pipeline/fingerprint_map.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

using Model = std::unordered_map<std::uint64_t, ChunkBytes>;

void expect_same(const FingerprintMap& map, const Model& model) {
  ASSERT_EQ(map.size(), model.size());
  EXPECT_EQ(map.empty(), model.empty());
  std::size_t bytes = 0;
  for (const auto& [nmer, chunk] : map) {
    const auto it = model.find(nmer);
    ASSERT_NE(it, model.end()) << nmer;
    EXPECT_EQ(chunk, it->second) << nmer;
    bytes += chunk.size();
  }
  EXPECT_EQ(map.stored_bytes(), bytes);
  for (const auto& [nmer, chunk] : model) {
    ASSERT_TRUE(map.contains(nmer)) << nmer;
    EXPECT_EQ(map.at(nmer), chunk);
    EXPECT_EQ(map.find(nmer)->first, nmer);
  }
}

// Random inserts, merges and copies against std::unordered_map: narrow key
// spaces force replacements (of equal and of different lengths, enough to
// trigger the reclaiming of replaced bytes), wide ones force index growth.
TEST(FingerprintMap, BehavesLikeAnUnorderedMap) {
  std::mt19937_64 rng(99);
  auto chunk = [&](std::size_t max_len) {
    ChunkBytes b(rng() % max_len);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
  };
  for (const std::uint64_t key_space : {1ULL, 7ULL, 300ULL, 1ULL << 40}) {
    SCOPED_TRACE(key_space);
    FingerprintMap map;
    Model model;
    for (int round = 0; round < 40; ++round) {
      FingerprintMap batch;
      Model batch_model;
      const int n = static_cast<int>(rng() % 2000);
      for (int i = 0; i < n; ++i) {
        // Equal lengths sometimes, so both replacement paths run.
        const std::uint64_t nmer = rng() % key_space;
        const ChunkBytes bytes = chunk(rng() % 3 == 0 ? 2 : 200000 / (n + 1) + 2);
        EXPECT_EQ(batch.insert_or_assign(nmer, bytes), !batch_model.contains(nmer));
        batch_model.insert_or_assign(nmer, bytes);
      }
      expect_same(batch, batch_model);
      if (round % 5 == 0) {
        // A copy owns its bytes: changing the original leaves it as it was.
        const FingerprintMap copy = batch;
        const Model copy_model = batch_model;
        batch.insert_or_assign(0, ChunkBytes{1, 2, 3});
        batch_model.insert_or_assign(0, ChunkBytes{1, 2, 3});
        expect_same(copy, copy_model);
        expect_same(batch, batch_model);
      }
      merge_fingerprints(map, std::move(batch));
      for (auto& [nmer, bytes] : batch_model) model.insert_or_assign(nmer, bytes);
      EXPECT_TRUE(batch.empty());
      expect_same(map, model);
    }
    FingerprintMap copy(map);
    EXPECT_EQ(copy, map);
    FingerprintMap moved(std::move(copy));
    EXPECT_EQ(moved, map);
    EXPECT_TRUE(copy.empty());  // NOLINT: moved-from maps are empty
  }
}

TEST(FingerprintMap, LookupsEqualityAndViews) {
  const ChunkBytes a{1, 2, 3}, b{4, 5};
  FingerprintMap map{{7, a}, {9, b}, {7, b}};
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(7), b);  // the later value wins
  EXPECT_EQ(map.count(9), 1u);
  EXPECT_FALSE(map.contains(8));
  EXPECT_EQ(map.find(8), map.end());
  EXPECT_THROW((void)map.at(8), std::out_of_range);
  EXPECT_EQ(map, (FingerprintMap{{9, b}, {7, b}}));
  EXPECT_NE(map, (FingerprintMap{{9, b}, {7, a}}));
  EXPECT_NE(map, (FingerprintMap{{9, b}}));
  const ChunkView view = map.at(9);
  EXPECT_EQ(view.to_bytes(), b);
  EXPECT_EQ(ChunkBytes(view.begin(), view.end()), b);
  EXPECT_EQ(std::span<const std::uint8_t>(view).size(), 2u);
  // An empty chunk is a value like any other.
  map.insert_or_assign(1, ChunkBytes{});
  EXPECT_TRUE(map.at(1).empty());
  FingerprintMap copy = map;
  EXPECT_EQ(copy, map);
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
