#pragma once
// nmer -> path of the JSON value whose chunk it is, a later value taking the
// nmer over. A body gives close to a million such nmers and far fewer values,
// so each path is stored once, in one buffer, and the nmers sit in a flat
// open-addressing table beside the index of their path. A run only appends
// while it reads the body (Builder) and the table is built once, at its full
// size, at the end: no regrowth, and the inserts can fetch ahead. Iteration
// order is unspecified.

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
  struct Slot {
    std::uint64_t nmer = 0;
    std::uint32_t path = 0;  // index + 1 into the paths; 0: empty
  };
  // Every path, one after the other in one buffer; index i + 1 names the i-th.
  struct Paths {
    std::string bytes;
    std::vector<std::size_t> ends;  // where each path ends in `bytes`

    void add(std::string_view path) {
      bytes.append(path);
      ends.push_back(bytes.size());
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
    value_type operator*() const { return {slot_->nmer, owner_->paths_[slot_->path]}; }
    const_iterator& operator++() {
      ++slot_;
      skip_empty();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.slot_ == b.slot_; }

   private:
    friend class JsonValuePaths;
    const_iterator(const JsonValuePaths* owner, const Slot* slot) : owner_(owner), slot_(slot) { skip_empty(); }
    void skip_empty() {
      const Slot* end = owner_->slots_.data() + owner_->slots_.size();
      while (slot_ != end && slot_->path == 0) ++slot_;
    }
    const JsonValuePaths* owner_ = nullptr;
    const Slot* slot_ = nullptr;
  };
  using iterator = const_iterator;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {this, slots_.data()}; }
  const_iterator end() const { return {this, slots_.data() + slots_.size()}; }
  const_iterator find(std::uint64_t nmer) const;
  bool contains(std::uint64_t nmer) const { return find(nmer) != end(); }
  // The nmer's path; throws std::out_of_range when the nmer is absent.
  std::string_view at(std::uint64_t nmer) const;

  class Builder {
   public:
    // The next assignments name this path.
    void start_path(std::string_view path) { paths_.add(path); }
    // Index + 1 of the latest path: what assign_all() takes.
    std::uint32_t current_path() const { return paths_.count(); }
    // Each chunk's nmer to `paths[i]` (an index + 1 of a started path), in order.
    void assign_all(std::span<const FingerprintMap::Pending> chunks, std::span<const std::uint32_t> paths);
    JsonValuePaths build() &&;

   private:
    Paths paths_;
    base_utils::TableVector<Slot> assigned_;  // every assignment, in order
  };

  friend bool operator==(const JsonValuePaths& a, const JsonValuePaths& b);

 private:
  std::size_t home_of(std::uint64_t nmer) const;
  std::size_t slot_of(std::uint64_t nmer) const;

  base_utils::TableVector<Slot> slots_;
  Paths paths_;
  std::size_t size_ = 0;
};

}  // namespace dodidod::streaming_core::pipeline
