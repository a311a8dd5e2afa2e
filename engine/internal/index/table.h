// pathTable finds a record id by full path. Open addressing with linear
// probing; slots hold record ids only (id + 1; 0 empty; below 0 a
// tombstone), and a slot's key is the full path of its record, compared by
// walking the record's parent chain (Index::pathMatchesLocked), so the table
// costs four bytes per slot and stores no text. Beside each slot sits one
// byte of its key's hash (a tag), so that a probe compares a path only when
// the tags agree: most probes that would walk a record's parent chain end
// at one byte. A table installed by reset has no tags until its first edit
// (or growth) computes them; until then lookups compare every key.
//
// The table has no lock: it is guarded by the owning Index's lock (get under
// either side, everything else under the write side). Every operation that
// compares keys takes that Index, whose lock the caller holds; the compiler
// cannot follow that contract through the Index reference, so these
// functions are exempt from its lock checking.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "index/chunked.h"

namespace trawld::index {

class Index;

class pathTable {
 public:
  // A table sized for n entries: 16 slots doubled until 70% of them reach n.
  static pathTable newPathTable(int64_t n);

  // The id stored under `path`, or -1. `hash` is pathHash(path).
  int32_t get(const Index& ix, std::string_view path) const;
  int32_t get(const Index& ix, std::string_view path, uint64_t hash) const;
  // Stores `id` under `path`: true when a new entry was made, false when an
  // existing entry was overwritten.
  bool set(const Index& ix, std::string_view path, int32_t id);
  // Stores `id` under a path that the caller knows is absent, given the
  // path's hash; the same as set without comparing keys.
  void insertAbsent(const Index& ix, uint64_t hash, int32_t id);
  // Removes the entry of `path`; the id it held, or -1.
  int32_t remove(const Index& ix, std::string_view path);
  // Doubles the slots and re-inserts every entry.
  void grow(const Index& ix);
  // Rebuilds at the same size, dropping tombstones.
  void rehash(const Index& ix);
  // Installs `slots` with both counters 0 (callers set them afterwards),
  // with `tags` when given (tagsOf the same slots; else they are built on
  // first use), and returns the slots it replaces.
  largeVector<int32_t> reset(largeVector<int32_t> slots, largeVector<uint8_t> tags = {});
  // The tags of `slots` from the path hashes of the records they name.
  static largeVector<uint8_t> tagsOf(const largeVector<int32_t>& slots, const largeVector<uint64_t>& hashes);

  // Reads the first slot (and tag) of `hash`'s probe sequence and folds
  // them into a value the caller must consume. Plain loads, unlike prefetch
  // hints, are never dropped: a tight loop of them over a batch overlaps the
  // batch's cache misses before the lookups proper.
  uint32_t warm(uint64_t hash) const {
    if (slots_.empty()) return 0;
    const size_t i = static_cast<size_t>(hash) & (slots_.size() - 1);
    return static_cast<uint32_t>(slots_[i]) + (tags_.empty() ? 0U : tags_[i]);
  }

  const largeVector<int32_t>& slots() const { return slots_; }
  size_t memoryBytes() const { return slots_.capacity() * sizeof(int32_t) + tags_.capacity(); }
  int64_t count = 0;  // slots holding an id
  int64_t tombs = 0;  // slots holding a tombstone

 private:
  static uint8_t tagOf(uint64_t hash) { return static_cast<uint8_t>(hash >> 56); }
  // Whether slot i may hold the key of `tag`.
  bool tagMatches(size_t i, uint8_t tag) const { return tags_.empty() || tags_[i] == tag; }
  void setSlot(size_t i, int32_t v, uint64_t hash) {
    slots_[i] = v;
    if (!tags_.empty()) tags_[i] = tagOf(hash);
  }
  void rebuild(const Index& ix, size_t len);
  // Computes the tags of a table installed by reset.
  void ensureTags(const Index& ix);
  // Grows first when an insert would cross the load limits.
  void growIfFull(const Index& ix);

  largeVector<int32_t> slots_;
  largeVector<uint8_t> tags_;  // empty, or one per slot
};

}  // namespace trawld::index
