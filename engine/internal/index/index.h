// Index: the in-memory store of every file and directory name below a set
// of roots.
//
// Names live back to back in one arena; records are fixed-size rows whose id
// is their position and which name their parent by id, so full paths are
// rebuilt on demand from parent chains (an anchor record, one without a
// parent in the index, stores its whole path). Deleting only sets a flag
// until compaction. A path table finds a record by full path; folded names
// and pinyin keys are kept for non-ASCII and Han names. Every edit that
// changes something advances the generation counter.
//
// Thread safety: public operations take the index's reader/writer lock
// themselves (the read side for reads, the write side for every edit, a
// whole batch included) and may be called from any thread. Operations whose
// names end in "Locked" expect the caller to hold mu() (the read side
// suffices for reads) and never take it. Stats takes its own mutex before
// the read side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "index/chunked.h"
#include "index/journal.h"
#include "index/litscan.h"
#include "index/pinyin.h"
#include "index/platform.h"
#include "index/query.h"
#include "index/search.h"
#include "index/sparse.h"
#include "index/table.h"
#include "index/types.h"

namespace trawld::index {

struct journalState;
struct journalEntry;
struct snapshotCodec;

// One page of DumpPageFrom.
struct DumpPage {
  std::vector<DumpEntry> entries;
  int64_t next = 0;   // the first record id of the next page
  bool done = false;  // the walk reached the last record
};

class Index {
 public:
  // An empty index for paths of the given style.
  explicit Index(PathStyle style = platform::NativePathStyle());
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // New: an empty index of the native path style, or of `style`.
  static std::unique_ptr<Index> New(PathStyle style = platform::NativePathStyle()) {
    return std::make_unique<Index>(style);
  }

  PathStyle style() const { return style_; }
  base::SharedMutex& mu() const RETURN_CAPABILITY(mu_) { return mu_; }

  // ---- Reads (take the read lock) ----

  // Live records: all records minus the deleted ones.
  int64_t Len() const;
  // Full paths of the root records, in the order they were added.
  std::vector<std::string> Roots() const;
  // Whether a root's full path equals the cleaned path (ignoring case in
  // the Windows style).
  bool HasRoot(std::string_view path) const;
  // Statistics, recomputed at most once per generation.
  index::Stats Stats() const;
  uint64_t Generation() const;
  // The record id of a path and whether it is present (-1 when absent).
  std::pair<int32_t, bool> Lookup(std::string_view path) const;
  // Whether the path is present and a directory.
  bool IsDir(std::string_view path) const;
  // The full path of every live record with a known FRN, by FRN.
  std::unordered_map<uint64_t, std::string> FRNPaths() const;
  // Live records from id `first` on (negative: 0), at most `pageSize` of
  // them (0 or less: 1000), skipping records older than `minMtimeMs`
  // milliseconds when that is above 0.
  DumpPage DumpPageFrom(int64_t first, int pageSize, int64_t minMtimeMs) const;
  // Answers a query: the page of hits it asks for, ordered, with the total
  // number of matches. The query is copied, never changed. Errors: a query
  // text that does not parse, a regular expression that does not compile.
  base::Result<index::Result> Search(const Query& q) const;
  // Search with at most `threads` collecting threads (for tests and
  // benchmarks; Search uses the processor count).
  base::Result<index::Result> SearchWithThreads(const Query& q, int threads) const;

  // ---- Edits (take the write lock) ----

