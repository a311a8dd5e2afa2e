#include "usn/changes.h"

#include <algorithm>

namespace trawld::usn {

const std::string* ParentPath(const ChangePaths& paths, uint64_t parentFRN) {
  auto it = paths.find(parentFRN);
  if (it == paths.end() && isRootFRN(parentFRN)) it = paths.find(kRootRecordNumber);
  return it == paths.end() ? nullptr : &it->second;
}

void ApplyChanges(std::vector<Record>& records, ChangePaths& paths, index::Index& ix,
                  const std::vector<std::string>& excludes, const std::vector<std::string>& roots) {
  const auto byUSN = [](const Record& a, const Record& b) { return a.USN < b.USN; };
  if (!std::is_sorted(records.begin(), records.end(), byUSN)) std::stable_sort(records.begin(), records.end(), byUSN);
  // Directories' removals wait for the next addition, so that a run of
  // them (a deleted tree arrives bottom up, one record per directory) costs
  // the index one pass over its records rather than one each. Removals
  // commute with each other, so the end state is the same.
  std::vector<std::string> trees;
  const auto removeTrees = [&] {
    if (trees.empty()) return;
    // Also takes entries the index holds under their whole paths below a
    // directory it never knew (an enumeration adds children before their
    // parents as often as not).
    ix.RemoveTrees(trees);
    trees.clear();
  };
  for (const Record& r : records) {
    if (r.Name.empty() || r.FRN == 0) continue;
    const std::string* parent = ParentPath(paths, r.ParentFRN);
    if (parent == nullptr) continue;  // somewhere unknown
    std::string path = joinPath(*parent, r.Name);
    if ((r.Reason & (kReasonFileDelete | kReasonRenameOldName)) != 0) {
      const auto known = paths.find(r.FRN);
      const std::string& gone = known != paths.end() ? known->second : path;
      if (r.IsDir()) {
        trees.push_back(gone);
      } else {
        ix.RemovePath(gone);
      }
      if (known != paths.end()) paths.erase(known);
      continue;
    }
    if ((r.Reason & (kReasonFileCreate | kReasonRenameNewName)) != 0) {
      if (!roots.empty() && !withinAny(path, roots)) continue;
      if (excludedPath(path, excludes)) continue;
      removeTrees();
      ix.AddPathFRN(path, index::FileInfo{0, 0, modeFor(r.Attributes)}, r.FRN);
      paths.insert_or_assign(r.FRN, std::move(path));
    }
  }
  removeTrees();
}

}  // namespace trawld::usn
