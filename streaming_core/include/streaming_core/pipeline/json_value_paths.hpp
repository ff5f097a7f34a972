#pragma once
// nmer -> path of the JSON value whose chunk it is, a later value taking the
// nmer over. A body gives close to a million such nmers and far fewer values,
// so each path is stored once, in one buffer, and the nmers sit in flat
// lists, in the order they first came, beside the index of their path, with
// an open-addressing index over them. The run fills it as its values are
// chunked, so nothing is left to build once the body is read, and the
// order of the nmers does not depend on how large the index grew.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base_utils/large_buffer.hpp"
#include "streaming_core/pipeline/fingerprint_map.hpp"

namespace dodidod::streaming_core::pipeline {

class JsonValuePaths {
  // Every path, one after the other in one buffer; index i + 1 names the i-th.
  struct Paths {
    std::string bytes;
    std::vector<std::size_t> ends;  // where each path ends in `bytes`

    void add(std::string_view path) {
      bytes.append(path);
      ends.push_back(bytes.size());
    }
    void reserve(std::size_t paths, std::size_t path_bytes) {
      bytes.reserve(path_bytes);
      ends.reserve(paths);
    }
    std::uint32_t count() const { return static_cast<std::uint32_t>(ends.size()); }
    std::string_view operator[](std::uint32_t index) const {
      const std::size_t begin = index > 1 ? ends[index - 2] : 0;
      return std::string_view(bytes).substr(begin, ends[index - 1] - begin);
    }
  };

 public:
  using key_type = std::uint64_t;
  using value_type = std::pair<std::uint64_t, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = JsonValuePaths::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return {owner_->nmers_[at_], owner_->paths_[owner_->path_of_[at_]]}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class JsonValuePaths;
    const_iterator(const JsonValuePaths* owner, std::size_t at) : owner_(owner), at_(at) {}
    const JsonValuePaths* owner_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  std::size_t size() const { return nmers_.size(); }
  bool empty() const { return nmers_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, nmers_.size()}; }
  const_iterator find(std::uint64_t nmer) const;
  bool contains(std::uint64_t nmer) const { return find(nmer) != end(); }
  // The nmer's path; throws std::out_of_range when the nmer is absent.
  std::string_view at(std::uint64_t nmer) const;

  // Filled in order, as the run chunks its values.
  class Builder;

  friend bool operator==(const JsonValuePaths& a, const JsonValuePaths& b);

 private:
  // Slot of `nmer` in the index: its entry, or the empty slot to fill.
  std::size_t slot_of(std::uint64_t nmer) const;
  void reserve(std::size_t nmers);
  void rehash(std::size_t slots);
  void prefetch(std::uint64_t nmer) const;

  base_utils::TableVector<std::uint64_t> nmers_;  // in the order they first came
  base_utils::TableVector<std::uint32_t> path_of_;  // per nmer: index + 1 of its path
  // 0: empty; else the nmer's index + 1 (half the memory of a slot that
  // kept a hash tag beside it, and the run holds its table to the end).
  base_utils::TableVector<std::uint32_t> slots_;
  Paths paths_;
};

class JsonValuePaths::Builder {
 public:
  // The next assignments name this path.
  void start_path(std::string_view path) { paths_.paths_.add(path); }
  // Index + 1 of the latest path: what assign_all() takes.
  std::uint32_t current_path() const { return paths_.paths_.count(); }
  // Each chunk's nmer to `paths[i]` (an index + 1 of a started path), in order.
  void assign_all(std::span<const FingerprintMap::Pending> chunks, std::span<const std::uint32_t> paths);
  // Room for `nmers` distinct nmers and `paths` paths of `path_bytes` bytes
  // in all without regrowing.
  void reserve(std::size_t nmers, std::size_t paths, std::size_t path_bytes) {
    reserve_nmers(nmers);
    reserve_paths(paths, path_bytes);
  }
  // Its two halves, for a caller that starts paths on one thread and
  // assigns nmers on another.
  void reserve_nmers(std::size_t nmers) { paths_.reserve(nmers); }
  void reserve_paths(std::size_t paths, std::size_t path_bytes) { paths_.paths_.reserve(paths, path_bytes); }
  std::size_t size() const { return paths_.size(); }
  std::size_t paths() const { return paths_.paths_.count(); }
  std::size_t path_bytes() const { return paths_.paths_.bytes.size(); }
  JsonValuePaths build() && { return std::move(paths_); }

 private:
  JsonValuePaths paths_;
};

}  // namespace dodidod::streaming_core::pipeline