  // Registers a root directory and returns its id.
  int32_t AddRoot(std::string_view path);
  // Adds or updates one path; returns its id and whether it was created.
  std::pair<int32_t, bool> AddPathFRN(std::string_view path, const FileInfo& info, uint64_t frn);
  std::pair<int32_t, bool> AddPath(std::string_view path, const FileInfo& info) { return AddPathFRN(path, info, 0); }
  // Adds or updates each item in order.
  void AddBatch(const std::vector<AddItem>& items);
  // Adds or updates items that are all direct children of record `parent`;
  // with `ids`, the id of each item goes there.
  void AddBatchAt(int32_t parent, const std::vector<AddItem>& items, std::vector<int32_t>* ids = nullptr);
  // The same for the entries of `batch`, children of record `parent` whose
  // path is `dir`: each entry's path is `dir` joined with its name.
  void AddChildren(int32_t parent, std::string_view dir, const ChildBatch& batch);
  // Removes exactly one record; whether one was removed.
  bool RemovePath(std::string_view path);
  // Removes a record and everything below it; the number removed.
  int64_t RemoveSubtree(std::string_view path);
  // Removes `path` and every record below it, whether or not the index
  // holds the path itself: below a directory the index never knew, records
  // are anchors stored under their whole paths. A path held as a file has
  // nothing below it unless `dir` says it was a directory (the index may
  // not know it changed), so removing it costs one lookup. Otherwise the
  // records are found through their parent links and the anchors' stored
  // paths, building only the removed records' paths; a path with nothing
  // there costs one pass over the records. The number removed.
  int64_t RemoveTree(std::string_view path, bool dir);
  // RemoveTree of each path as a directory, with one pass over the records
  // for all of them. The number removed.
  int64_t RemoveTrees(const std::vector<std::string>& paths);

  // ---- Whole-index operations (diff.cpp) ----

  // Drops the deleted records and renumbers the rest: the one operation
  // that changes record ids. Tries a few times to do the work under the
  // read lock only, then does it under the write lock.
  void Compact();
  // Merges `fresh`, a new scan of the directory `root`, into this index:
  // removes what the scan no longer has, adds what is new, updates what
  // changed. Returns the records added and removed. Takes this index's
  // write lock before `fresh`'s read lock, in batches.
  std::pair<int64_t, int64_t> DiffSubtree(std::string_view root, const Index* fresh);

  // ---- Change journal ----

  // Switches recording on (creating the journal state) or off (keeping the
  // entries).
  void SetJournalEnabled(bool on);
  bool JournalEnabled() const;
  struct JournalStatsResult {
    int64_t entries = 0;
    int64_t bytes = 0;
    bool overflow = false;
  };
  JournalStatsResult JournalStats() const;
  bool JournalOverflowed() const;
  // The sequence number of the newest edit, recorded or dropped by an
  // overflow; 0 before the first.
  uint64_t JournalMarker() const;
  // When the journal has overflowed, starts recording again (from empty)
  // and returns true: the caller's next save must then be a full one, whose
  // base holds every edit up to the marker it takes after this call.
  bool JournalReopen();
  // After a full save of everything up to `marker`: keeps only the entries
  // after it, and clears the overflow unless an edit after it was dropped.
  void JournalResetAfter(uint64_t marker);
  // Writes the entries after `marker` to `path` for base `baseID` (deleting
  // the file when there are none). Returns the bytes and entries written.
  struct JournalWrite {
    int64_t bytes = 0;
    int64_t entries = 0;
  };
  base::Result<JournalWrite> WriteJournalTo(const std::string& path, uint64_t baseID, uint64_t marker) const;

  // ---- For the rest of the module; the caller holds mu() ----

