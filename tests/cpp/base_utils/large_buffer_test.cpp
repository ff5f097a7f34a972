#include "base_utils/large_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

using dodidod::base_utils::allocate_table;
using dodidod::base_utils::free_table;
using dodidod::base_utils::kept_table_bytes;
using dodidod::base_utils::kKeptTableBytes;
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

// A table let go is the next one of about its size: its pages are not
// faulted in afresh (they still hold what the last table wrote), and a table
// made in them holds only its own values.
TEST(TableMemory, ATableLetGoServesTheNextOfItsSize) {
  constexpr std::size_t kBytes = std::size_t{5} << 20;
  auto* first = static_cast<std::uint8_t*>(allocate_table(kBytes));
  std::memset(first, 0xA5, kBytes);
  free_table(first, kBytes);
  EXPECT_GE(kept_table_bytes(), kBytes);
  // Another request of the same rounded size takes the kept block.
  auto* again = static_cast<std::uint8_t*>(allocate_table(kBytes - 4096));
  EXPECT_EQ(again[0], 0xA5);
  EXPECT_EQ(again[kBytes - 4097], 0xA5);
  free_table(again, kBytes - 4096);

  TableVector<std::uint64_t> table(kBytes / sizeof(std::uint64_t), 0);
  EXPECT_EQ(std::accumulate(table.begin(), table.end(), std::uint64_t{0}), 0u);
}

// Whatever is let go, the kept blocks stay within their bound, and every
// block is held by one table at a time: tables made and dropped at random
// on several threads each find their own values.
TEST(TableMemory, KeptBlocksStayBoundedAndServeOneTableAtATime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 7919 + 1);
      for (int round = 0; round < kRounds; ++round) {
        // 1 to 24 MiB: several rounded sizes, some past what a few can keep together.
        const std::size_t words = (kMappedFrom + rng() % (std::size_t{23} << 20)) / sizeof(std::uint64_t);
        const std::uint64_t mark = (static_cast<std::uint64_t>(t) << 32) | static_cast<std::uint64_t>(round);
        TableVector<std::uint64_t> table(words, mark);
        // Another thread writing into the same block would show here.
        std::this_thread::yield();
        for (std::size_t i = 0; i < words; i += 4099)
          if (table[i] != mark) ++failures[static_cast<std::size_t>(t)];
        if (table.back() != mark) ++failures[static_cast<std::size_t>(t)];
        if (kept_table_bytes() > kKeptTableBytes) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
  EXPECT_LE(kept_table_bytes(), kKeptTableBytes);
}

}  // namespace
