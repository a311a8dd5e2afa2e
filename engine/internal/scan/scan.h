// The scan module: the directory scanner that fills an index from a set of
// roots, and the records it reports. For now it holds those records: the
// statistics of one scan (Stats) and where a volume's change journal was
// read up to (USNState); the scanner itself joins them here later.
//
// Both records are plain values (one thread at a time per value). They are
// written with base::JsonWriter in declaration order and decoded from
// nlohmann::json the way the state files are read back: member names
// matched exactly, else ignoring ASCII case; unknown members ignored; a null
// leaves a field as it is (a null list becomes empty).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace trawld::scan {

// What one scan saw and did.
struct Stats {
  int64_t Roots = 0;    // "roots": the roots that survived validation
  int64_t Entries = 0;  // "entries"
  int64_t Dirs = 0;     // "dirs"
  int64_t Files = 0;    // "files"
  int64_t Skipped = 0;  // "skipped"
  int64_t Errors = 0;   // "errors"
  int64_t Workers = 0;  // "workers"
  bool USN = false;     // "usn": the NTFS change journal was used
  int64_t Took = 0;     // "tookNs": nanoseconds, written as an integer

  bool operator==(const Stats&) const = default;
};

// Writes `s` as one JSON object.
void WriteJSON(base::JsonWriter& w, const Stats& s);
// Sets the fields of `*s` that `j` names. Errors: `j` is neither an object
// nor null, or a member has the wrong type.
base::Error DecodeJSON(const nlohmann::json& j, Stats* s);

// How far the change journal of one NTFS volume has been read.
struct USNState {
  std::string Volume;              // "volume", such as "C:"
  uint64_t JournalID = 0;          // "journalId"
  int64_t NextUSN = 0;             // "nextUsn": the next record to read
  std::vector<std::string> Roots;  // "roots": the roots on the volume

  bool operator==(const USNState&) const = default;
};

// Writes `s` as one JSON object; the roots are always an array.
void WriteJSON(base::JsonWriter& w, const USNState& s);
// As DecodeJSON for Stats.
base::Error DecodeJSON(const nlohmann::json& j, USNState* s);

}  // namespace trawld::scan
