// A simulated NTFS volume for tests: an in-memory master file table and
// change journal behind the platform::VolumeDevice interface, answering
// FSCTL_QUERY_USN_JOURNAL, FSCTL_ENUM_USN_DATA and FSCTL_READ_USN_JOURNAL
// with the file system's wire formats (USN_JOURNAL_DATA_V0, an 8-byte
// continuation value before packed USN_RECORD_V2 records, Win32 error
// codes), so that everything above the control codes runs as on Windows.
//
// File reference numbers carry the record number in the low 48 bits and
// the sequence number in the top 16; the root directory is record 5. The
// operations that change the tree append the journal records NTFS writes
// for them. Thread-safe: pollers may read while a test changes the tree.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volume.h"

namespace trawld::testutil {

class NtfsSim final : public platform::VolumeDevice {
 public:
  // Win32 codes the simulation answers with besides those of volume.h.
  static constexpr int kErrorInsufficientBuffer = 122;
  static constexpr int kErrorJournalEntryDeleted = 1181;
  static constexpr int kErrorFileNotFound = 2;

  // A volume for `drive` ("C:", opened as \\.\C:) holding its root
  // directory, with an active journal.
  explicit NtfsSim(std::string drive = "C:");

  // The root directory's FRN.
  uint64_t Root() const;
  // The volume's root path (C:\).
  std::string RootPath() const;

  // ---- the tree, as it stood before the journal saw anything ----

  // Adds an entry without journal records, as if made long ago; returns
  // its FRN. `attrs` are NTFS attributes (0x10 directory, 0x2 hidden,
  // 0x4 system, 0x400 reparse point, 0x1 read-only; 0x20 archive if 0).
  uint64_t Add(uint64_t parent, std::string_view name, uint32_t attrs = 0);
  // Adds a record whose parent is not in the table (as after a crash).
  uint64_t AddOrphan(std::string_view name, uint32_t attrs = 0);
  // Adds every directory of a path below the root (backslashes), then its
  // last element with `attrs`; existing elements are reused. No journal.
  uint64_t AddPath(std::string_view path, uint32_t attrs = 0);

  // ---- changes, each appending NTFS's journal records ----

  uint64_t Create(uint64_t parent, std::string_view name, uint32_t attrs = 0);
  // Renames and/or moves: the old name, the new name, then the close.
  void Rename(uint64_t frn, uint64_t newParent, std::string_view newName);
  // Deletes an entry and, for a directory, everything below it, the
  // deepest first; the record numbers are reused with a new sequence.
  void Delete(uint64_t frn);
  // Rewrites a file's data.
  void Overwrite(uint64_t frn);
  // Appends a record of any reason for an entry as it stands (or stood).
  void Touch(uint64_t frn, uint32_t reason);

  // ---- the journal ----

  // Drops the records below `usn` (rounded up to a record), as a journal
  // does that reached its maximum size: FirstUsn and LowestValidUsn move.
  void Wrap(int64_t usn);
  // Deletes the journal and creates a new one with another id, starting at
  // the old NextUsn, with no records.
  void Recreate();
  // Deactivates the journal: queries and reads fail with 1179.
  void Deactivate();
  uint64_t JournalID() const;
  int64_t NextUSN() const;
  int64_t FirstUSN() const;
  int64_t RecordCount() const;  // records the journal holds

  // ---- failures on request ----

  // The next `times` calls of `code` (or every control code when 0) fail
  // with the Win32 error `err`.
  void FailControl(uint32_t code, int err, int times = 1);
  // Opening fails with `err` (0: opens again).
  void FailOpen(int err);
  // The largest output a call fills, below the caller's buffer (0: the
  // caller's buffer), so that continuations are exercised.
  void LimitOutput(size_t bytes);

  // ---- inspection ----

  // FRN of a path (0 when absent); paths are compared exactly.
  uint64_t Find(std::string_view path) const;
  // Every live entry below the root as {path, isDir}, sorted by path;
  // entries whose chain does not reach the root are left out.
  std::vector<std::pair<std::string, bool>> Paths() const;
  int64_t OpenHandles() const;
  int64_t Calls(uint32_t code) const;

  // ---- platform::VolumeDevice ----
  base::Result<Handle> Open(const std::string& devicePath) override;
  base::Error Control(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                      uint32_t* returned) override;
  void Close(Handle h) override;

 private:
  struct entry {
    uint16_t seq = 0;
    bool live = false;
    std::string name;
    std::u16string units;  // the name as the volume keeps it
    uint64_t parent = 0;
    uint32_t attrs = 0;
    int64_t usn = 0;  // the last journal record of the entry
    int64_t time = 0;
  };
  struct journalRecord {
    uint64_t frn, parent;
    int64_t usn, time;
    uint32_t reason, attrs;
    std::string name;
  };

  static uint64_t frnOf(uint64_t number, uint16_t seq) { return (uint64_t{seq} << 48) | number; }
  static uint64_t numberOf(uint64_t frn) { return frn & ((uint64_t{1} << 48) - 1); }

  uint64_t addLocked(uint64_t parent, std::string_view name, uint32_t attrs);
  entry& liveLocked(uint64_t frn);
  void journalLocked(uint64_t frn, const entry& e, uint32_t reason);
  std::string pathLocked(uint64_t frn, bool* ok) const;
  base::Error failLocked(uint32_t code);
  base::Error queryLocked(std::span<uint8_t> out, uint32_t* returned);
  base::Error enumLocked(std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t* returned);
  base::Error readLocked(std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t* returned);

  mutable std::mutex mu_;
  const std::string drive_;
  std::vector<entry> mft_;  // by record number
  std::vector<uint64_t> free_;  // record numbers to reuse
  std::vector<journalRecord> journal_;
  uint64_t journalID_;
  int64_t firstUSN_ = 0;
  int64_t nextUSN_ = 0;
  bool active_ = true;
  int64_t clock_;
  uint32_t failCode_ = 0;
  int failErr_ = 0;
  int failTimes_ = 0;
  int openErr_ = 0;
  size_t outputLimit_ = 0;
  std::map<Handle, bool> handles_;
  Handle nextHandle_ = 1;
  std::map<uint32_t, int64_t> calls_;
};

// Fills `sim` with `records` entries below its root, shaped like a system
// drive: about 10 % directories, up to 20 levels deep, names of 5 to 14
// letters (files with an extension), 3 % of them non-ASCII. The FRNs of
// the directories (the root first) and of the files go to `dirs` and
// `files`. The same seed gives the same volume.
void FillLikeASystemDrive(NtfsSim& sim, int64_t records, uint64_t seed, std::vector<uint64_t>* dirs,
                          std::vector<uint64_t>* files);
// One name of that shape.
std::string RandomEntryName(std::mt19937_64& rng, bool file);

}  // namespace trawld::testutil
