/*
 * Finds a text by counting: the rank of an id, one stored count plus one popcount, is the index of
 * its entry in two parallel arrays, which point into one arena of bytes. Setting a new id changes
 * the bit set and both arrays together, since a rank is only meaningful while they agree. Texts
 * are appended to the arena, so replacing one repoints its entry and leaves the old bytes in place
 * until reset.
 */
#include "index/sparse.h"

#include <bit>

namespace trawld::index {

size_t rankedBits::rank(int64_t id) const {
  const size_t w = static_cast<size_t>(id) >> 6;
  if (w >= bits_.size()) return count_;
  // For id 70, w is 1 and the mask keeps the low six bits, so ids 64 to 69 are counted and 70 is
  // not.
  const uint64_t below = (id & 63) == 0 ? 0 : bits_[w] & ((uint64_t{1} << (id & 63)) - 1);
  return rank_[w] + static_cast<size_t>(std::popcount(below));
}

void rankedBits::grow(int64_t id) {
  if (id < 0) return;
  const size_t words = (static_cast<size_t>(id) >> 6) + 1;
  if (words <= bits_.size()) return;
  bits_.resize(words, 0);
  // The new words lie after every set bit, so each starts with the full count.
  rank_.resize(words, static_cast<uint32_t>(count_));
}

void rankedBits::reserve(int64_t ids) {
  if (ids <= 0) return;
  const size_t words = (static_cast<size_t>(ids - 1) >> 6) + 1;
  bits_.reserve(words);
  rank_.reserve(words);
}

bool rankedBits::set(int64_t id) {
  if (test(id)) return false;
  grow(id);
  const size_t w = static_cast<size_t>(id) >> 6;
  bits_[w] |= uint64_t{1} << (id & 63);
  // Each later word has one more bit before it; when w is the last word there is nothing to do.
  for (size_t k = w + 1; k < rank_.size(); ++k) ++rank_[k];
  ++count_;
  return true;
}

void rankedBits::reset() {
  std::vector<uint64_t>().swap(bits_);
  std::vector<uint32_t>().swap(rank_);
  count_ = 0;
}

void sparseTexts::reserve(int64_t ids, size_t count, size_t bytes) {
  bits_.reserve(ids);
  starts_.reserve(count);
  lens_.reserve(count);
  arena_.reserve(bytes);
}

void sparseTexts::set(int64_t id, std::string_view text) {
  if (id < 0) return;
  const auto start = static_cast<uint32_t>(arena_.size());
  arena_.insert(arena_.end(), text.begin(), text.end());
  const size_t k = bits_.rank(id);
  if (bits_.set(id)) {
    starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(k), start);
    lens_.insert(lens_.begin() + static_cast<std::ptrdiff_t>(k), static_cast<uint32_t>(text.size()));
  } else {
    starts_[k] = start;
    lens_[k] = static_cast<uint32_t>(text.size());
  }
}

// The view points into the arena, so a later set that reallocates it, or a reset, leaves the view
// dangling.
bool sparseTexts::get(int64_t id, std::string_view* text) const {
  if (!bits_.test(id)) return false;
  const size_t k = bits_.rank(id);
  *text = std::string_view(arena_.data() + starts_[k], lens_[k]);
  return true;
}

void sparseTexts::reset() {
  bits_.reset();
  std::vector<uint32_t>().swap(starts_);
  std::vector<uint32_t>().swap(lens_);
  std::vector<char>().swap(arena_);
}

size_t sparseTexts::memoryBytes() const {
  return bits_.memoryBytes() + (starts_.capacity() + lens_.capacity()) * sizeof(uint32_t) + arena_.capacity();
}

}  // namespace trawld::index