  // The full path of a record; empty when the id is out of range.
  std::string pathLocked(int32_t id) const REQUIRES_SHARED(mu_);
  // The name arena: every record's name is NameLen bytes from NameOff.
  std::string_view arenaLocked() const REQUIRES_SHARED(mu_) {
    return borrowed_ ? borrowedNames_ : std::string_view(names_.data(), names_.size());
  }
  // The stored name of a record (an anchor's whole path). A view into the
  // arena, valid while the lock is held and no edit runs.
  std::string_view nameLocked(int32_t id) const REQUIRES_SHARED(mu_);
  // The name queries match: the stored name, or an anchor's last element.
  std::string_view searchNameLocked(int32_t id, std::string_view name) const REQUIRES_SHARED(mu_);
  // searchNameLocked of the record, and its stored name.
  std::pair<std::string_view, std::string_view> matchNameLocked(int32_t id) const REQUIRES_SHARED(mu_);
  // Whether the record's full path equals `path` (the path table's key
  // comparison), walking the parent chain without building the path.
  bool pathMatchesLocked(int32_t id, std::string_view path) const REQUIRES_SHARED(mu_);
  // The same, byte for byte: whether the record's path is spelled `path`.
  bool pathSpelledLocked(int32_t id, std::string_view path) const REQUIRES_SHARED(mu_);
  template <typename Equal>
  bool chainMatchesLocked(int32_t id, std::string_view path, const Equal& equal) const REQUIRES_SHARED(mu_);
  // The extension text of an id; empty for 0 or an unknown id.
  std::string_view extOfID(uint16_t id) const REQUIRES_SHARED(mu_);
  // The id of an extension text; 0 when the table does not know it.
  uint16_t extIDLocked(const std::string& ext) const REQUIRES_SHARED(mu_) {
    const auto it = extIdx_.find(ext);
    return it == extIdx_.end() ? 0 : it->second;
  }
  // The number of extensions in the table (the largest id).
  size_t extCountLocked() const REQUIRES_SHARED(mu_) { return exts_.size(); }
  // The record with id `id` (in range).
  const Record& recLocked(int32_t id) const REQUIRES_SHARED(mu_) { return recs_[static_cast<size_t>(id)]; }
  int32_t recordCountLocked() const REQUIRES_SHARED(mu_) { return static_cast<int32_t>(recs_.size()); }
  // The folded name of a record, when it has one.
  bool foldedNameLocked(int32_t id, std::string_view* folded) const REQUIRES_SHARED(mu_) {
    return folded_.has(id) && folded_.get(id, folded);  // the bit test alone answers most records
  }
  // Whether a record has a folded name / pinyin keys (bit tests only).
  bool hasFoldedNameLocked(int32_t id) const REQUIRES_SHARED(mu_) { return folded_.has(id); }
  bool hasPinyinLocked(int32_t id) const REQUIRES_SHARED(mu_) { return id >= 0 && py_.hasKey(id); }
  // Every folded name by record id.
  const sparseTexts& foldedNamesLocked() const REQUIRES_SHARED(mu_) { return folded_; }
  // Every record's pinyin keys.
  const pinyinTable& pinyinKeysLocked() const REQUIRES_SHARED(mu_) { return py_; }
  // Whether every record's name lies in the arena after the names of the
  // records before it, so that an arena offset leads to its record by a
  // search over ids. Edits keep it, since they append a record and its name
  // together; a load checks what the file brought.
  bool namesInIdOrderLocked() const REQUIRES_SHARED(mu_) { return namesInIdOrder_; }
  // Zeroed scratch for searches (bit sets over the arena or the records),
  // kept between searches so that large ones are neither handed back to
  // the system nor faulted in again each time. Any thread, any lock.
  std::vector<uint64_t> takeScratch(size_t words) const;
  void giveScratch(std::vector<uint64_t> v) const;
  // Byte counts of a sample of the arena (sampleBytes), by which a search
  // picks the bytes of its literal to scan for. Kept until the arena has
  // grown or shrunk by an eighth: only the speed of a scan depends on them.
  byteCounts arenaByteCountsLocked(bool fold) const REQUIRES_SHARED(mu_);

  // Every record's NameOff, by id: with names in id order, a search goes
  // from arena positions to records through it, reading 4 bytes a record
  // instead of a whole row. Empty in a borrowed index.
  const chunkedVector<uint32_t>& nameStartsLocked() const REQUIRES_SHARED(mu_) { return nameStarts_; }
  // Every record's extColumnOf, by id, kept like nameStartsLocked: an
  // extension filter finds its records reading 2 bytes a record, and none
  // of them deleted. Empty in a borrowed index.
  const chunkedVector<uint16_t>& extIdsLocked() const REQUIRES_SHARED(mu_) { return extIds_; }
  // Every record's name's first byte (0 for an empty name), by id, kept
  // like nameStartsLocked: ordering by name settles most candidates on it,
  // and this column is read in id order where the names would be a cache
  // miss each. Empty in a borrowed index.
  const chunkedVector<uint8_t>& nameHeadsLocked() const REQUIRES_SHARED(mu_) { return nameHeads_; }
  // A bit per record by id, set when its name cannot end in a dot and an
  // extension that has an id (suffixFreeOf), kept like nameStartsLocked: a
  // suffix wildcard of a common extension need not test those records.
  // Empty in a borrowed index.
  const std::vector<uint64_t>& suffixFreeLocked() const REQUIRES_SHARED(mu_) { return suffixFree_; }
  // The pinyin keys of a record, when it has them.
  bool pinyinOfLocked(int32_t id, std::string_view* full, std::string_view* initials) const REQUIRES_SHARED(mu_) {
    return id >= 0 && py_.hasKey(id) && py_.get(id, full, initials);
  }

