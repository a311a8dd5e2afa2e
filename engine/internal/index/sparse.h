// Compact per-record stores for the few records that have a value: a bit
// set over record ids with constant-time rank (rankedBits), and texts kept
// only for the ids whose bit is set (sparseTexts). Values are found by the
// rank of their id, so a record without a value costs one bit, not an
// offset. Setting ids in increasing order (the way records are appended) is
// constant time; setting a lower id works but moves later entries.
//
// Plain values; guarded by the owning Index's lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace trawld::index {

class rankedBits {
 public:
  bool test(int64_t id) const {
    if (id < 0) return false;
    const size_t w = static_cast<size_t>(id) >> 6;
    return w < bits_.size() && ((bits_[w] >> (id & 63)) & 1) != 0;
  }
  // The number of set bits below `id` (id >= 0).
  size_t rank(int64_t id) const;
  // Sets the bit of `id` (id >= 0); false when it was already set.
  bool set(int64_t id);
  // Extends the set with clear bits to cover `id`.
  void grow(int64_t id);
  // Makes room for ids below `ids` without changing the set.
  void reserve(int64_t ids);
  void reset();
  size_t count() const { return count_; }
  const std::vector<uint64_t>& words() const { return bits_; }
  size_t memoryBytes() const { return bits_.capacity() * sizeof(uint64_t) + rank_.capacity() * sizeof(uint32_t); }

 private:
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> rank_;  // set bits in the words before each word
  size_t count_ = 0;
};

class sparseTexts {
 public:
  bool has(int64_t id) const { return bits_.test(id); }
  // Stores the text of `id` (ignored for a negative id), replacing an
  // earlier one.
  void set(int64_t id, std::string_view text);
  // The text of `id`; false when it has none.
  bool get(int64_t id, std::string_view* text) const;
  // The text of the k-th id in the set, counting from the lowest
  // (k < bits().count()).
  std::string_view textAtRank(size_t k) const { return {arena_.data() + starts_[k], lens_[k]}; }
  // Makes room for `count` texts of `bytes` bytes in all, with ids below
  // `ids`, so that filling a new set moves nothing.
  void reserve(int64_t ids, size_t count, size_t bytes);
  void reset();
  const rankedBits& bits() const { return bits_; }
  size_t memoryBytes() const;

 private:
  rankedBits bits_;
  std::vector<uint32_t> starts_;  // by rank
  std::vector<uint32_t> lens_;    // by rank
  std::vector<char> arena_;
};

}  // namespace trawld::index
