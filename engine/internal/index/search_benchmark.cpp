// Search latency on the synthetic trees of bench_tree.h, on 1 and 2
// threads. Each benchmark reports the matches found and the time per
// record scanned.
//
//   build/release/engine/internal/index/search_benchmark
//
// BM_LiteralScan measures the literal scan of the name arena alone.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "index/bench_tree.h"
#include "index/index.h"
#include "index/litscan.h"

namespace trawld::index {
namespace {

struct Case {
  const char* name;
  const char* text;
  bool regex;
  const char* sort;
  bool desc;
  int64_t limit;
};

const Case kCases[] = {
    {"selective", "main_1234", false, "name", false, 50},
    {"common/name", "log", false, "name", false, 50},
    {"common/mtime_desc", "log", false, "mtime", true, 50},
    {"wildcard_suffix", "*.pdf", false, "name", false, 50},
    {"ext", "ext:pdf", false, "name", false, 50},
    {"regex_prefiltered", "report_12\\d", true, "name", false, 50},
    {"regex_plain", "[rd]e.*_9\\d\\d\\.", true, "name", false, 50},
    {"pinyin_initials", "bg", false, "name", false, 50},
    {"path_fragment", "path:img_12", false, "name", false, 50},
    {"empty_by_path", "", false, "path", false, 100},
    {"common/path", "log", false, "path", false, 50},
};

void BM_Search(benchmark::State& state) {
  const Case& c = kCases[state.range(1)];
  const int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(2));
  const Index& ix = bench::builtIndex(n);
  Query q = c.regex ? RegexQuery(c.text) : *ParseQuery(c.text);
  q.SetSort(c.sort, c.desc);
  q.Limit = c.limit;
  int64_t total = 0;
  for (auto _ : state) {
    auto r = ix.SearchWithThreads(q, threads);
    total = r->Total;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(c.name) + " threads=" + std::to_string(threads));
  state.counters["matches"] = static_cast<double>(total);
  state.counters["ns/record"] = benchmark::Counter(static_cast<double>(n) * 1e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void searchArgs(benchmark::internal::Benchmark* b) {
  for (const int64_t n : {1'000'000, 4'000'000}) {
    for (int64_t c = 0; c < static_cast<int64_t>(std::size(kCases)); ++c) {
      for (const int64_t threads : {1, 2}) b->Args({n, c, threads});
    }
  }
}
BENCHMARK(BM_Search)->Apply(searchArgs)->Unit(benchmark::kMillisecond);

// One thread marking a literal's places in the name arena of the 1M tree,
// per kernel; the literals are 6-byte pieces of random names (seeded), so
// their letters are whatever the names hold. Reports bytes scanned per
// second.
void BM_LiteralScan(benchmark::State& state) {
  const auto kernel = static_cast<scanKernel>(state.range(0));
  const Index& ix = bench::builtIndex(1'000'000);
  base::ReaderLock lock(ix.mu());
  const std::string_view arena = ix.arenaLocked();
  std::mt19937_64 rng(5);
  std::vector<std::string> lits;
  while (lits.size() < 16) {
    const Record& r = ix.recLocked(static_cast<int32_t>(rng() % static_cast<uint64_t>(ix.recordCountLocked())));
    if (r.NameLen < 6) continue;
    std::string lit(arena.substr(r.NameOff + rng() % (r.NameLen - 5), 6));
    for (char& c : lit) c = foldByte(c);
    lits.push_back(lit);
  }
  std::vector<uint64_t> bits(arena.size() / 64 + 1);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string& lit = lits[i++ % lits.size()];
    std::fill(bits.begin(), bits.end(), 0);
    found += markLiteral(kernel, arena, planProbe(lit, true, arena), 0, arena.size(), bits.data());
  }
  benchmark::DoNotOptimize(found);
  state.SetLabel(kernelName(kernel));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(arena.size()));
}
BENCHMARK(BM_LiteralScan)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (const scanKernel k : availableKernels()) b->Arg(static_cast<int64_t>(k));
    })
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trawld::index

BENCHMARK_MAIN();