  // Add-or-update of one path under the write lock; returns the id and
  // whether a record was appended.
  std::pair<int32_t, bool> addOrUpdateLocked(std::string_view path, int64_t size, int64_t mtime, uint32_t mode,
                                             uint64_t frn) REQUIRES(mu_);
  // While set, edits leave the derived keys alone (bulk loads rebuild them
  // once with buildDerivedLocked).
  void setDeferDerivedLocked(bool defer) REQUIRES(mu_) { deferDerived_ = defer; }
  // Recomputes every folded name and pinyin key.
  void buildDerivedLocked() REQUIRES(mu_);

  // The bit set of records that have a folded name (word i/64, bit i%64).
  const std::vector<uint64_t>& foldBitsLocked() const REQUIRES_SHARED(mu_) { return folded_.bits().words(); }
  // The path-table hash of every record's full path, by record id, in one
  // pass over the records (for rebuilding the path table).
  largeVector<uint64_t> pathHashesLocked() const REQUIRES_SHARED(mu_);

  // The ids of the records below and including `id`, in id order of
  // discovery; deleted ancestors may be among them.
  std::vector<int32_t> subtreeIDsLocked(int32_t id) const REQUIRES_SHARED(mu_);
  // The ids of the records whose path is `path` (clean) or lies below it,
  // in id order, deleted ones among them, whether or not the path table
  // holds `path`.
  std::vector<int32_t> treeIDsLocked(std::string_view path) const REQUIRES_SHARED(mu_);
  // The same for several clean, non-empty paths at once.
  std::vector<int32_t> treeIDsLocked(const std::vector<std::string>& paths) const REQUIRES_SHARED(mu_);
  // Removes those of the records that are not removed yet; the number
  // removed.
  int64_t removeIDsLocked(const std::vector<int32_t>& ids) REQUIRES(mu_);

  // Memory held by the index's tables (capacity, not size), for reports and
  // benchmarks.
  size_t memoryBytesLocked() const REQUIRES_SHARED(mu_);

 private:
  // The snapshot codec installs and reads the tables directly; the journal
  // loader replays into them.
  friend struct snapshotCodec;
  friend base::Result<journalLoad> loadJournal(const std::string& path, Index& ix, uint64_t baseID);
  void applyJournalEntryLocked(const journalEntry& e) REQUIRES(mu_);
  bool tryCompactOnce();
  void startCaptureLocked();
  void compactLocked();
  void journalAppendLocked(journalEntry e) REQUIRES(mu_);

