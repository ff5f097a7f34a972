#include "streaming_core/pipeline/json_value_paths.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "base_utils/large_buffer.hpp"
#include "base_utils/mix.hpp"
#include "base_utils/prefetch.hpp"

namespace dodidod::streaming_core::pipeline {

std::size_t JsonValuePaths::home_of(std::uint64_t nmer) const {
  return static_cast<std::size_t>(base_utils::mix_bits(nmer)) & (slots_.size() - 1);
}

std::size_t JsonValuePaths::slot_of(std::uint64_t nmer) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home_of(nmer);
  while (slots_[i].path != 0 && slots_[i].nmer != nmer) i = (i + 1) & mask;
  return i;
}

JsonValuePaths::const_iterator JsonValuePaths::find(std::uint64_t nmer) const {
  if (size_ == 0) return end();
  const std::size_t i = slot_of(nmer);
  return slots_[i].path == 0 ? end() : const_iterator(this, slots_.data() + i);
}

std::string_view JsonValuePaths::at(std::uint64_t nmer) const {
  const auto it = find(nmer);
  if (it == end()) throw std::out_of_range("JsonValuePaths::at: no such nmer");
  return (*it).second;
}

void JsonValuePaths::Builder::assign_all(std::span<const FingerprintMap::Pending> chunks,
                                         std::span<const std::uint32_t> paths) {
  for (std::size_t k = 0; k < chunks.size(); ++k) assigned_.push_back({chunks[k].nmer, paths[k]});
}

JsonValuePaths JsonValuePaths::Builder::build() && {
  JsonValuePaths out;
  out.paths_ = std::move(paths_);
  // A load of at most three quarters however many of the nmers repeat.
  const std::size_t n = assigned_.size();
  out.slots_ = base_utils::TableVector<Slot>(n == 0 ? 0 : std::max<std::size_t>(16, std::bit_ceil(n + n / 3 + 1)));
  // The table is far larger than the caches: later slots are fetched ahead.
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) base_utils::prefetch(&out.slots_[out.home_of(assigned_[k + kAhead].nmer)]);
    Slot& slot = out.slots_[out.slot_of(assigned_[k].nmer)];
    if (slot.path == 0) {
      slot.nmer = assigned_[k].nmer;
      ++out.size_;
    }
    slot.path = assigned_[k].path;
  }
  assigned_ = {};
  return out;
}

bool operator==(const JsonValuePaths& a, const JsonValuePaths& b) {
  if (a.size() != b.size()) return false;
  for (const auto [nmer, path] : a) {
    const auto it = b.find(nmer);
    if (it == b.end() || (*it).second != path) return false;
  }
  return true;
}

}  // namespace dodidod::streaming_core::pipeline
