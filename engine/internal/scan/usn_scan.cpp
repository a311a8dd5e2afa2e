#include "scan/usn_scan.h"

#include <algorithm>
#include <iterator>

#include "index/index.h"
#include "platform/path.h"

namespace trawld::scan {

base::Result<std::vector<volumeGroup>> groupUSNRoots(platform::PathStyle style, const std::vector<std::string>& roots) {
  std::vector<volumeGroup> groups;
  for (const std::string& r : roots) {
    const std::string_view vol = platform::VolumeName(style, r);
    if (vol.empty()) return base::Error::Of(kErrUSNNeedsVolume);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const volumeGroup& g) { return g.volume == vol; });
    if (it == groups.end()) {
      groups.push_back(volumeGroup{std::string(vol), std::string(vol) + "\\", {}});
      it = std::prev(groups.end());
    }
    it->roots.push_back(r);
  }
  return groups;
}

// Reading an NTFS volume's master file table needs the volume device, which
// only Windows has and this build does not open yet: the attempt ends after
// the checks every platform shares, and the scan walks the directories.
usnAttempt tryUSNScan(const base::Context&, index::Index& ix, const std::vector<std::string>& roots,
                      const Excluder&, const Options&) {
  usnAttempt out;
  auto groups = groupUSNRoots(ix.style(), roots);
  if (!groups) {
    out.err = groups.error();
    return out;
  }
#if defined(_WIN32)
  out.err = base::Error::New("USN enumeration is not available in this build");
#else
  out.err = base::Error::New("USN enumeration needs Windows");
#endif
  return out;
}

}  // namespace trawld::scan
