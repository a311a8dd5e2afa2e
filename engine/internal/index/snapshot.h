// The base snapshot "index.snapshot": a whole Index in a form that loads
// with almost no work (records, name arena, extension table, roots and path
// table as they are in memory), optionally one Zstandard stream after the
// header. Format version 3 is written; versions 1, 2 and 3 are read.
//
// Header, version 2 (64 bytes, little-endian): magic "OSNLOC01" (8),
// version (4), flags (4; bit 0: zstd payload), base id (8), payload size
// (8), built (8), records (4), arena length (4), extensions (4), roots (4),
// table slots (4), deleted records (4). Version 3 (72 bytes): the same
// fields, then a checksum (8): XXH3-64 over the digests (8 bytes each,
// little-endian) of the consecutive 1 MiB blocks of the header's first 64
// bytes followed by every byte after the header to the end of the file. A
// loader verifies it and refuses a file that differs ("index snapshot
// checksum mismatch"); a build that reads only versions 1 and 2 refuses
// version 3 as an unsupported version. Version 1 (48 bytes): magic,
// version, unused (4), built (8), then the six counts.
// Payload: records (40 bytes each: NameOff 4, NameLen 4, Parent 4, Size 8,
// Mtime 8, Ext 2, Flags 1, 0, FRN 8), arena, extensions (length 2 + bytes
// each), roots (4 each), slots (4 each).
//
// All functions are thread-safe; SaveBase holds the index's read lock only
// while encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/path.h"

namespace trawld::platform {
class MappedFile;
}

namespace trawld::index {

class Index;

inline constexpr char kSnapshotMagic[] = "OSNLOC01";
inline constexpr size_t kSnapshotHeaderV1 = 48;
inline constexpr size_t kSnapshotHeaderV2 = 64;
inline constexpr size_t kSnapshotHeaderV3 = 72;
inline constexpr size_t kSnapshotChecksumAt = 64;  // version 3's checksum field
inline constexpr size_t kSnapshotRecordBytes = 40;
inline constexpr uint32_t kSnapshotFlagZstd = 1;

enum class Compression : uint8_t { None = 0, Zstd = 1 };

// "none" or "zstd".
const char* CompressionName(Compression c);
// Surrounding white space removed, case ignored; empty or "none" is none,
// "zstd" is zstd. Otherwise "unsupported snapshot compression %q (want none
// or zstd)".
base::Result<Compression> ParseCompression(std::string_view text);

// What was read or written.
struct SnapshotInfo {
  uint32_t Version = 0;
  uint32_t HeaderFlags = 0;
  uint64_t BaseID = 0;
  int64_t BuiltAt = 0;
  int64_t Records = 0;
  int64_t NameBytes = 0;
  int64_t Exts = 0;
  int64_t Roots = 0;
  int64_t TableSlots = 0;
  int64_t Deleted = 0;
  int64_t PayloadBytes = 0;
  int64_t FileBytes = 0;
  int64_t JournalEntries = 0;
  int64_t JournalBytes = 0;
  bool JournalReplayed = false;
  bool JournalIgnored = false;
  bool JournalTorn = false;

  bool UsesZstd() const { return (HeaderFlags & kSnapshotFlagZstd) != 0; }
  index::Compression Compression() const { return UsesZstd() ? Compression::Zstd : Compression::None; }
  bool SupportsJournal() const { return Version >= 2 && BaseID != 0; }
};

// A new base id: the clock plus a process-wide counter; never 0, never the
// same twice in one process.
uint64_t newBaseID();

// Writes `ix` to `path` (through path + ".tmp" and a rename) with the given
// compression and base id (0: a new one).
base::Result<SnapshotInfo> SaveBase(const Index& ix, const std::string& path, Compression c, uint64_t baseID);

// Reads only the header and the file size.
base::Result<SnapshotInfo> ReadSnapshotInfo(const std::string& path);

// Loads a snapshot and, for version 2, replays the "index.journal" beside
// it, into an index of path style `style` (the snapshot does not record
// one; the native style unless a caller knows better). On failure *info
// (when given) holds what had been read.
struct LoadedSnapshot {
  std::unique_ptr<Index> index;
  SnapshotInfo info;
};
base::Result<LoadedSnapshot> LoadWithInfo(const std::string& path, SnapshotInfo* infoOnError = nullptr,
                                          platform::PathStyle style = platform::NativePathStyle());
base::Result<std::unique_ptr<Index>> Load(const std::string& path,
                                          platform::PathStyle style = platform::NativePathStyle());

struct Query;
struct Result;

// An index opened only to be searched, as a one-shot query does. An
// uncompressed snapshot with no change journal waiting beside it is mapped
// and searched where its rows and names lie: nothing is copied, no path
// table is built, and folded names and pinyin keys are derived (for the
// names that have them) only once a query needs them. Every row is checked
// first, as a load checks it. Any other file is loaded as Load does, which
// also reports its errors, so results and errors are the loaded index's.
// Move-only; Search is thread-safe.
class SnapshotSearcher {
 public:
  SnapshotSearcher(SnapshotSearcher&&) noexcept;
  SnapshotSearcher& operator=(SnapshotSearcher&&) noexcept;
  ~SnapshotSearcher();

  // Index::Search of the snapshot's index.
  base::Result<index::Result> Search(const Query& q) const;
  // Whether the snapshot is searched in place.
  bool mapped() const { return map_ != nullptr; }
  // What the load found, its journal included (a snapshot searched in
  // place has no journal).
  const SnapshotInfo& info() const { return info_; }

 private:
  SnapshotSearcher() = default;
  friend base::Result<SnapshotSearcher> OpenForSearch(const std::string& path, platform::PathStyle style);

  std::unique_ptr<platform::MappedFile> map_;  // outlives ix_, which reads it
  std::unique_ptr<Index> ix_;
  SnapshotInfo info_;
  // A borrowed index's folded names and pinyin keys are built once, for
  // the first query that can use them.
  std::unique_ptr<std::once_flag> derived_;
};

base::Result<SnapshotSearcher> OpenForSearch(const std::string& path,
                                             platform::PathStyle style = platform::NativePathStyle());

}  // namespace trawld::index
