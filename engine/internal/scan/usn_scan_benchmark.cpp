// The USN-assisted scan of a simulated volume of 1,000,000 records shaped
// like a system drive (testutil::FillLikeASystemDrive): enumeration, record
// tree and a fresh index, with the peak resident memory of the scan against
// the finished index's heap.
//
//   build/release/engine/internal/scan/usn_scan_benchmark
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "index/index.h"
#include "ntfs_sim.h"
#include "platform/memory.h"
#include "scan/excl.h"
#include "scan/usn_scan.h"

namespace trawld::scan {
namespace {

constexpr int64_t kRecords = 1'000'000;

std::shared_ptr<testutil::NtfsSim> theVolume() {
  static const std::shared_ptr<testutil::NtfsSim> sim = [] {
    auto s = std::make_shared<testutil::NtfsSim>("C:");
    std::vector<uint64_t> dirs, files;
    testutil::FillLikeASystemDrive(*s, kRecords, 42, &dirs, &files);
    return s;
  }();
  return sim;
}

// A line of /proc/self/status in bytes (Linux).
int64_t statusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

void BM_USNScan(benchmark::State& state) {
  const std::shared_ptr<testutil::NtfsSim> sim = theVolume();
  Options opts;
  opts.Volumes = sim;
  const auto ex = NewExcluder({}, true);
  int64_t peak = 0, indexHeap = 0, entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::ReturnFreeMemory();
    const int64_t heapBefore = platform::ReadMemoryFigures().heapBytes;
    const int64_t rssBefore = statusBytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    auto ix = std::make_unique<index::Index>(platform::PathStyle::Windows);
    state.ResumeTiming();
    const usnAttempt a = tryUSNScan(*base::Context::Background(), *ix, {"C:\\"}, ex, opts);
    state.PauseTiming();
    if (!a.done) state.SkipWithError(a.err.message().c_str());
    entries = a.stats.Entries;
    peak = statusBytes("VmHWM:") - rssBefore;
    platform::ReturnFreeMemory();
    indexHeap = platform::ReadMemoryFigures().heapBytes - heapBefore;
    ix.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peakMB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["indexMB"] = static_cast<double>(indexHeap) / (1 << 20);
  state.counters["peak/index"] = static_cast<double>(peak) / static_cast<double>(indexHeap);
}
BENCHMARK(BM_USNScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace trawld::scan

BENCHMARK_MAIN();
