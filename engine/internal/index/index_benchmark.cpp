// Index build, lookup and path reconstruction on a synthetic tree shaped
// like a real one: directories of tens to hundreds of entries, 3 to 10
// levels deep, names of about 14 bytes, about 3% of them non-ASCII.
//
//   build/release/engine/internal/index/index_benchmark
//
// BM_CompactUnderEdits: a compaction while a writer and a reader run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/gotime.h"
#include "index/bench_tree.h"
#include "index/index.h"

namespace trawld::index {
namespace {

using bench::build;
using bench::builtIndex;
using bench::heapInUse;
using bench::treeOf;
using bench::Tree;

void BM_Build(benchmark::State& state) {
  const Tree& t = treeOf(state.range(0));
  int64_t heapPerEntry = 0, tablesPerEntry = 0;
  malloc_trim(0);
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = heapInUse();
    state.ResumeTiming();
    std::unique_ptr<Index> ix = build(t);
    state.PauseTiming();
    const size_t after = heapInUse();
    heapPerEntry = static_cast<int64_t>(after - before) / t.entries;
    {
      base::ReaderLock lock(ix->mu());
      tablesPerEntry = static_cast<int64_t>(ix->memoryBytesLocked()) / t.entries;
    }
    ix.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(t.entries);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(t.entries), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["heapBytes/entry"] = static_cast<double>(heapPerEntry);
  state.counters["tableBytes/entry"] = static_cast<double>(tablesPerEntry);
  state.counters["nameBytes/entry"] = static_cast<double>(t.nameBytes) / static_cast<double>(t.entries);
}
BENCHMARK(BM_Build)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Build)->Name("BM_BuildWarm")->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Random existing paths, drawn up front so that the probe texts are in
// cache and the time is the index's own.
void BM_Lookup(benchmark::State& state) {
  const Tree& t = treeOf(state.range(0));
  const Index& ix = builtIndex(state.range(0));
  std::mt19937_64 rng(7);
  std::vector<std::string> probes;
  for (int i = 0; i < 4096; ++i) probes.push_back(t.paths[rng() % t.paths.size()]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ix.Lookup(probes[i++ & 4095]));
  }
}
BENCHMARK(BM_Lookup)->Arg(1'000'000)->Arg(4'000'000);

void BM_PathLocked(benchmark::State& state) {
  const Index& ix = builtIndex(state.range(0));
  std::mt19937_64 rng(9);
  base::ReaderLock lock(ix.mu());
  const int32_t n = ix.recordCountLocked();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ix.pathLocked(static_cast<int32_t>(rng() % static_cast<uint64_t>(n))));
  }
}
BENCHMARK(BM_PathLocked)->Arg(1'000'000)->Arg(4'000'000);

// Removing a path the index does not hold, as the watcher does for an entry
// that vanished before it was read: nothing is found, so nothing changes
// and every iteration sees the same index. range(1) picks the operation:
// 0 RemoveTree, 1 RemoveSubtree.
void BM_RemoveAbsent(benchmark::State& state) {
  std::unique_ptr<Index> ix = build(treeOf(state.range(0)));
  const std::string path = "/bench/absent_0/x.txt";
  for (auto _ : state) {
    benchmark::DoNotOptimize(state.range(1) == 0 ? ix->RemoveTree(path, false) : ix->RemoveSubtree(path));
  }
}
BENCHMARK(BM_RemoveAbsent)->Args({1'000'000, 0})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);

// A compaction of the 1M tree with 5% of its files deleted while a writer
// adds a file every 5 ms (a watcher's steady trickle) and a reader takes
// the read lock over and over, as searches do. Reports the compaction's
// time, the longest the reader waited for the lock, and the edits made
// meanwhile. With range(0) 0 the main thread only waits 400 ms instead:
// what the trickle alone costs the reader.
void BM_CompactUnderEdits(benchmark::State& state) {
  const Tree& t = treeOf(1'000'000);
  double maxWaitMs = 0, edits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Index> ix = build(t);
    for (size_t i = 0; i < t.paths.size(); i += 20) ix->RemovePath(t.paths[i]);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> made{0}, longest{0};
    std::thread writer([&] {
      for (int64_t i = 0; !stop.load(); ++i) {
        ix->AddPath("/bench/trickle_" + std::to_string(i), FileInfo{1, 1'700'000'000'000'000'000, 0644});
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread reader([&] {
      while (!stop.load()) {
        const int64_t t0 = base::MonotonicNanos();
        { base::ReaderLock lock(ix->mu()); }
        const int64_t waited = base::MonotonicNanos() - t0;
        if (waited > longest.load()) longest = waited;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t before = made.load();
    state.ResumeTiming();
    if (state.range(0) != 0) {
      ix->Compact();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    state.PauseTiming();
    edits = static_cast<double>(made.load() - before);
    stop = true;
    writer.join();
    reader.join();
    maxWaitMs = std::max(maxWaitMs, static_cast<double>(longest.load()) / 1e6);
    ix.reset();
    state.ResumeTiming();
  }
  state.counters["maxReadWaitMs"] = maxWaitMs;
  state.counters["editsDuring"] = edits;
}
BENCHMARK(BM_CompactUnderEdits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace trawld::index

BENCHMARK_MAIN();
