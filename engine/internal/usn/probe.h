// A diagnostic of one NTFS volume: its journal's state, optionally some
// recent journal records, and optionally a whole enumeration of the master
// file table to measure throughput and path resolution. Changes nothing.
// Thread-safe (each call works on its own volume handle).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "platform/volume.h"
#include "usn/record.h"

namespace trawld::usn {

// The most records a probe enumerates.
inline constexpr int64_t kProbeMaxRecords = 4000000;
// How far before the journal's next USN a journal listing starts.
inline constexpr int64_t kProbeJournalWindow = 1 << 20;

struct ProbeResult {
  std::string Volume;  // the device path
  std::string Root;    // what the "under root" figures refer to
  usn::Journal Journal;
  int64_t Records = 0;
  int64_t Files = 0;
  int64_t Dirs = 0;
  int64_t UnderRoot = 0;
  bool Truncated = false;
  std::vector<std::string> Samples;
  int64_t TreeNodes = 0;
  int64_t Resolved = 0;
  int64_t Unresolved = 0;
  std::vector<std::string> AnySamples;
  int64_t ElapsedMS = 0;
  int64_t RecordsPerS = 0;
  int64_t JournalRead = 0;
  std::vector<std::string> JournalList;
};

// Fills `out` for `volume`: up to `journalCount` listed journal records
// when it is above 0; with `enumerate`, the enumeration figures and up to
// `limit` sample paths below `root` (the volume's root directory when
// empty; a negative limit means 10). On an error `out` holds what was
// found before it.
base::Error Probe(std::shared_ptr<platform::VolumeDevice> device, std::string_view volume, std::string_view root,
                  int64_t limit, bool enumerate, int64_t journalCount, ProbeResult* out);

// The result as the probe command's text lines: the journal listing when
// `journalCount` is above 0, the enumeration figures with `enumerate`.
std::string ProbeText(const ProbeResult& r, int64_t journalCount, bool enumerate);

// The journal state as a JSON object.
void WriteJSON(base::JsonWriter& w, const usn::Journal& j);
// The result as a JSON object, lists without entries as null.
void WriteJSON(base::JsonWriter& w, const ProbeResult& r);

}  // namespace trawld::usn
