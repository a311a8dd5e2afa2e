// Index build, lookup and path reconstruction on a synthetic tree shaped
// like a real one: directories of tens to hundreds of entries, 3 to 10
// levels deep, names of about 14 bytes, about 3% of them non-ASCII.
//
//   build/release/engine/internal/index/index_benchmark
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <random>
#include <string>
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

}  // namespace
}  // namespace trawld::index

BENCHMARK_MAIN();
