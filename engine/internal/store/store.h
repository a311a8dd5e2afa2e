// The store module: the state directory that keeps an index between runs.
// It holds the base snapshot "index.snapshot", the change journal
// "index.journal" written beside it, and "meta.json", which says which
// roots and excludes the index was built for, when, by which version on
// which platform, and what the scan saw. A save writes only the journal
// when the snapshot on disk can take one, else a whole new snapshot; a
// load reads the snapshot, replays its journal and reads the metadata.
//
// Thread safety: the functions keep no state of their own and may run on
// any thread; the index's own lock guards the index while it is written.
// Saves into one directory must not overlap: within a process the callers
// serialise them, and between processes each writer holds the directory's
// lock (LockDir).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"
#include "base/json_writer.h"
#include "index/index.h"
#include "index/snapshot.h"
#include "platform/lock.h"
#include "scan/scan.h"

namespace trawld::store {

// The files of a state directory.
struct StatePaths {
  std::string snapshot;  // dir/index.snapshot
  std::string meta;      // dir/meta.json
};
StatePaths Paths(const std::string& dir);
// dir/index.journal
std::string JournalPath(const std::string& dir);
// The state directory used when none is given.
std::string DefaultDir();

// The contents of meta.json. An absent list (std::nullopt) is written as
// null, an empty one as [].
struct Meta {
  std::string Version;                                  // "version"
  std::optional<std::vector<std::string>> Roots;        // "roots"
  std::optional<std::vector<std::string>> Excludes;     // "excludes"
  int64_t BuiltAt = 0;                                  // "builtAt": ns since the epoch
  // The zone offset (seconds east of UTC) builtAt was read with; absent,
  // builtAt is written in the local zone.
  std::optional<int32_t> BuiltAtOffset;
  std::string Platform;                                 // "platform", such as "linux/amd64"
  scan::Stats Stats;                                    // "stats"
  bool Incomplete = false;                              // "incomplete", left out when false

  bool operator==(const Meta&) const = default;
};

// builtAt as a civil time in the zone it is written in.
base::CivilTime BuiltAtCivil(const Meta& m);
// Writes `m` as the object meta.json holds.
void WriteJSON(base::JsonWriter& w, const Meta& m);
// meta.json's text: indented by two blanks, builtAt in RFC 3339 with its
// zone's offset, one trailing newline.
std::string EncodeMeta(const Meta& m);
// Reads meta.json's text: member names matched exactly, else ignoring ASCII
// case; unknown members ignored; a null list stays absent.
base::Result<Meta> DecodeMeta(std::string_view text);

// The largest meta.json that is read; a larger one fails the load. Far
// above any real one (a few hundred bytes plus the roots and excludes).
inline constexpr int64_t kMetaMaxBytes = 4 << 20;

// A loaded state directory.
struct Loaded {
  std::unique_ptr<index::Index> index;
  Meta meta;
  index::SnapshotInfo info;  // the snapshot and the journal replayed
};
// Loads the snapshot (replaying its journal) and meta.json. A snapshot that
// cannot be loaded yields index::LoadWithInfo's error unchanged (so a
// missing one satisfies platform::IsNotExist), and what had been read goes
// to *infoOnError when given. A missing, undecodable or oversized meta.json
// is an error too: an index without its metadata is not used.
// The index comes in `style` (the platform's own unless a caller keeps
// indexes of the other style).
base::Result<Loaded> LoadWithInfo(const std::string& dir, index::SnapshotInfo* infoOnError = nullptr,
                                  platform::PathStyle style = platform::NativePathStyle());

// What a load found wrong with the journal of the snapshot in `dir`, one
// line each: ignored as unusable, or cut short. Empty when the journal was
// read whole or there was none.
std::vector<std::string> JournalWarnings(const index::SnapshotInfo& info, const std::string& dir);

struct LoadedIndex {
  std::unique_ptr<index::Index> index;
  Meta meta;
};
// LoadWithInfo without the snapshot information.
base::Result<LoadedIndex> Load(const std::string& dir);

// What a save wrote.
struct SaveResult {
  bool full = false;           // a new base snapshot was written
  uint32_t version = 0;        // the snapshot's format version
  uint64_t baseID = 0;         // the base the journal continues
  int64_t snapshotBytes = 0;   // 0 when only the journal was written
  int64_t journalBytes = 0;
  int64_t journalEntries = 0;
  int64_t tookNanos = 0;
};

// Saves `ix` into `dir` (created when missing). Only the journal is written
// when that is allowed (not `forceFull`) and possible: the snapshot on disk
// is of a format that takes a journal, has the requested compression, and
// the index's journal has not overflowed. Otherwise a new snapshot is
// written with `compression` and a new base id, followed by the journal
// entries after `marker` (those recorded while the caller prepared the
// save). `meta` is completed and written last: Platform when empty, BuiltAt
// when 0, and Roots always from the index.
base::Result<SaveResult> SaveWith(const std::string& dir, const index::Index& ix, bool forceFull,
                                  index::Compression compression, uint64_t marker, Meta& meta);

// A full, uncompressed save.
base::Error Save(const std::string& dir, const index::Index& ix, Meta& meta);

// ---- One writer per directory ----

// dir/index.lock, the file whose lock the writer holds.
std::string LockPath(const std::string& dir);

// The state directory's writer lock, held while the object lives, so that
// only one process at a time saves into a directory: the scan command and
// the service take it, readers need not. Move-only; one thread at a time.
class DirLock {
 public:
  DirLock() = default;
  ~DirLock() { Release(); }
  DirLock(DirLock&&) noexcept = default;
  DirLock& operator=(DirLock&& other) noexcept;

  bool Held() const { return lock_.Held(); }
  // Clears the process id from the lock file and lets the lock go.
  void Release();

 private:
  friend base::Result<DirLock> LockDir(const std::string& dir);
  explicit DirLock(platform::FileLock lock) : lock_(std::move(lock)) {}

  platform::FileLock lock_;
};

// Creates `dir` with its missing ancestors (0755) and takes its writer lock
// without waiting, writing this process's id into the lock file so that a
// second writer can name the holder. While another process holds it, fails
// at once with "state directory /x is in use by another trawld (process
// 1234)" (without the process part when the file names none), an error for
// which Is(platform::kErrLocked) holds. The lock file stays after the lock
// goes: removing it would let a later writer lock a new file while an
// earlier one still holds the old.
base::Result<DirLock> LockDir(const std::string& dir);

}  // namespace trawld::store
