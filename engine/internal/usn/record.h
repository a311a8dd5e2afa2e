// The usn module's contact with an NTFS volume: opening it, querying its
// change journal, enumerating its master file table and reading change
// records, and decoding the USN_RECORD_V2 records those calls return.
//
// Volume access goes through a platform::VolumeDevice (the system's, or a
// simulated volume in tests). The decoding (ParseRecords, parseV2) is pure.
// A Volume is used by one thread at a time; the free functions are
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/volume.h"

namespace trawld::usn {

// File-system control codes.
inline constexpr uint32_t kFsctlQueryUSNJournal = 0x000900F4;
inline constexpr uint32_t kFsctlEnumUSNData = 0x000900B3;
inline constexpr uint32_t kFsctlReadUSNJournal = 0x000900BB;

// Sizes of the wire structures (USN_JOURNAL_DATA_V0, MFT_ENUM_DATA_V0,
// READ_USN_JOURNAL_DATA_V0, the fixed part of USN_RECORD_V2).
inline constexpr size_t kJournalDataSize = 56;
inline constexpr size_t kEnumDataSize = 24;
inline constexpr size_t kReadJournalDataSize = 40;
inline constexpr size_t kRecordV2FixedSize = 60;
// The output buffer of one enumeration or journal read call.
inline constexpr size_t kReadBufferSize = 1 << 20;

// File attributes and change reasons the program reads.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kReasonDataOverwrite = 0x1;
inline constexpr uint32_t kReasonDataExtend = 0x2;
inline constexpr uint32_t kReasonFileCreate = 0x100;
inline constexpr uint32_t kReasonFileDelete = 0x200;
inline constexpr uint32_t kReasonRenameOldName = 0x1000;
inline constexpr uint32_t kReasonRenameNewName = 0x2000;
inline constexpr uint32_t kReasonClose = 0x80000000;

// The state of a volume's change journal (USN_JOURNAL_DATA_V0).
struct Journal {
  uint64_t ID = 0;
  int64_t FirstUSN = 0;
  int64_t NextUSN = 0;
  int64_t LowestValidUSN = 0;
  int64_t MaxUSN = 0;
  uint64_t MaximumSize = 0;
  uint64_t AllocationDelta = 0;

  bool operator==(const Journal&) const = default;
};

// One file record of an enumeration, or one change record of the journal.
struct Record {
  uint64_t FRN = 0;        // file reference number: record number, sequence number in the top 16 bits
  uint64_t ParentFRN = 0;  // the parent directory's
  int64_t USN = 0;
  int64_t Timestamp = 0;  // as the record carries it (100 ns since 1601)
  uint32_t Reason = 0;
  uint32_t Attributes = 0;
  std::string Name;  // UTF-8, the entry's own name

  bool IsDir() const { return (Attributes & kAttrDirectory) != 0; }
  bool operator==(const Record&) const = default;
};

// Offered each record in turn; answers whether to go on.
using Visitor = std::function<bool(const Record&)>;

// An open volume. Closes itself when destroyed.
class Volume {
 public:
  Volume() = default;
  ~Volume() { (void)Close(); }
  Volume(Volume&& other) noexcept { *this = std::move(other); }
  Volume& operator=(Volume&& other) noexcept;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // The device path that was opened (\\.\C:).
  const std::string& name() const { return name_; }
  // The device handle; 0 once closed.
  platform::VolumeDevice::Handle handle() const { return handle_; }

  // Closes the handle once; later calls do nothing.
  base::Error Close();
  // The journal's state ("query USN journal: %w" on failure).
  base::Result<usn::Journal> Journal();
  // Walks every file record of the master file table up to the journal's
  // next USN; returns how many records the visitor accepted.
  std::pair<int64_t, base::Error> Enumerate(const usn::Journal& journal, const Visitor& visit);
  // Reads change records from `start` to the end of the journal without
  // waiting for new ones; returns how many records the visitor accepted.
  // Fails when the journal turns out to have been replaced (a new id).
  std::pair<int64_t, base::Error> ReadJournal(const usn::Journal& journal, int64_t start, const Visitor& visit);

 private:
  friend base::Result<Volume> OpenVolume(std::string_view volume, std::shared_ptr<platform::VolumeDevice> device);

  base::Error deviceIoControl(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t* returned);
  // The loop Enumerate and ReadJournal share: calls `code` with `input`
  // until the data ends, handing the continuation value to `advance`,
  // which updates the input and answers whether to call again. Sets
  // *endedInvalid when the data ended with ERROR_INVALID_PARAMETER.
  std::pair<int64_t, base::Error> readAll(uint32_t code, std::span<uint8_t> input, std::string_view what,
                                          const Visitor& visit, const std::function<bool(uint64_t)>& advance,
                                          bool* endedInvalid);

  std::shared_ptr<platform::VolumeDevice> device_;
  platform::VolumeDevice::Handle handle_ = 0;
  std::string name_;
};

// The device path of a volume text: blanks and trailing backslashes go; a
// drive ("C:") gets the \\.\ prefix; anything else stays as trimmed.
std::string NormalizeVolume(std::string_view volume);
// The root directory of a volume text: C:, C:\ and \\.\C: all give C:\;
// anything else is returned trimmed (and without a \\.\ prefix).
std::string volumeRoot(std::string_view volume);

// Opens a volume for the control codes. Fails with "open %s (administrator
// rights are required for USN): %w" and the normalised name. A device
// never returns handle 0 for an open volume.
base::Result<Volume> OpenVolume(std::string_view volume, std::shared_ptr<platform::VolumeDevice> device);

// Decodes packed records; the records decoded before an error come with
// it. Records of a major version other than 2 are skipped and counted in
// the error.
std::pair<std::vector<Record>, base::Error> ParseRecords(std::span<const uint8_t> buf);
// Decodes one USN_RECORD_V2.
base::Result<Record> parseV2(std::span<const uint8_t> rec);

}  // namespace trawld::usn
