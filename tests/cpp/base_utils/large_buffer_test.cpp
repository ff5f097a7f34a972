#include "base_utils/large_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <utility>

namespace {

using dodidod::base_utils::kMappedFrom;
using dodidod::base_utils::TableVector;

// Tables cross the mapping size as they grow and shrink: their contents must
// survive every move between the two kinds of memory.
TEST(TableVector, KeepsItsContentsAcrossTheMappingSize) {
  const std::size_t past = kMappedFrom / sizeof(std::uint64_t) * 3 + 5;
  TableVector<std::uint64_t> table;
  for (std::uint64_t i = 0; i < past; ++i) table.push_back(i * 7);
  ASSERT_EQ(table.size(), past);
  for (std::uint64_t i = 0; i < past; i += 4099) EXPECT_EQ(table[i], i * 7);

  TableVector<std::uint64_t> copy = table;
  TableVector<std::uint64_t> small(10, 3);
  small.swap(copy);
  EXPECT_EQ(small, table);
  EXPECT_EQ(copy, TableVector<std::uint64_t>(10, 3));

  table.resize(100);
  table.shrink_to_fit();
  EXPECT_EQ(table.back(), 99u * 7);
  TableVector<std::uint64_t> moved = std::move(small);
  EXPECT_EQ(moved.size(), past);
  EXPECT_EQ(moved[past - 1], (past - 1) * 7);
}

// Large enough for the huge-page advice as well.
TEST(TableVector, ATableOfHugePagesHoldsItsValues) {
  TableVector<std::uint32_t> table(kMappedFrom, 0);
  EXPECT_EQ(std::accumulate(table.begin(), table.end(), std::uint64_t{0}), 0u);
  table.assign(kMappedFrom, 1);
  EXPECT_EQ(std::accumulate(table.begin(), table.end(), std::uint64_t{0}), kMappedFrom);
}

}  // namespace
