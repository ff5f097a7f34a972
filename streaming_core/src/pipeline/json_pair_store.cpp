/*
 * Stores JSON path-to-value pairs in a flat table. entries_ keeps each path's typed value in
 * insertion order, slots_ is a linearly probed index pairing the top half of the path's hash with
 * the entry's position plus one, and texts_ owns the copied paths and texts in an arena along with
 * holders that keep borrowed texts alive. put copies a text and put_held keeps a view of the
 * caller's text plus its holder; both end in put_entry, which either replaces a path's value in
 * place or appends a new entry. head_ tracks the smallest paths in sorted order, and key_order and
 * to_json give the pairs sorted by path.
 */
#include "streaming_core/pipeline/json_pair_store.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "base_utils/large_buffer.hpp"
#include "base_utils/prefetch.hpp"

namespace dodidod::streaming_core::pipeline {
namespace {

// Powers of two only, so the probe wraps with a mask.
constexpr std::size_t kMinSlots = 16;
constexpr std::uint64_t kTagBits = ~std::uint64_t{0xFFFFFFFFu};

// Zero marks an empty slot, hence the stored position plus one.
inline std::size_t entry_of(std::uint64_t slot) { return static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1; }
// The top bits of the hash pick the home slot, so growing the index, which
// walks the old slots in order, writes the new ones almost in order too.
inline std::size_t home_of(std::uint64_t hash, std::size_t slots) {
  return static_cast<std::size_t>(hash >> (64 - std::countr_zero(slots)));
}

// Slots for `entries` entries at a load of at most three quarters.
std::size_t slots_for(std::size_t entries) { return std::max(kMinSlots, std::bit_ceil(entries + entries / 3 + 1)); }

}  // namespace

JsonPairStore::JsonPairStore() : texts_(std::make_shared<Texts>()) {}

std::uint64_t JsonPairStore::hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

// The view points into the store's arena, not into the caller's string.
std::string_view JsonPairStore::path(std::size_t i) const { return {entries_[i].path, entries_[i].path_size}; }

JsonPairStore::Value JsonPairStore::value(std::size_t i) const {
  const Entry& e = entries_[i];
  Value v;
  v.kind = e.kind;
  switch (e.kind) {
    case Kind::Null: break;
    case Kind::Boolean: v.boolean = e.payload != 0; break;
    case Kind::Integer: v.integer = static_cast<std::int64_t>(e.payload); break;
    case Kind::Float: v.number = std::bit_cast<double>(e.payload); break;
    // Text keeps its length in payload and its bytes at e.text; Float round-trips its bits through
    // bit_cast.
    case Kind::Text: v.text = std::string_view(e.text, static_cast<std::size_t>(e.payload)); break;
  }
  return v;
}

std::size_t JsonPairStore::probe(std::string_view path, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash & kTagBits;
  std::size_t i = home_of(hash, slots_.size());
  for (;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return i;
    // Tags are compared first, so most other paths are rejected without reading their bytes.
    if ((slot & kTagBits) == tag && this->path(entry_of(slot)) == path) return i;
  }
}

std::size_t JsonPairStore::find(std::string_view path) const {
  // size() means not found, including for a store whose index was never built.
  if (slots_.empty()) return size();
  const std::uint64_t slot = slots_[probe(path, hash_of(path))];
  return slot == 0 ? size() : entry_of(slot);
}

void JsonPairStore::reserve(std::size_t entries) {
  if (entries > entries_.capacity()) entries_.reserve(entries);
  // Only ever grows.
  if (slots_for(entries) > slots_.size()) grow_index(slots_for(entries));
}

void JsonPairStore::grow_index(std::size_t slots) {
  base_utils::TableVector<std::uint64_t> old(slots, 0);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  // A slot's tag holds the top half of its hash, all the home needs.
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = home_of(slot & kTagBits, slots_.size());
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void JsonPairStore::prefetch(std::string_view path) const {
  if (!slots_.empty()) base_utils::prefetch(&slots_[home_of(hash_of(path), slots_.size())]);
}

void JsonPairStore::add_to_head(std::uint32_t entry) {
  const std::string_view key = path(entry);
  const auto before = [&](std::uint32_t a, std::string_view b) { return path(a) < b; };
  // When head_ is full, a path not smaller than its last one cannot enter. Otherwise the path goes
  // into sorted place and the largest one drops off. Only new paths arrive here, so there are no
  // ties.
  if (head_.size() == kHeadSize && !(key < path(head_.back()))) return;
  head_.insert(std::lower_bound(head_.begin(), head_.end(), key, before), entry);
  if (head_.size() > kHeadSize) head_.pop_back();
}

std::size_t JsonPairStore::put_entry(std::string_view path, const Value& value, const char* text) {
  std::uint64_t payload = 0;
  switch (value.kind) {
    case Kind::Null: break;
    case Kind::Boolean: payload = value.boolean ? 1 : 0; break;
    case Kind::Integer: payload = static_cast<std::uint64_t>(value.integer); break;
    case Kind::Float: payload = std::bit_cast<std::uint64_t>(value.number); break;
    case Kind::Text: payload = value.text.size(); break;
  }
  // Growth comes before the probe, which would otherwise return a slot the rehash moves. With 16
  // slots, the 13th path grows the index to 64 slots.
  if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow_index(slots_for(std::max<std::size_t>(entries_.size() * 2, 8)));
  const std::uint64_t hash = hash_of(path);
  const std::size_t i = probe(path, hash);
  // A known path keeps its index and its head_ place; only its value changes.
  if (slots_[i] != 0) {
    // A replaced text stays in the pages: views of it may still be held.
    Entry& e = entries_[entry_of(slots_[i])];
    e.text = text;
    e.payload = payload;
    e.kind = value.kind;
    return entry_of(slots_[i]);
  }
  // The index plus one must fit in a slot's low 32 bits, and the path length in a 32-bit field.
  if (entries_.size() >= 0xFFFFFFFFu) throw std::length_error("too many JSON pairs");
  if (path.size() > 0xFFFFFFFFu) throw std::length_error("JSON path too long");
  // The path is always copied, even by put_held, because probe reads it back on later lookups.
  const char* stored_path = reinterpret_cast<const char*>(texts_->arena.copy(path.data(), path.size()));
  entries_.push_back({stored_path, text, payload, static_cast<std::uint32_t>(path.size()), value.kind});
  slots_[i] = (hash & kTagBits) | entries_.size();
  add_to_head(static_cast<std::uint32_t>(entries_.size() - 1));
  return entries_.size() - 1;
}

std::size_t JsonPairStore::put(std::string_view path, const Value& value) {
  const char* text = nullptr;
  if (value.kind == Kind::Text)
    text = reinterpret_cast<const char*>(texts_->arena.copy(value.text.data(), value.text.size()));
  return put_entry(path, value, text);
}

std::size_t JsonPairStore::put_held(std::string_view path, std::string_view text,
                                    const std::shared_ptr<const void>& holder) {
  // Consecutive puts with one holder add a single reference; alternating holders add one each
  // time.
  if (holder.get() != last_holder_) {
    texts_->holders.push_back(holder);
    last_holder_ = holder.get();
  }
  return put_entry(path, Value::of_text(text), text.data());
}

std::vector<std::size_t> JsonPairStore::key_order() const {
  std::vector<std::size_t> order(entries_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Paths are unique, so this order has no ties.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return path(a) < path(b); });
  return order;
}

nlohmann::json JsonPairStore::to_json(const Value& value) {
  switch (value.kind) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return value.boolean;
    case Kind::Integer: return value.integer;
    case Kind::Float: return value.number;
    case Kind::Text: return std::string(value.text);
  }
  // Reached only for a kind outside the enum.
  return nullptr;
}

nlohmann::json JsonPairStore::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  auto& members = out.get_ref<nlohmann::json::object_t&>();
  // Keys arrive in ascending order, so each one is hinted at the end.
  for (const std::size_t i : key_order()) members.emplace_hint(members.end(), std::string(path(i)), to_json(value(i)));
  return out;
}

}  // namespace dodidod::streaming_core::pipeline
