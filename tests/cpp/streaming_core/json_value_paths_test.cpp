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
    JsonValuePaths paths;
    std::unordered_map<std::uint64_t, std::string> model;
    for (int batch = 0; batch < 30; ++batch) {
      std::vector<FingerprintMap::Pending> chunks;
      std::vector<std::uint32_t> indexes;
      for (int value = 0, values = static_cast<int>(rng() % 200); value < values; ++value) {
        // Paths of every length, the empty one included.
        const std::string path = fmt::format("{:.{}}", fmt::format("v{}.{}.text", batch, value), rng() % 12);
        paths.start_path(path);
        for (std::uint64_t n = rng() % 5; n > 0; --n) {
          const std::uint64_t nmer = rng() % nmer_space;
          chunks.push_back({nmer, {}, false});
          indexes.push_back(paths.current_path());
          model.insert_or_assign(nmer, path);
        }
      }
      paths.assign_all(chunks, indexes);
      ASSERT_EQ(paths.size(), model.size());
    }
    std::size_t walked = 0;
    for (const auto [nmer, path] : paths) {
      ASSERT_TRUE(model.contains(nmer));
      EXPECT_EQ(path, model.at(nmer));
      ++walked;
    }
    EXPECT_EQ(walked, model.size());
    for (const auto& [nmer, path] : model) EXPECT_EQ(paths.at(nmer), path);

    JsonValuePaths copy = paths;
    EXPECT_EQ(copy, paths);
    copy.insert_or_assign(nmer_space + 1, "added");
    EXPECT_FALSE(copy == paths);
    EXPECT_EQ(copy.at(nmer_space + 1), "added");
  }
}

TEST(JsonValuePaths, EmptyAndMissing) {
  JsonValuePaths paths;
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(paths.begin(), paths.end());
  EXPECT_FALSE(paths.contains(0));
  EXPECT_THROW((void)paths.at(0), std::out_of_range);
  paths.insert_or_assign(0, "a.b");  // nmer 0 is an ordinary key
  EXPECT_TRUE(paths.contains(0));
  EXPECT_FALSE(paths.contains(1));
  EXPECT_EQ(paths.at(0), "a.b");
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
