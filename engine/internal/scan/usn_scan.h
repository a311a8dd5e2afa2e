// The NTFS master-file-table scan that Run tries first when asked to: the
// part every platform shares (grouping the roots by volume) and the attempt
// itself, which only a Windows build can complete. Internal to the module.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/path.h"
#include "scan/scan.h"

namespace trawld::scan {

class Excluder;

// The roots of one volume.
struct volumeGroup {
  std::string volume;              // "C:", or "\\server\share" for a UNC path
  std::string root;                // the volume name and one backslash
  std::vector<std::string> roots;  // the roots on it, in the order given
};

// The error when a root has no volume name.
inline const base::ErrorKind kErrUSNNeedsVolume{"USN needs a DOS volume path"};

// Groups `roots` by volume name (compared exactly), in the order each
// volume is first met. Fails with kErrUSNNeedsVolume when any root has no
// volume name.
base::Result<std::vector<volumeGroup>> groupUSNRoots(platform::PathStyle style, const std::vector<std::string>& roots);

// How a USN attempt ended: done with its figures, or abandoned with the
// reason (entries it added stay in the index).
struct usnAttempt {
  Stats stats;
  bool done = false;
  base::Error err;
};

usnAttempt tryUSNScan(const base::Context& ctx, index::Index& ix, const std::vector<std::string>& roots,
                      const Excluder& ex, const Options& opts);

}  // namespace trawld::scan