  std::pair<int32_t, bool> addLockedFRN(std::string_view path, const FileInfo& info, uint64_t frn) REQUIRES(mu_);
  // One item of a batch of children, its path given in full.
  struct childRef {
    std::string_view path;
    const FileInfo* info;
    uint64_t frn;
  };
  // The body of AddBatchAt and AddChildren; takes the write lock.
  void addChildren(int32_t parent, const std::vector<childRef>& items, std::vector<int32_t>* ids);
  // `hashHint`, when not null, is pathHash of `path`, which is clean.
  std::pair<int32_t, bool> addChildLocked(std::string_view path, int32_t parent, const std::string* parentPath,
                                          int64_t size, int64_t mtime, uint32_t mode, uint64_t frn,
                                          const uint64_t* hashHint) REQUIRES(mu_);
  // The new record's key in the path table, when the caller knows it.
  struct newKey {
    const std::string_view* path = nullptr;  // its full path (pathLocked of the new record)
    bool absent = false;                     // the path is known to be absent from the table
    uint64_t hash = 0;                       // pathHash(*path), when absent
  };
  // Appends a record and enters it in the path table under `key` (or under
  // its rebuilt path when the key is not given).
  int32_t appendLocked(std::string_view name, int32_t parent, int64_t size, int64_t mtime, uint32_t mode,
                       uint64_t frn, const newKey& key) REQUIRES(mu_);
  void updateLocked(int32_t id, int64_t size, int64_t mtime, uint32_t mode, uint64_t frn) REQUIRES(mu_);
  bool updateFieldsLocked(int32_t id, int64_t size, int64_t mtime, uint32_t mode, uint64_t frn) REQUIRES(mu_);
  uint16_t extLocked(std::string_view name) REQUIRES(mu_);
  void addDerivedLocked(int32_t id, std::string_view name) REQUIRES(mu_);
  void markDeletedLocked(int32_t id) REQUIRES(mu_);
  // Takes record `id`, whose path is `full`, out of the path table, marks
  // it deleted and journals the removal; false when the table did not hold
  // it. The caller advances the generation.
  bool removeRecordLocked(int32_t id, const std::string& full) REQUIRES(mu_);
  // Drops from roots_ every id that is out of range or deleted.
  void dropDeletedRootsLocked() REQUIRES(mu_);
  bool isRootLocked(int32_t id) const REQUIRES_SHARED(mu_);
  // Appends a name to the arena and returns its offset. The arena grows by
  // a quarter at a time: it is most of an index's memory after the records,
  // and doubling would leave up to half of it unused.
  uint32_t appendNameLocked(std::string_view name) REQUIRES(mu_);

  // Change-journal hooks; they record nothing while neither a journal nor a
  // compaction's capture is active (recordingLocked).
  bool journalActiveLocked() const REQUIRES_SHARED(mu_);
  // Whether edits are being written down: for the change journal, or for a
  // compaction that builds its tables outside the lock (capture_).
  // An overflowed journal still counts the edits it drops (see JournalMarker).
  bool recordingLocked() const REQUIRES_SHARED(mu_) {
    return capture_ != nullptr || journalEnabledLocked();
  }
  bool journalEnabledLocked() const REQUIRES_SHARED(mu_);
  // Hands an edit's entry to the journal and to a running compaction.
  void recordLocked(journalEntry e) REQUIRES(mu_);
  void journalPutLocked(std::string_view path, const Record& rec) REQUIRES(mu_);
  void journalDeleteLocked(std::string_view path) REQUIRES(mu_);
  void journalAddRootLocked(std::string_view path) REQUIRES(mu_);

  // Constant after construction.
  const PathStyle style_;

  mutable base::SharedMutex mu_;
  // Guarded by mu_.
  largeVector<char> names_ GUARDED_BY(mu_);         // the name arena
  chunkedVector<Record> recs_ GUARDED_BY(mu_);      // by record id
  chunkedVector<uint32_t> nameStarts_ GUARDED_BY(mu_);  // recs_[i].NameOff, kept with recs_
  chunkedVector<uint16_t> extIds_ GUARDED_BY(mu_);      // extColumnOf(recs_[i]), kept with recs_
  chunkedVector<uint8_t> nameHeads_ GUARDED_BY(mu_);    // first byte of recs_[i]'s name, kept with recs_
  std::vector<uint64_t> suffixFree_ GUARDED_BY(mu_);    // suffixFreeOf(recs_[i]), kept with recs_
  std::vector<std::string> exts_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint16_t> extIdx_ GUARDED_BY(mu_);
  std::vector<int32_t> roots_ GUARDED_BY(mu_);
  pathTable table_ GUARDED_BY(mu_);
  int64_t nDelet_ GUARDED_BY(mu_) = 0;
  int64_t built_ GUARDED_BY(mu_) = 0;
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  pinyinTable py_ GUARDED_BY(mu_);
  // Folded names by record id; its bit set is foldBits: bit i is set exactly
  // when record i has a folded name.
  sparseTexts folded_ GUARDED_BY(mu_);
  bool deferDerived_ GUARDED_BY(mu_) = false;
  bool namesInIdOrder_ GUARDED_BY(mu_) = true;
  // Set once, before the index is shared: recs_ borrows a mapped
  // snapshot's rows and borrowedNames_ is its arena (names_ stays empty).
  // Such an index is only ever searched (OpenForSearch): it has no path
  // table, no name-offset and no extension column.
  bool borrowed_ GUARDED_BY(mu_) = false;
  std::string_view borrowedNames_ GUARDED_BY(mu_);
  std::unique_ptr<journalState> journal_ GUARDED_BY(mu_);
  // The edits made while a compaction builds its tables outside the lock,
  // replayed onto them when it installs them; null when none runs. Set by
  // the compaction under the read lock, which no editor holds then.
  std::unique_ptr<std::vector<journalEntry>> capture_ GUARDED_BY(mu_);
  bool captureOverflow_ GUARDED_BY(mu_) = false;
  // One compaction at a time.
  base::Mutex compactMu_ ACQUIRED_BEFORE(mu_);

