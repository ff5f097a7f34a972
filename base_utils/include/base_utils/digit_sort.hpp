#pragma once
// Items sorted by a 64-bit key, its digits of 11 bits least significant
// first, each pass stable: far fewer steps than comparisons for lists of
// thousands and more. A digit every key shares is passed over (the keys of
// one list often begin alike).

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dodidod::base_utils {

// Sorts `items` by `key(item)`; items of equal keys keep their order.
// `other`, of the items' size, is the passes' second list (a large one from
// large_vector(), which gives its memory back once let go).
template <class T, class Key>
void sort_by_key_digits(std::vector<T>& items, Key key, std::vector<T> other) {
  constexpr int kBits = 11;
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  constexpr std::size_t kBins = std::size_t{1} << kBits;
  const std::size_t n = items.size();
  if (n < 2) return;
  const auto digit = [&](const T& item, int d) {
    return static_cast<std::size_t>(key(item) >> (kBits * d)) & (kBins - 1);
  };
  std::vector<std::array<std::size_t, kBins>> counts(kDigits, std::array<std::size_t, kBins>{});
  for (const T& item : items)
    for (int d = 0; d < kDigits; ++d) ++counts[d][digit(item, d)];
  for (int d = 0; d < kDigits; ++d) {
    auto& count = counts[d];
    if (count[digit(items[0], d)] == n) continue;  // one value there: nothing to sort by
    std::size_t at = 0;
    for (std::size_t& c : count) at += std::exchange(c, at);
    for (const T& item : items) other[count[digit(item, d)]++] = item;
    items.swap(other);
  }
}

}  // namespace dodidod::base_utils
