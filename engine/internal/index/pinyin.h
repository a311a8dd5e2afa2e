// Pinyin keys of Han names: the full key (toneless pinyin of every Han
// character, concatenated) and the initials key (the first letter of each
// syllable), the containment test queries use, and pinyinTable, the packed
// per-record store of both keys. Functions are pure and thread-safe; a
// pinyinTable is guarded by its owning Index's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/sparse.h"

namespace trawld::index {

// Appends the toneless syllable of `r` to `full` and its first letter to
// `initials`; false (nothing appended) when `r` has no reading.
bool appendPinyinSyllable(std::string& full, std::string& initials, char32_t r);

// The keys of a name; false when the name has no Han character with a
// reading.
bool pinyinKeys(std::string_view name, std::string* full, std::string* initials);

// Whether `query` matches the keys: a substring of either key, or (for a
// query of letters a-z only) a subsequence of the initials. The empty query
// never matches.
bool pinyinContains(std::string_view full, std::string_view initials, std::string_view query);

// Whether bit i is set in a bit set of 64-bit words (false beyond its end).
inline bool bitsTest(const std::vector<uint64_t>& bits, int64_t i) {
  if (i < 0) return false;
  const size_t w = static_cast<size_t>(i) >> 6;
  return w < bits.size() && ((bits[w] >> (i & 63)) & 1) != 0;
}

// Sets bit i, growing the set as needed.
inline void bitsSet(std::vector<uint64_t>& bits, int64_t i) {
  const size_t w = static_cast<size_t>(i) >> 6;
  if (w >= bits.size()) bits.resize(w + 1, 0);
  bits[w] |= uint64_t{1} << (i & 63);
}

// The pinyin keys of every record that has any. An entry in `arena` is the
// full key's length and the initials key's length (16-bit little-endian
// each), then both keys. Only records with keys have an offset: `has` marks
// them and its rank finds their offset, so a record without keys costs one
// bit.
class pinyinTable {
 public:
  // Stores the keys of record `id` (ignored for a negative id). Setting an
  // id again appends a new entry; the old bytes stay unreferenced.
  void set(int32_t id, std::string_view full, std::string_view initials);
  // The keys of record `id`; false when it has none.
  bool get(int32_t id, std::string_view* full, std::string_view* initials) const;
  // The keys of the k-th record that has them, counting from the lowest id.
  bool getAtRank(size_t k, std::string_view* full, std::string_view* initials) const;
  // Makes room for ids up to `id`; ids beyond the set already read as
  // having no keys, so this is free.
  void grow(int32_t id);
  // Makes room for `count` records' keys of `bytes` bytes in all, with ids
  // below `ids`, so that filling a new table moves nothing.
  void reserve(int32_t ids, size_t count, size_t bytes);
  bool hasKey(int32_t id) const { return has_.test(id); }
  // Bit i set: record i has keys.
  const std::vector<uint64_t>& keyBits() const { return has_.words(); }
  void reset();

  size_t memoryBytes() const;

 private:
  friend struct pinyinTableProbe;  // lets tests damage the raw vectors

  std::vector<uint32_t> offs_;  // by rank in has_: 1 + the entry's offset in arena_
  std::vector<uint8_t> arena_;
  rankedBits has_;
};

}  // namespace trawld::index
