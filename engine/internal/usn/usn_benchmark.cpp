// The NTFS path on a simulated volume of 1,000,000 records shaped like a
// system drive (about 10 % directories, up to 20 levels deep, names of 5
// to 14 letters, 3 % of them non-ASCII):
//   - BM_EnumerateIntoIndex: enumeration, record tree, items and a fresh
//     index, with the peak resident memory of the step against the heap of
//     the finished index;
//   - BM_ApplyChanges: 20,000 journal records (creations, renames,
//     deletions) applied to that index;
//   - BM_TreePath: the path of every record from a new tree.
//
//   build/release/engine/internal/usn/usn_benchmark
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/gotime.h"
#include "index/index.h"
#include "ntfs_sim.h"
#include "platform/memory.h"
#include "usn/build.h"
#include "usn/changes.h"
#include "usn/record.h"

namespace trawld::usn {
namespace {

constexpr int64_t kRecords = 1'000'000;

std::string randomName(std::mt19937_64& rng, bool file) {
  static const char* const kExts[] = {".txt", ".dll", ".exe", ".png", ".json", ".cs", ".h", ".log", ".xml", ".mui"};
  std::string n;
  const int len = 5 + static_cast<int>(rng() % 10);
  for (int i = 0; i < len; ++i) n.push_back(static_cast<char>('a' + rng() % 26));
  if (rng() % 100 < 3) n += "\xc3\xa9t\xc3\xa9";  // été
  if (file) n += kExts[rng() % 10];
  return n;
}

struct volume {
  std::shared_ptr<testutil::NtfsSim> sim = std::make_shared<testutil::NtfsSim>("C:");
  std::vector<uint64_t> dirs;
  std::vector<uint64_t> files;
};

// A tree of kRecords entries below the root, built once.
volume& theVolume() {
  static volume* v = [] {
    auto* out = new volume;
    std::mt19937_64 rng(42);
    std::vector<int> depth;
    out->dirs.push_back(out->sim->Root());
    depth.push_back(0);
    const int64_t dirCount = kRecords / 10;
    for (int64_t i = 1; i < dirCount; ++i) {
      // New directories mostly below recent ones, so that chains grow deep.
      size_t p = out->dirs.size() - 1 - rng() % std::min<size_t>(out->dirs.size(), 50);
      while (depth[p] >= 20) p = rng() % out->dirs.size();
      out->dirs.push_back(out->sim->Add(out->dirs[p], randomName(rng, false), kAttrDirectory));
      depth.push_back(depth[p] + 1);
    }
    for (int64_t i = dirCount; i < kRecords; ++i) {
      out->files.push_back(out->sim->Add(out->dirs[rng() % out->dirs.size()], randomName(rng, true)));
    }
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

// Resident bytes now, and the most since the last reset (Linux).
int64_t statusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Nanoseconds of the last build's steps.
int64_t gItemsNs = 0, gAddNs = 0;

std::unique_ptr<index::Index> buildIndex(const std::vector<Record>& records) {
  auto ix = std::make_unique<index::Index>(platform::PathStyle::Windows);
  ix->AddRoot("C:\\");
  const int64_t t0 = base::MonotonicNanos();
  auto [items, counts] = BuildItems(records, "C:\\", {"C:\\"}, {});
  const int64_t t1 = base::MonotonicNanos();
  gItemsNs = t1 - t0;
  for (size_t i = 0; i < items.size(); i += 50000) {
    ix->AddBatch(std::vector<index::AddItem>(items.begin() + static_cast<ptrdiff_t>(i),
                                             items.begin() + static_cast<ptrdiff_t>(std::min(items.size(), i + 50000))));
  }
  gAddNs = base::MonotonicNanos() - t1;
  return ix;
}

void BM_EnumerateIntoIndex(benchmark::State& state) {
  volume& v = theVolume();
  int64_t peak = 0, indexHeap = 0, enumNs = 0;
  for (auto _ : state) {
    platform::ReturnFreeMemory();
    const int64_t heapBefore = platform::ReadMemoryFigures().heapBytes;
    const int64_t rssBefore = statusBytes("VmRSS:");
    resetPeak();
    std::unique_ptr<index::Index> ix;
    {
      const int64_t t0 = base::MonotonicNanos();
      const std::vector<Record> records = enumerate(v);
      enumNs = base::MonotonicNanos() - t0;
      ix = buildIndex(records);
    }
    peak = statusBytes("VmHWM:") - rssBefore;
    state.PauseTiming();
    platform::ReturnFreeMemory();
    indexHeap = platform::ReadMemoryFigures().heapBytes - heapBefore;
    ix.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(kRecords);
  state.counters["enumerateMs"] = static_cast<double>(enumNs) / 1e6;
  state.counters["itemsMs"] = static_cast<double>(gItemsNs) / 1e6;
  state.counters["addMs"] = static_cast<double>(gAddNs) / 1e6;
  state.counters["peakMB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["indexMB"] = static_cast<double>(indexHeap) / (1 << 20);
  state.counters["peak/index"] = static_cast<double>(peak) / static_cast<double>(indexHeap);
}
BENCHMARK(BM_EnumerateIntoIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyChanges(benchmark::State& state) {
  volume& v = theVolume();
  const std::vector<Record> records = enumerate(v);
  std::unique_ptr<index::Index> ix = buildIndex(records);
  const ChangePaths base = PathsFromRecords(records, "C:\\");
  // 20,000 journal records: new files, renames within and across
  // directories, and deleted files, at random places.
  std::unordered_map<uint64_t, uint64_t> parentOf;
  for (const Record& r : records) parentOf[r.FRN] = r.ParentFRN;
  std::mt19937_64 rng(7);
  std::vector<Record> changes;
  int64_t usn = 1 << 20;
  for (int i = 0; changes.size() < 20000; ++i) {
    const uint64_t dir = v.dirs[rng() % v.dirs.size()];
    const uint64_t file = v.files[rng() % v.files.size()];
    const auto& node = base.find(file);
    if (node == base.end()) continue;
    switch (i % 4) {
      case 0:
      case 1:
        changes.push_back(Record{(uint64_t{1} << 40) + static_cast<uint64_t>(i), dir, usn++, 0, kReasonFileCreate,
                                 0x20, randomName(rng, true)});
        break;
      case 2: {
        // Old name under its parent, new name under another directory.
        const std::string& p = node->second;
        const std::string name = p.substr(p.rfind('\\') + 1);
        changes.push_back(Record{file, parentOf[file], usn++, 0, kReasonRenameOldName, 0x20, name});
        changes.push_back(Record{file, dir, usn++, 0, kReasonRenameNewName, 0x20, name});
        break;
      }
      default:
        changes.push_back(Record{file, 0, usn++, 0, kReasonFileDelete | kReasonClose, 0x20, "x"});
        break;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    ChangePaths paths = base;
    std::vector<Record> batch = changes;
    state.ResumeTiming();
    ApplyChanges(batch, paths, *ix, {}, {"C:\\"});
  }
  state.counters["records"] = static_cast<double>(changes.size());
}
BENCHMARK(BM_ApplyChanges)->Unit(benchmark::kMillisecond)->Iterations(1);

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
