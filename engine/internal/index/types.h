// The index's rows and the values that travel in and out of it: Record,
// the Flags bits, FileInfo and AddItem (what scanners hand in), Stats and
// DumpEntry (what readers get back). Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotime.h"
#include "base/json_writer.h"

namespace trawld::index {

// Bits of Record::Flags.
using Flags = uint8_t;
inline constexpr Flags FlagDir = 0x01;       // a directory
inline constexpr Flags FlagSymlink = 0x02;   // a symbolic link (or junction)
inline constexpr Flags FlagReadOnly = 0x08;  // not a directory, and no write permission bit
inline constexpr Flags FlagDeleted = 0x10;   // removed; no longer in the path table

// Bits of the 32-bit mode word of FileInfo.
inline constexpr uint32_t kModeDir = 0x80000000u;
inline constexpr uint32_t kModeSymlink = 0x08000000u;
inline constexpr uint32_t kModeWriteBits = 0222;

// One entry of the index. Its id is its position in the record vector.
// The fields lie exactly as in a row of the snapshot file (little-endian,
// 40 bytes, Size and Mtime at offsets 12 and 20), so that a mapped snapshot's
// rows are records as they stand. Packing leaves those two 8-byte fields on
// 4-byte boundaries; both target processors load them unaligned at no cost.
struct __attribute__((packed, aligned(4))) Record {
  uint32_t NameOff = 0;   // offset of the name in the name arena
  uint32_t NameLen = 0;   // length of the name in bytes
  int32_t Parent = -1;    // parent directory's id; -1 for an anchor, whose name is a whole path
  int64_t Size = 0;       // bytes
  int64_t Mtime = 0;      // nanoseconds since the Unix epoch
  uint16_t Ext = 0;       // extension id; 0 means none
  uint8_t Flags = 0;      // Flag* bits
  uint8_t Unused = 0;     // always 0
  uint64_t FRN = 0;       // NTFS file reference number; 0 when not known

  bool Deleted() const { return (Flags & FlagDeleted) != 0; }
  bool IsDir() const { return (Flags & FlagDir) != 0; }
  // The modification time in the local time zone.
  base::CivilTime ModTime() const { return base::ToLocal(Mtime); }
};
static_assert(sizeof(Record) == 40 && alignof(Record) == 4, "Record must stay a 40-byte snapshot row");
static_assert(offsetof(Record, Size) == 12 && offsetof(Record, Mtime) == 20 && offsetof(Record, Ext) == 28 &&
                  offsetof(Record, FRN) == 32,
              "Record must lie as a snapshot row");

// The attributes a caller supplies for a path.
struct FileInfo {
  int64_t Size = 0;   // bytes
  int64_t Mtime = 0;  // nanoseconds since the Unix epoch
  uint32_t Mode = 0;  // mode word: kModeDir, kModeSymlink, permission bits
};

// One element of a batch.
struct AddItem {
  std::string Path;
  FileInfo Info;
  uint64_t FRN = 0;  // 0 when not known
};

// The entries of one directory, named relative to it: a walk hands a
// listing over without building a path string for each entry.
struct ChildBatch {
  struct Entry {
    uint32_t NameOff = 0;  // in Names
    uint32_t NameLen = 0;
    FileInfo Info;
    uint64_t FRN = 0;  // 0 when not known
  };
  std::string Names;  // the names, back to back
  std::vector<Entry> Entries;

  void Clear() {
    Names.clear();
    Entries.clear();
  }
  void Add(std::string_view name, const FileInfo& info, uint64_t frn = 0) {
    Entries.push_back(Entry{static_cast<uint32_t>(Names.size()), static_cast<uint32_t>(name.size()), info, frn});
    Names.append(name);
  }
  std::string_view Name(size_t i) const {
    return std::string_view(Names).substr(Entries[i].NameOff, Entries[i].NameLen);
  }
  size_t size() const { return Entries.size(); }
  bool empty() const { return Entries.empty(); }
};

// Index statistics; JSON keys in comments.
struct Stats {
  int64_t Entries = 0;     // "entries": Files + Dirs
  int64_t Files = 0;       // "files": live records that are not directories
  int64_t Dirs = 0;        // "dirs": live directory records
  int64_t Roots = 0;       // "roots"
  int64_t NameBytes = 0;   // "nameBytes": arena length, deleted names included
  int64_t Records = 0;     // "records": deleted records included
  int64_t Deleted = 0;     // "deleted"
  int64_t BuiltAt = 0;     // "builtAt": nanoseconds since the Unix epoch
  uint64_t Generation = 0; // "generation"
};

// One row of a dump page; JSON keys in comments.
struct DumpEntry {
  std::string Path;   // "path"
  std::string Name;   // "name": last element of the path
  int64_t Size = 0;   // "size"
  int64_t Mtime = 0;  // "mtime": milliseconds since the Unix epoch
  std::string Ext;    // "ext": empty when none
  bool Dir = false;   // "dir"
};

// Writes the value as a JSON object with the keys above, in field order.
void WriteJSON(base::JsonWriter& w, const Stats& s);
void WriteJSON(base::JsonWriter& w, const DumpEntry& e);

}  // namespace trawld::index