  mutable base::Mutex scratchMu_;
  mutable std::vector<std::vector<uint64_t>> scratch_ GUARDED_BY(scratchMu_);

  struct sampledBytes {
    bool valid = false;
    size_t arenaBytes = 0;  // the arena's size when counted
    byteCounts counts{};
  };
  mutable base::Mutex sampleMu_;
  mutable sampledBytes samples_[2] GUARDED_BY(sampleMu_);  // by fold

  // The statistics cache; statsMu_ is taken before the read side of mu_.
  mutable base::Mutex statsMu_ ACQUIRED_BEFORE(mu_);
  mutable index::Stats statsCache_ GUARDED_BY(statsMu_);
  mutable uint64_t statsGen_ GUARDED_BY(statsMu_) = 0;
  mutable bool statsValid_ GUARDED_BY(statsMu_) = false;
};

// The NameOff column of `recs` (Index::nameStartsLocked).
chunkedVector<uint32_t> nameStartsOf(const chunkedVector<Record>& recs);
// A record's entry in the extension column (Index::extIdsLocked): its
// extension while it lives, 0 (none) once deleted, so that the records a
// list of wanted extensions takes from the column are all live.
inline uint16_t extColumnOf(const Record& r) { return r.Deleted() ? 0 : r.Ext; }
// The extension column of `recs`.
chunkedVector<uint16_t> extIdsOf(const chunkedVector<Record>& recs);
// The first byte of a record's name in `arena`; 0 for an empty name.
inline uint8_t nameHeadOf(const Record& r, std::string_view arena) {
  return r.NameLen == 0 || r.NameOff >= arena.size() ? 0 : static_cast<uint8_t>(arena[r.NameOff]);
}
// Whether a record's name, in `arena`, cannot end in a dot and an extension
// that has an id. Not an anchor (whose stored name is a whole path), and
// either a file without an extension whose name does not start with a dot,
// or a directory whose name holds no dot. A file's name that ends in a dot
// and an extension (the dot not its first byte) has that extension, and
// gets its id when added unless the table of extensions is full, in which
// case no extension gets one later either. Directories have none.
inline bool suffixFreeOf(const Record& r, std::string_view arena) {
  if (r.Parent < 0 || r.Ext != 0) return false;
  if (!r.IsDir()) return nameHeadOf(r, arena) != '.';
  return r.NameOff >= arena.size() || arena.substr(r.NameOff, r.NameLen).find('.') == std::string_view::npos;
}
// The name-head column and the suffix-free bits of `recs`, whose names lie
// in `arena` (Index::nameHeadsLocked, Index::suffixFreeLocked), in one pass.
void nameColumnsOf(const chunkedVector<Record>& recs, std::string_view arena, chunkedVector<uint8_t>* heads,
                   std::vector<uint64_t>* suffixFree);

// Fills `py` and `folded` with the pinyin keys and folded names of the live
// records of `recs`, whose names lie in `arena` (in id order, gaps aside,
// when `namesInIdOrder`). Touches nothing else, so it can build the tables
// of a compacted copy without any lock.
void buildDerivedInto(PathStyle style, const chunkedVector<Record>& recs, std::string_view arena, bool namesInIdOrder,
                      pinyinTable* py, sparseTexts* folded);

}  // namespace trawld::index
