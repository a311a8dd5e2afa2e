/*
 * Runs lookups and edits as linear probes that start at the low bits of the path hash and wrap
 * around the slot array; the masking needs a power-of-two length. Inserts first grow the table if
 * it is due and then make sure tags exist, so the probe works on the final arrays. Removals leave
 * tombstones, which inserts reuse and a rebuild drops. The counters decide when to rebuild, so an
 * edit that fills or empties a slot adjusts them in the same step.
 */
#include "index/table.h"

#include "base/mutex.h"
#include "index/index.h"
#include "index/platform.h"

namespace trawld::index {

pathTable pathTable::newPathTable(int64_t n) {
  // For n = 12, 16 slots give 16 * 7 / 10 = 11, which is too few, so the length becomes 32.
  size_t len = 16;
  while (static_cast<int64_t>(len * 7 / 10) < n) len *= 2;
  pathTable t;
  t.slots_.assign(len, 0);
  t.tags_.assign(len, 0);
  return t;
}

int32_t pathTable::get(const Index& ix, std::string_view path) const { return get(ix, path, pathHash(path)); }

int32_t pathTable::get(const Index& ix, std::string_view path, uint64_t hash) const NO_THREAD_SAFETY_ANALYSIS {
  const size_t len = slots_.size();
  if (len == 0) return -1;
  const size_t mask = len - 1;
  const uint8_t tag = tagOf(hash);
  size_t i = static_cast<size_t>(hash) & mask;
  // Tombstones are stepped over, because the key may lie beyond one. The bound on n ends the
  // search in a table that has no empty slot.
  for (size_t n = 0; n < len; ++n, i = (i + 1) & mask) {
    const int32_t v = slots_[i];
    if (v == 0) return -1;
    if (v > 0 && tagMatches(i, tag) && ix.pathMatchesLocked(v - 1, path)) return v - 1;
  }
  return -1;
}

largeVector<uint8_t> pathTable::tagsOf(const largeVector<int32_t>& slots, const largeVector<uint64_t>& hashes) {
  largeVector<uint8_t> tags(slots.size(), 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    const int32_t v = slots[i];
    if (v <= 0) continue;
    const auto id = static_cast<size_t>(v - 1);
    // Uses the same fallback hash as rebuild, so an entry's tag is the same whichever of the two
    // computes it.
    tags[i] = tagOf(id < hashes.size() ? hashes[id] : kPathHashSeed);
  }
  return tags;
}

void pathTable::ensureTags(const Index& ix) NO_THREAD_SAFETY_ANALYSIS {
  // setSlot writes a tag only when the array exists, so edits call this first to keep one tag per
  // slot.
  if (!tags_.empty() || slots_.empty()) return;
  tags_ = tagsOf(slots_, ix.pathHashesLocked());
}

void pathTable::growIfFull(const Index& ix) {
  const auto len = static_cast<int64_t>(slots_.size());
  // With 2048 slots the limit is 14336: a count of 1432 gives 14330 and stays, 1433 gives 14340
  // and grows. Tombstones add to the load only once they fill a quarter of the slots.
  if (count * 10 + 10 >= len * 7 || ((count + tombs) * 10 + 10 >= len * 7 && tombs * 4 >= len)) grow(ix);
}

void pathTable::insertAbsent(const Index& ix, uint64_t hash, int32_t id) {
  // Growing comes first because it replaces the slots and builds their tags; the mask must be
  // taken from the final length.
  growIfFull(ix);
  ensureTags(ix);
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  // The first tombstone or empty slot: where set would put a new key.
  while (slots_[i] > 0) i = (i + 1) & mask;
  if (slots_[i] < 0) --tombs;
  setSlot(i, id + 1, hash);
  ++count;
}

bool pathTable::set(const Index& ix, std::string_view path, int32_t id) NO_THREAD_SAFETY_ANALYSIS {
  growIfFull(ix);
  ensureTags(ix);
  const auto len = static_cast<int64_t>(slots_.size());
  const size_t mask = static_cast<size_t>(len) - 1;
  const uint64_t hash = pathHash(path);
  const uint8_t tag = tagOf(hash);
  size_t i = static_cast<size_t>(hash) & mask;
  int64_t firstTomb = -1;
  for (int64_t n = 0; n < len; ++n, i = (i + 1) & mask) {
    const int32_t v = slots_[i];
    if (v == 0) {
      if (firstTomb >= 0) {
        setSlot(static_cast<size_t>(firstTomb), id + 1, hash);
        --tombs;
      } else {
        setSlot(i, id + 1, hash);
      }
      ++count;
      return true;
    }
    if (v < 0) {
      // Remembers the first reusable slot but keeps probing: the key may still follow, and
      // stopping here would store it twice.
      if (firstTomb < 0) firstTomb = static_cast<int64_t>(i);
      continue;
    }
    if (tagMatches(i, tag) && ix.pathMatchesLocked(v - 1, path)) {
      // The key is the same, so its tag and the counters stay as they are.
      slots_[i] = id + 1;
      return false;
    }
  }
  // Unreachable while the counters are right: the growth rule keeps an
  // empty slot. Reuse a tombstone rather than lose the entry.
  if (firstTomb >= 0) {
    setSlot(static_cast<size_t>(firstTomb), id + 1, hash);
    --tombs;
    ++count;
    return true;
  }
  grow(ix);
  return set(ix, path, id);
}

int32_t pathTable::remove(const Index& ix, std::string_view path) NO_THREAD_SAFETY_ANALYSIS {
  const size_t len = slots_.size();
  if (len == 0) return -1;
  ensureTags(ix);
  const size_t mask = len - 1;
  const uint64_t hash = pathHash(path);
  const uint8_t tag = tagOf(hash);
  size_t i = static_cast<size_t>(hash) & mask;
  for (size_t n = 0; n < len; ++n, i = (i + 1) & mask) {
    const int32_t v = slots_[i];
    if (v == 0) return -1;
    if (v > 0 && tagMatches(i, tag) && ix.pathMatchesLocked(v - 1, path)) {
      // Writing 0 here would cut the probe sequences that pass through this slot and hide later
      // keys. The old tag may stay, since tags are read only for slots above 0.
      slots_[i] = -1;
      --count;
      ++tombs;
      // With 2048 slots, 512 tombstones are exactly a quarter and stay; the 513th triggers the
      // rehash. The id to return is already in v.
      if (tombs * 4 > static_cast<int64_t>(len)) rehash(ix);
      return v - 1;
    }
  }
  return -1;
}

void pathTable::grow(const Index& ix) { rebuild(ix, slots_.size() * 2); }

void pathTable::rehash(const Index& ix) { rebuild(ix, slots_.size()); }

void pathTable::rebuild(const Index& ix, size_t len) NO_THREAD_SAFETY_ANALYSIS {
  largeVector<int32_t> old;
  // The old slots are moved out first, so that the member can be cleared and refilled while they
  // are read.
  old.swap(slots_);
  slots_.assign(len, 0);
  tags_.assign(len, 0);
  count = 0;
  tombs = 0;
  // Keys in a table are unique, so each entry goes to the first empty slot
  // of its probe sequence without comparing keys; the hashes of all paths
  // come from one pass over the records instead of building every path.
  const largeVector<uint64_t> hashes = ix.pathHashesLocked();
  const size_t mask = len - 1;
  for (const int32_t v : old) {
    if (v <= 0) continue;
    const auto id = static_cast<size_t>(v - 1);
    // An id beyond the records (a damaged table) has the empty path.
    const uint64_t h = id < hashes.size() ? hashes[id] : kPathHashSeed;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    setSlot(i, v, h);
    ++count;
  }
}

largeVector<int32_t> pathTable::reset(largeVector<int32_t> slots, largeVector<uint8_t> tags) {
  slots_.swap(slots);
  // Tags of another length cannot match the slots and are dropped, to be computed by the first
  // edit. The counters must be set before that edit, because the growth rule reads them.
  tags_ = tags.size() == slots_.size() ? std::move(tags) : largeVector<uint8_t>();
  count = 0;
  tombs = 0;
  return slots;
}

}  // namespace trawld::index
