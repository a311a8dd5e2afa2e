// Applying change-journal records to an index, keeping the FRN-to-path map
// that places later records current. Thread-safety: the index is edited
// through its own locked operations; the ChangePaths belongs to the caller
// alone for the duration of the call.
#pragma once

#include <string>
#include <vector>

#include "index/index.h"
#include "usn/build.h"
#include "usn/record.h"

namespace trawld::usn {

// The path the map knows for a record's parent, or null. The root
// directory may be mapped under its bare record number (5) while records
// name it with its sequence number.
const std::string* ParentPath(const ChangePaths& paths, uint64_t parentFRN);

// Applies `records` in USN order (sorting them first when they are not):
// a deletion or the old name of a rename removes the path the map knew for
// the FRN (with everything below it for a directory); a creation or the new
// name of a rename adds the path below `roots` (none: anywhere) unless the
// patterns exclude it. Records whose parent the map does not know, and
// every other reason, change nothing.
void ApplyChanges(std::vector<Record>& records, ChangePaths& paths, index::Index& ix,
                  const std::vector<std::string>& excludes, const std::vector<std::string>& roots);

}  // namespace trawld::usn
