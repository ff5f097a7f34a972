#include "streaming_core/pipeline/json_value_paths.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "base_utils/large_buffer.hpp"
#include "base_utils/mix.hpp"

namespace dodidod::streaming_core::pipeline {
std::string_view JsonValuePaths::path(std::uint32_t index) const {
  const std::size_t begin = index > 1 ? path_ends_[index - 2] : 0;
  return std::string_view(path_bytes_).substr(begin, path_ends_[index - 1] - begin);
}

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

void JsonValuePaths::grow(std::size_t entries) {
  // A load of at most three quarters.
  const std::size_t want = std::max<std::size_t>(16, std::bit_ceil(entries + entries / 3 + 1));
  if (want <= slots_.size()) return;
  auto old = base_utils::large_vector<Slot>(want);
  old.swap(slots_);
  for (const Slot& slot : old)
    if (slot.path != 0) slots_[slot_of(slot.nmer)] = slot;
}

void JsonValuePaths::start_path(std::string_view path) {
  path_bytes_.append(path);
  path_ends_.push_back(path_bytes_.size());
}

void JsonValuePaths::assign_all(std::span<const FingerprintMap::Pending> chunks, std::span<const std::uint32_t> paths) {
  grow(size_ + chunks.size());
  // The table is far larger than the caches: the slots of later chunks are
  // fetched ahead.
  constexpr std::size_t kAhead = 8;
  const auto fetch = [&](std::size_t k) {
    if (k < chunks.size()) __builtin_prefetch(&slots_[home_of(chunks[k].nmer)]);
  };
  for (std::size_t k = 0; k < kAhead; ++k) fetch(k);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    fetch(k + kAhead);
    Slot& slot = slots_[slot_of(chunks[k].nmer)];
    if (slot.path == 0) {
      slot.nmer = chunks[k].nmer;
      ++size_;
    }
    slot.path = paths[k];
  }
}

void JsonValuePaths::insert_or_assign(std::uint64_t nmer, std::string_view path) {
  start_path(path);
  const FingerprintMap::Pending chunk{nmer, {}, false};
  const std::uint32_t index = current_path();
  assign_all(std::span(&chunk, 1), std::span(&index, 1));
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
