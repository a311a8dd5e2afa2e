// Snapshot save and load of the synthetic trees of bench_tree.h, raw and
// zstd, and a journal-only save of 1,000 changes. Reports file size and the
// heap held by a loaded index.
//
//   build/release/engine/internal/index/snapshot_benchmark
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "index/bench_tree.h"
#include "index/index.h"
#include "index/query.h"
#include "index/snapshot.h"
#include "platform/fileinfo.h"

namespace trawld::index {
namespace {

std::string scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/trawld-snapshot-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

std::string snapshotPath(int64_t n, Compression c) {
  return scratchDir() + "/" + std::to_string(n) + "-" + CompressionName(c) + "/index.snapshot";
}

void BM_SaveBase(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto c = static_cast<Compression>(state.range(1));
  const Index& ix = bench::builtIndex(n);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto info = SaveBase(ix, snapshotPath(n, c), c, 0);
    if (!info) state.SkipWithError(info.error().message().c_str());
    bytes = info ? info->FileBytes : 0;
  }
  state.SetLabel(CompressionName(c));
  state.counters["fileMB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SaveBase)
    ->ArgsProduct({{1'000'000, 4'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_Load(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto c = static_cast<Compression>(state.range(1));
  const std::string path = snapshotPath(n, c);
  if (!platform::Lstat(path).has_value()) {
    auto saved = SaveBase(bench::builtIndex(n), path, c, 0);
    if (!saved) state.SkipWithError(saved.error().message().c_str());
  }
  int64_t heap = 0;
  for (auto _ : state) {
    const size_t before = bench::heapInUse();
    auto loaded = Load(path);
    state.PauseTiming();
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    heap = static_cast<int64_t>(bench::heapInUse() - before);
    loaded = base::Error::New("dropped");  // free outside the timing
    state.ResumeTiming();
  }
  state.SetLabel(CompressionName(c));
  state.counters["heapMB"] = static_cast<double>(heap) / 1e6;
}
BENCHMARK(BM_Load)->ArgsProduct({{1'000'000, 4'000'000}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

// What a one-shot query does with a stored index: open the snapshot for a
// search in place (checking it) and answer one query, a name drawn at
// random from the tree.
void BM_OpenForSearch(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string path = snapshotPath(n, Compression::None);
  if (!platform::Lstat(path).has_value()) {
    auto saved = SaveBase(bench::builtIndex(n), path, Compression::None, 0);
    if (!saved) state.SkipWithError(saved.error().message().c_str());
  }
  const std::vector<std::string>& paths = bench::treeOf(n).paths;
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    const std::string& p = paths[rng() % paths.size()];
    auto q = ParseQuery(p.substr(p.rfind('/') + 1));
    auto searcher = OpenForSearch(path);
    if (!searcher || !q) {
      state.SkipWithError("cannot open or parse");
      break;
    }
    auto res = searcher->Search(*q);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_OpenForSearch)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Records 1,000 edits on a journaled index and writes them.
void BM_JournalSave(benchmark::State& state) {
  Index ix(PathStyle::Posix);
  ix.AddRoot("/j");
  ix.SetJournalEnabled(true);
  for (int i = 0; i < 1000; ++i) ix.AddPath("/j/file_" + std::to_string(i) + ".txt", {i, i, 0644});
  const std::string path = scratchDir() + "/journal/index.journal";
  for (auto _ : state) {
    auto w = ix.WriteJournalTo(path, 1, 0);
    if (!w) state.SkipWithError(w.error().message().c_str());
  }
}
BENCHMARK(BM_JournalSave)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trawld::index

BENCHMARK_MAIN();
