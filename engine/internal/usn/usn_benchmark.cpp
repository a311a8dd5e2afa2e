// The change journal's side on a simulated volume of 1,000,000 records
// shaped like a system drive (testutil::FillLikeASystemDrive; the scan
// itself is timed by scan/usn_scan_benchmark):
//   - BM_ApplyChanges: 20,000 journal records (creations, renames,
//     deletions) applied to a freshly built index of that volume, at random
//     places (/0) or within 100 directories (/1), five times over from the
//     start (the median is the figure);
//   - BM_ApplyTreeDeletions: whole directory trees deleted, as the journal
//     records it: every entry bottom up, one record each;
//   - BM_TreePath: the path of every record from a new tree.
//
//   build/release/engine/internal/usn/usn_benchmark
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/index.h"
#include "ntfs_sim.h"
#include "usn/build.h"
#include "usn/changes.h"
#include "usn/record.h"

namespace trawld::usn {
namespace {

constexpr int64_t kRecords = 1'000'000;

struct volume {
  std::shared_ptr<testutil::NtfsSim> sim = std::make_shared<testutil::NtfsSim>("C:");
  std::vector<uint64_t> dirs;
  std::vector<uint64_t> files;
};

// A tree of kRecords entries below the root, built once.
volume& theVolume() {
  static volume* v = [] {
    auto* out = new volume;
    testutil::FillLikeASystemDrive(*out->sim, kRecords, 42, &out->dirs, &out->files);
    return out;
  }();
  return *v;
}

std::vector<Record> enumerate(volume& v) {
  base::Result<Volume> vol = OpenVolume("C:", v.sim);
  const Journal j = *vol->Journal();
  std::vector<Record> records;
  records.reserve(1 << 20);
  (void)vol->Enumerate(j, [&](const Record& r) {
    records.push_back(r);
    return true;
  });
  return records;
}

std::unique_ptr<index::Index> buildIndex(const std::vector<Record>& records) {
  auto ix = std::make_unique<index::Index>(platform::PathStyle::Windows);
  ix->AddRoot("C:\\");
  auto [items, counts] = BuildItems(records, "C:\\", {"C:\\"}, {});
  for (size_t i = 0; i < items.size(); i += 50000) {
    ix->AddBatch(std::vector<index::AddItem>(items.begin() + static_cast<ptrdiff_t>(i),
                                             items.begin() + static_cast<ptrdiff_t>(std::min(items.size(), i + 50000))));
  }
  return ix;
}

// Times ApplyChanges of `changes` from the paths `base`, once per
// iteration, and counts the records.
void timeApply(benchmark::State& state, index::Index& ix, const ChangePaths& base, const std::vector<Record>& changes) {
  for (auto _ : state) {
    state.PauseTiming();
    ChangePaths paths = base;
    std::vector<Record> batch = changes;
    state.ResumeTiming();
    ApplyChanges(batch, paths, ix, {}, {"C:\\"});
  }
  state.counters["records"] = static_cast<double>(changes.size());
}

void BM_ApplyChanges(benchmark::State& state) {
  volume& v = theVolume();
  const std::vector<Record> records = enumerate(v);
  std::unique_ptr<index::Index> ix = buildIndex(records);
  const ChangePaths base = PathsFromRecords(records, "C:\\");
  // 20,000 journal records: new files, renames across directories, and
  // deleted files, at random places all over the volume (argument 0) or
  // within 100 directories, as a build or an unpacked archive writes them
  // (argument 1).
  std::unordered_map<uint64_t, uint64_t> parentOf;
  for (const Record& r : records) parentOf[r.FRN] = r.ParentFRN;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> dirs = v.dirs;
  std::vector<uint64_t> files = v.files;
  if (state.range(0) == 1) {
    std::shuffle(dirs.begin(), dirs.end(), rng);
    dirs.resize(100);
    const std::unordered_set<uint64_t> chosen(dirs.begin(), dirs.end());
    std::erase_if(files, [&](uint64_t f) { return chosen.count(parentOf[f]) == 0; });
  }
  std::vector<Record> changes;
  int64_t usn = 1 << 20;
  for (int i = 0; changes.size() < 20000; ++i) {
    const uint64_t dir = dirs[rng() % dirs.size()];
    const uint64_t file = files[rng() % files.size()];
    const auto& node = base.find(file);
    if (node == base.end()) continue;
    const std::string& p = node->second;
    const std::string name = p.substr(p.rfind('\\') + 1);
    switch (i % 4) {
      case 0:
      case 1:
        changes.push_back(Record{(uint64_t{1} << 40) + static_cast<uint64_t>(i), dir, usn++, 0, kReasonFileCreate,
                                 0x20, testutil::RandomEntryName(rng, true)});
        break;
      case 2:
        // Old name under its parent, new name under another directory.
        changes.push_back(Record{file, parentOf[file], usn++, 0, kReasonRenameOldName, 0x20, name});
        changes.push_back(Record{file, dir, usn++, 0, kReasonRenameNewName, 0x20, name});
        break;
      default:
        changes.push_back(Record{file, parentOf[file], usn++, 0, kReasonFileDelete | kReasonClose, 0x20, name});
        break;
    }
  }
  timeApply(state, *ix, base, changes);
}
BENCHMARK(BM_ApplyChanges)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->Arg(0)->Arg(1);

void BM_ApplyTreeDeletions(benchmark::State& state) {
  volume& v = theVolume();
  const std::vector<Record> records = enumerate(v);
  std::unique_ptr<index::Index> ix = buildIndex(records);
  const ChangePaths base = PathsFromRecords(records, "C:\\");
  std::unordered_map<uint64_t, std::vector<const Record*>> children;
  for (const Record& r : records) children[r.ParentFRN].push_back(&r);
  // Random directories' subtrees, each entry's deletion after its
  // children's, until 20,000 records.
  std::mt19937_64 rng(9);
  std::vector<Record> changes;
  std::unordered_map<uint64_t, bool> taken;
  int64_t usn = 1 << 20;
  const std::function<void(const Record&)> deleteTree = [&](const Record& r) {
    if (taken[r.FRN]) return;
    taken[r.FRN] = true;
    for (const Record* c : children[r.FRN]) deleteTree(*c);
    changes.push_back(Record{r.FRN, r.ParentFRN, usn++, 0, kReasonFileDelete | kReasonClose, r.Attributes, r.Name});
  };
  int64_t trees = 0;
  while (changes.size() < 20000) {
    const Record& r = records[rng() % records.size()];
    if (!r.IsDir() || taken[r.FRN] || base.count(r.FRN) == 0) continue;
    deleteTree(r);
    ++trees;
  }
  int64_t dirs = 0;
  for (const Record& r : changes) dirs += r.IsDir() ? 1 : 0;
  timeApply(state, *ix, base, changes);
  state.counters["dirs"] = static_cast<double>(dirs);
  state.counters["trees"] = static_cast<double>(trees);
}
BENCHMARK(BM_ApplyTreeDeletions)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TreePath(benchmark::State& state) {
  volume& v = theVolume();
  const std::vector<Record> records = enumerate(v);
  int64_t resolved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Tree t = NewTree(records);
    state.ResumeTiming();
    resolved = 0;
    for (const Record& r : records) resolved += t.Path(r.FRN, "C:\\").second ? 1 : 0;
    benchmark::DoNotOptimize(resolved);
  }
  state.counters["resolved"] = static_cast<double>(resolved);
}
BENCHMARK(BM_TreePath)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace trawld::usn

BENCHMARK_MAIN();
