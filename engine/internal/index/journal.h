// The change journal: the edits made since the last base snapshot,
// recorded in memory by the index and written whole to "index.journal" so
// that a save need not rewrite the snapshot. Every frame of the file
// carries a CRC-32, so a file cut short by a crash still yields its intact
// prefix. Budgets bound the journal; exceeding one overflows it (entries
// dropped, nothing recorded) until the next full save resets it.
//
// File layout (little-endian):
//   header, 24 bytes: magic "OSNLJRN1" (8), base id (8), entry count (4), 0 (4)
//   per entry: payload length n (4), CRC-32 of the payload (4), payload (n)
//   payload: op (1), path length p (2), path (p); a put adds size (8),
//            mtime (8), FRN (8), flags (1)
//
// The journal state belongs to its Index and is guarded by the index's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trawld::index {

class Index;

inline constexpr char kJournalMagic[] = "OSNLJRN1";
inline constexpr size_t kJournalHeaderBytes = 24;
inline constexpr size_t kJournalFrameHeaderBytes = 8;
inline constexpr size_t kJournalMaxPath = 65535;
inline constexpr size_t kJournalMaxEntries = 100000;
inline constexpr int64_t kJournalMaxMemoryBytes = 8 * 1024 * 1024;
inline constexpr int64_t kJournalMaxFileBytes = 64 * 1024 * 1024;
inline constexpr size_t kJournalMaxPayload = 1024 * 1024;

// Journal operations.
inline constexpr uint8_t opPut = 1;      // a record was appended or changed
inline constexpr uint8_t opDelete = 2;   // a record was removed
inline constexpr uint8_t opAddRoot = 3;  // a path became a root

// The error of a journal written for another base snapshot.
inline const base::ErrorKind kErrJournalOtherBase{"journal belongs to another base snapshot"};

struct journalEntry {
  uint64_t seq = 0;
  uint8_t op = 0;
  std::string path;
  int64_t size = 0;   // put only
  int64_t mtime = 0;  // put only
  uint64_t frn = 0;   // put only
  uint8_t flags = 0;  // put only

  // The entry's bytes in the file: frame header and payload.
  int64_t encodedSize() const {
    return static_cast<int64_t>(path.size()) + 11 + (op == opPut ? 25 : 0);
  }
};

struct journalState {
  bool enabled = false;
  bool overflow = false;
  uint64_t nextSeq = 1;      // every edit takes one, kept or dropped
  uint64_t lastDropped = 0;  // the newest edit dropped by an overflow
  std::vector<journalEntry> entries;
  int64_t bytes = 0;  // sum of the entries' encodedSize
};

// Appends an entry's payload to `out`.
void encodeJournalPayload(const journalEntry& e, std::string& out);
// Decodes one payload (the seq is not stored and stays 0).
base::Result<journalEntry> decodeJournalPayload(std::string_view payload);

struct journalLoad {
  int64_t entries = 0;  // entries replayed
  int64_t bytes = 0;    // header plus the accepted frames
  bool torn = false;    // the file ended before its stated entry count
  bool replayed = false;
};

// Replays the journal at `path` into `ix` if it continues base `baseID`.
// Errors: the open error (a missing file stays recognisable), "journal file
// too large", "truncated journal header", "not a locator journal", and
// kErrJournalOtherBase; on any of them the index is unchanged. Damage after
// the header ends the replay quietly with `torn` set.
base::Result<journalLoad> loadJournal(const std::string& path, Index& ix, uint64_t baseID);

}  // namespace trawld::index
