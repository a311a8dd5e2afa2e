// The NTFS master-file-table scan that Run tries first when asked to:
// group the roots by volume, enumerate each volume's file table through the
// volume device, fill the index from the records, and follow each volume's
// change journal afterwards. Internal to the module.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "index/types.h"
#include "platform/path.h"
#include "scan/scan.h"
#include "usn/build.h"
#include "usn/record.h"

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
// The error when an enumeration is over the record limit or empty.
inline const base::ErrorKind kErrUSNRecordCount{"USN enumeration produced too many or no records"};

// Limits of the USN scan and its journal followers.
inline constexpr size_t kUSNMaxRecords = 4000000;
inline constexpr size_t kUSNInitialRecords = 1 << 20;
inline constexpr size_t kUSNBatchSize = 50000;
inline constexpr int64_t kUSNProgressEvery = 250 * base::kMillisecond;
inline constexpr int64_t kUSNPollEvery = 2 * base::kSecond;
inline constexpr size_t kUSNRecordsPerPoll = 20000;

// Groups `roots` by volume name (compared exactly), in the order each
// volume is first met. Fails with kErrUSNNeedsVolume when any root has no
// volume name.
base::Result<std::vector<volumeGroup>> groupUSNRoots(platform::PathStyle style, const std::vector<std::string>& roots);

// How a USN attempt ended: done with its figures, or abandoned with the
// reason (entries it added stay in the index, and the followers of volumes
// done before keep running).
struct usnAttempt {
  Stats stats;
  bool done = false;
  base::Error err;
};

usnAttempt tryUSNScan(const base::Context& ctx, index::Index& ix, const std::vector<std::string>& roots,
                      const std::shared_ptr<const Excluder>& ex, const Options& opts);

// Adds one directory's entries from Tree::Walk under their parent's
// record, dropping those the excluder skips (adjusting `counts` as
// filterUSNItems does), and answers each kept item's record id.
void addUSNEntries(index::Index& ix, usn::DirEntries& d, const Excluder* ex, usn::BuildCounts* counts);

// Whether the excluder skips the item; if so, the counts say so.
bool skipUSNItem(const index::AddItem& item, const Excluder* ex, usn::BuildCounts* counts);

// Drops the items the excluder skips, adjusting the counts.
std::vector<index::AddItem> filterUSNItems(std::vector<index::AddItem> items, const Excluder* ex,
                                           usn::BuildCounts* counts);
// Keeps the records the excluder does not skip: those without a name or a
// known parent are kept for ApplyChanges to judge.
std::vector<usn::Record> filterUSNRecords(std::vector<usn::Record> records, const usn::ChangePaths& paths,
                                          const Excluder* ex);

}  // namespace trawld::scan
