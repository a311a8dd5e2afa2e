// The usnstate module: "usn-state.json" in the state directory, which keeps
// for each NTFS volume how far its change journal has been read, so that a
// restart can continue from there instead of rescanning.
//
// The file holds every volume at once: {"volumes":{"C:":{...},...}}.
// Thread-safe: all saves of the process go through one mutex, so concurrent
// saves of different volumes all survive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "scan/scan.h"

namespace trawld::usnstate {

// The largest usn-state.json that is read; a larger one counts as
// unreadable.
inline constexpr int64_t kMaxFileBytes = 4 << 20;

// dir joined with "usn-state.json".
std::string Path(const std::string& dir);

// Records the state of `volume`, replacing its earlier entry and keeping
// the other volumes'. An empty dir or volume saves nothing. The directory is
// created when missing; the file is replaced through a ".tmp" and a rename.
base::Error Save(const std::string& dir, const std::string& volume, uint64_t journalID, int64_t nextUSN,
                 const std::vector<std::string>& roots);

// The usable entries: those with a volume name and a next USN above 0, in
// no particular order. A missing, unreadable, oversized or undecodable
// file, or an empty dir, yields none.
std::vector<scan::USNState> Load(const std::string& dir);

// Deletes the file; a missing one is no error. An empty dir does nothing.
base::Error Clear(const std::string& dir);

}  // namespace trawld::usnstate
