/*
 * Tests JsonPairStore, which maps byte-string paths to values. put returns an entry index, path
 * and value read an entry back, and find returns size() for a missing path. key_order lists
 * indices by path bytes, and head lists the smallest paths. The first test checks these against a
 * std::map fed the same random puts. The second checks that texts held in a caller's block, or
 * copied, outlive both the caller's pointer and the store while a keeper exists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "streaming_core/pipeline/json_pair_store.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

using nlohmann::json;
using Value = JsonPairStore::Value;

// Random puts, replacements among them, against an ordered map: the same
// pairs, the same lookups, the same key order (bytes as unsigned) and the
// smallest paths at the head, also where paths share their first eight
// bytes or more, hold NUL bytes or end where another goes on.
TEST(JsonPairStore, BehavesLikeAnOrderedMap) {
  using namespace std::string_view_literals;
  // Pieces chosen to stress ordering: shared prefixes, digits, an empty piece, a NUL, and bytes at
  // or above 0x80.
  static constexpr std::string_view parts[] = {
      "a", "b", "0", "10", "9", ".", "\xc3\xa9", "z", "", "abcdefgh", "abcdefg", "1234567", "\0"sv, "\xff", "0.0000000"};
  // A fixed seed makes each run generate the same paths.
  std::mt19937_64 rng(7);
  JsonPairStore store;
  std::map<std::string, json> model;
  std::vector<std::string> texts;  // the caller's copies die at once: the store copies
  for (int i = 0; i < 3000; ++i) {
    // These starts make many paths share eight or more leading bytes.
    static constexpr std::string_view starts[] = {"", "", "abcdefgh", "\0\0\0\0\0\0\0\0"sv};
    std::string path(starts[rng() % std::size(starts)]);
    for (std::size_t k = 0, n = rng() % 4; k < n; ++k) path += parts[rng() % std::size(parts)];
    Value value;
    std::string text = "t" + std::to_string(rng() % 1000);
    switch (rng() % 5) {
      case 0: value = Value::null(); break;
      case 1: value = Value::of_bool(rng() % 2 == 0); break;
      // Shifting by 0 to 63 bits spreads the integers over all magnitudes, negatives included.
      case 2: value = Value::of_int(static_cast<std::int64_t>(rng()) >> (rng() % 64)); break;
      case 3: value = Value::of_float(static_cast<double>(rng() % 100000) / 7.0); break;
      default: value = Value::of_text(text); break;
    }
    // A repeated path replaces its value, so the store never grows past the model.
    const std::size_t at = store.put(path, value);
    EXPECT_EQ(store.path(at), path);
    EXPECT_EQ(JsonPairStore::to_json(store.value(at)), JsonPairStore::to_json(value));
    model[path] = JsonPairStore::to_json(value);
  }
  ASSERT_EQ(store.size(), model.size());
  EXPECT_EQ(store.to_json(), json(model));
  for (const auto& [path, value] : model) {
    const std::size_t at = store.find(path);
    ASSERT_LT(at, store.size()) << path;
    EXPECT_EQ(JsonPairStore::to_json(store.value(at)), value);
  }
  // A missing path yields size(), one past the last index.
  EXPECT_EQ(store.find("absent/path"), store.size());

  std::vector<std::string> order;
  for (const std::size_t i : store.key_order()) order.emplace_back(store.path(i));
  std::vector<std::string> want;
  for (const auto& [path, value] : model) want.push_back(path);
  EXPECT_EQ(order, want);
  std::vector<std::string> head;
  for (const std::uint32_t i : store.head()) head.emplace_back(store.path(i));
  // The head is at most kHeadSize long, even when fewer pairs exist.
  want.resize(std::min(want.size(), JsonPairStore::kHeadSize));
  EXPECT_EQ(head, want);
}

TEST(JsonPairStore, HeldTextsLiveAsLongAsTheStoreOrItsKeeper) {
  auto block = std::make_shared<const std::string>("{\"k\": \"a text left where it lies\"}");
  // Offset 7 skips the seven bytes before the value, and 25 is the value's length.
  const std::string_view text = std::string_view(*block).substr(7, 25);
  JsonPairStore store;
  store.put_held("k", text, block);
  store.put("copied", Value::of_text(std::string("a copied text")));
  // From here on the store's reference is the block's only owner.
  block.reset();
  auto keeper = store.keeper();
  const std::string_view held = store.value(store.find("k")).text;
  const std::string_view copied = store.value(store.find("copied")).text;
  // The held text points into the block; it was not copied.
  EXPECT_EQ(held.data(), text.data());
  { JsonPairStore gone = std::move(store); }
  EXPECT_EQ(held, "a text left where it lies");
  EXPECT_EQ(copied, "a copied text");
}

}  // namespace
}  // namespace dodidod::streaming_core::pipeline
