#include "index/search.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "base/gotime.h"
#include "base/mutex.h"
#include "index/index.h"
#include "index/match.h"
#include "platform/system.h"

namespace trawld::index {

namespace {

constexpr int64_t kDefaultPage = 100;
constexpr int64_t kMaxPage = 5000;
// Pages up to this many candidates (offset included) use the bounded heap.
constexpr int64_t kMaxTopK = 32768;
// Below this many records one thread collects; a listed record, read out
// of order, costs several times one that a pass over all of them streams.
constexpr int64_t kParallelRecords = 100000;
constexpr int64_t kParallelListed = 16384;
constexpr int kMaxWorkers = 16;
constexpr int kPathChain = 64;

enum class sortKey { name, path, size, mtime, ext };

sortKey keyOf(const std::string& s) {
  if (s == "path") return sortKey::path;
  if (s == "size") return sortKey::size;
  if (s == "mtime") return sortKey::mtime;
  if (s == "ext") return sortKey::ext;
  return sortKey::name;  // "name", empty, or anything else
}

int compareFold(std::string_view x, std::string_view y) {
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<uint8_t>(foldByte(x[i]));
    const auto b = static_cast<uint8_t>(foldByte(y[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

int compareStrings(std::string_view x, std::string_view y, bool caseSens) {
  if (!caseSens) return compareFold(x, y);
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Ancestor chains (see order::chainOf) of recently compared records, for
// one thread: the records kept in a top-K heap and the siblings of each
// other are compared again and again, and a chain is a walk up the tree.
struct chainCache {
  struct slot {
    int32_t id = -1;
    int len = 0;
    bool ok = false;
    int32_t chain[kPathChain];
  };
  std::vector<slot> slots = std::vector<slot>(1024);
  slot& at(int32_t id) { return slots[static_cast<uint32_t>(id) * 2654435761u >> 22]; }
};

// The ordering of one search: the sort key, then ascending record id.
// Runs under the index's read lock held by the search. A copy per thread
// may carry a chainCache.
struct order {
  const Index& ix;
  sortKey key;
  bool desc;
  bool caseSens;
  chainCache* cache = nullptr;

  order withCache(chainCache* c) const {
    order o = *this;
    o.cache = c;
    return o;
  }

  // Ancestors of a record, anchor first, into `chain`; false when the chain
  // is longer than the buffer or than the records (damaged parent ids).
  bool chainOf(int32_t id, int32_t (&chain)[kPathChain], int* len) const NO_THREAD_SAFETY_ANALYSIS {
    const int32_t n = ix.recordCountLocked();
    int k = 0;
    for (int32_t cur = id; cur >= 0 && cur < n; cur = ix.recLocked(cur).Parent) {
      if (k == kPathChain || k >= n) return false;
      chain[k++] = cur;
    }
    std::reverse(chain, chain + k);
    *len = k;
    return true;
  }

  // The same without a length limit, for the rare paths deeper than the
  // buffer; false only for damaged parent ids.
  bool longChainOf(int32_t id, std::vector<int32_t>* chain) const NO_THREAD_SAFETY_ANALYSIS {
    const int32_t n = ix.recordCountLocked();
    chain->clear();
    for (int32_t cur = id; cur >= 0 && cur < n; cur = ix.recLocked(cur).Parent) {
      if (static_cast<int64_t>(chain->size()) >= n) return false;
      chain->push_back(cur);
    }
    std::reverse(chain->begin(), chain->end());
    return true;
  }

  // The chain of `id` through the cache: from its slot, or built from its
  // parent's cached chain (siblings share it) or by a walk. False as
  // chainOf.
  bool cachedChain(int32_t id, const int32_t** chain, int* len,
                   int32_t (&buf)[kPathChain]) const NO_THREAD_SAFETY_ANALYSIS {
    chainCache::slot& s = cache->at(id);
    if (s.id != id) {
      const int32_t parent = id >= 0 && id < ix.recordCountLocked() ? ix.recLocked(id).Parent : -1;
      const chainCache::slot& p = cache->at(parent);
      if (parent >= 0 && p.id == parent && p.ok && p.len < kPathChain && &p != &s) {
        std::copy(p.chain, p.chain + p.len, s.chain);
        s.chain[p.len] = id;
        s.len = p.len + 1;
        s.ok = true;
      } else {
        s.ok = chainOf(id, s.chain, &s.len);
      }
      s.id = id;
    }
    std::copy(s.chain, s.chain + s.len, buf);
    *chain = buf;
    *len = s.len;
    return s.ok;
  }

  // Component-wise path order: a directory sorts right before its contents
  // and siblings by name.
  int comparePath(int32_t a, int32_t b) const { return comparePathParts(a, b, nullptr); }

  // The same; with `byName`, says whether two names of the chains differed
  // (false when one chain is the start of the other, or a chain could not
  // be followed and whole paths were compared), and with `lenA`, the length
  // of a's chain (kPathChain when it could not be followed).
  int comparePathParts(int32_t a, int32_t b, bool* byName, int* lenA = nullptr) const NO_THREAD_SAFETY_ANALYSIS {
    if (byName != nullptr) *byName = false;
    if (lenA != nullptr) *lenA = kPathChain;
    int32_t bufA[kPathChain], bufB[kPathChain];
    const int32_t *ca = bufA, *cb = bufB;
    int la = 0, lb = 0;
    const bool okA = cache != nullptr ? cachedChain(a, &ca, &la, bufA) : chainOf(a, bufA, &la);
    if (okA && lenA != nullptr) *lenA = la;
    const bool ok = okA && (cache != nullptr ? cachedChain(b, &cb, &lb, bufB) : chainOf(b, bufB, &lb));
    if (!ok) {
      // Chains too deep for the buffers are compared all the same, so that
      // every pair is ordered one way; only damaged ids fall back to whole
      // paths.
      std::vector<int32_t> va, vb;
      if (!longChainOf(a, &va) || !longChainOf(b, &vb)) {
        return compareStrings(ix.pathLocked(a), ix.pathLocked(b), caseSens);
      }
      return compareChains(va.data(), static_cast<int>(va.size()), vb.data(), static_cast<int>(vb.size()), byName);
    }
    return compareChains(ca, la, cb, lb, byName);
  }

  // Component-wise order of two ancestor chains.
  int compareChains(const int32_t* ca, int la, const int32_t* cb, int lb,
                    bool* byName) const NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < la && i < lb; ++i) {
      if (ca[i] == cb[i]) continue;
      if (const int c = compareStrings(ix.nameLocked(ca[i]), ix.nameLocked(cb[i]), caseSens); c != 0) {
        if (byName != nullptr) *byName = true;
        return c;
      }
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
  }

  // Whether no entry of directory `dir` can sort ahead of record `worst` in
  // this order. An entry's chain is its directory's and its name, so it
  // sorts after `worst` when its directory does (or is `worst`, or holds it
  // under equal names); descending, it sorts before `worst` only when a
  // name of its directory's chain already sorts before. A directory at
  // the chain buffer's limit (or with damaged ids) is simply let in.
  bool dirRulesOut(int32_t dir, int32_t worst) const {
    bool byName = false;
    int len = 0;
    const int c = comparePathParts(dir, worst, &byName, &len);
    if (len >= kPathChain) return false;
    return desc ? byName && c < 0 : c >= 0;
  }

  int compareHits(int32_t a, int32_t b) const NO_THREAD_SAFETY_ANALYSIS {
    switch (key) {
      case sortKey::path:
        return comparePath(a, b);
      case sortKey::size: {
        const int64_t x = ix.recLocked(a).Size, y = ix.recLocked(b).Size;
        return x == y ? 0 : (x < y ? -1 : 1);
      }
      case sortKey::mtime: {
        const int64_t x = ix.recLocked(a).Mtime, y = ix.recLocked(b).Mtime;
        return x == y ? 0 : (x < y ? -1 : 1);
      }
      case sortKey::ext:
        return compareStrings(ix.extOfID(ix.recLocked(a).Ext), ix.extOfID(ix.recLocked(b).Ext), caseSens);
      case sortKey::name:
        break;
    }
    return compareStrings(ix.nameLocked(a), ix.nameLocked(b), caseSens);
  }

  // A strict total order: descending reverses the key only; equal keys
  // stay in ascending id order.
  bool less(int32_t a, int32_t b) const {
    const int c = compareHits(a, b);
    if (c == 0) return a < b;
    return desc ? c > 0 : c < 0;
  }
};

// Max-heap under `less`: the first element is the worst candidate.
void siftDown(std::vector<int32_t>& heap, size_t n, size_t i, const order& ord) {
  for (;;) {
    const size_t l = 2 * i + 1, r = 2 * i + 2;
    size_t largest = i;
    if (l < n && ord.less(heap[i], heap[l])) largest = l;
    if (r < n && ord.less(heap[largest], heap[r])) largest = r;
    if (largest == i) return;
    std::swap(heap[i], heap[largest]);
    i = largest;
  }
}

void heapify(std::vector<int32_t>& heap, size_t k, const order& ord) {
  for (size_t i = k / 2; i-- > 0;) siftDown(heap, k, i, ord);
}

// Leaves the k best ids of `list` in its first k positions (heap order).
void selectTopK(std::vector<int32_t>& list, size_t k, const order& ord) {
  heapify(list, k, ord);
  for (size_t i = k; i < list.size(); ++i) {
    if (ord.less(list[i], list[0])) {
      list[0] = list[i];
      siftDown(list, k, 0, ord);
    }
  }
}

struct rangeResult {
  std::vector<int32_t> ids;
  int64_t total = 0;
};

// The records a search tests: every id, or only the ascending ids of a
// candidate list. Collecting loops take positions [lo, hi) of it.
struct idSource {
  const std::vector<int32_t>* only = nullptr;
  int32_t size(const Index& ix) const NO_THREAD_SAFETY_ANALYSIS {
    return only != nullptr ? static_cast<int32_t>(only->size()) : ix.recordCountLocked();
  }
  int32_t operator[](int32_t i) const { return only != nullptr ? (*only)[static_cast<size_t>(i)] : i; }
  // The record a loop at position i of a list should start loading: listed
  // records lie too far apart for the hardware to guess, and a loop that
  // waits on each one runs at memory latency instead of bandwidth. Null for
  // the whole range, which the hardware streams. (The caller prefetches:
  // the compiler drops a prefetch inside a function it finds pure.)
  static constexpr int32_t kAhead = 32;
  const Record* ahead(const Index& ix, int32_t i, int32_t hi) const NO_THREAD_SAFETY_ANALYSIS {
    if (only == nullptr || i + kAhead >= hi) return nullptr;
    return &ix.recLocked((*only)[static_cast<size_t>(i + kAhead)]);
  }
  // The same for a loop that walks down to position lo.
  const Record* behind(const Index& ix, int32_t i, int32_t lo) const NO_THREAD_SAFETY_ANALYSIS {
    if (only == nullptr || i - kAhead < lo) return nullptr;
    return &ix.recLocked((*only)[static_cast<size_t>(i - kAhead)]);
  }
  // The start of the name of the listed record halfway there (`step` is 1
  // forwards, -1 backwards), whose row the loop asked for kAhead / 2 steps
  // ago and which has likely arrived: the match test reads it next.
  const char* nameAhead(const Index& ix, std::string_view arena, int32_t i,
                        int32_t step) const NO_THREAD_SAFETY_ANALYSIS {
    const int32_t j = i + step * (kAhead / 2);
    if (only == nullptr || j < 0 || j >= static_cast<int32_t>(only->size())) return nullptr;
    const uint32_t off = ix.recLocked((*only)[static_cast<size_t>(j)]).NameOff;
    return off < arena.size() ? arena.data() + off : nullptr;
  }
  // The same for that record's directory, which ordering by path and
  // path filters judge next: its id, or -1.
  int32_t parentAhead(const Index& ix, int32_t i, int32_t step) const NO_THREAD_SAFETY_ANALYSIS {
    const int32_t j = i + step * (kAhead / 2);
    if (only == nullptr || j < 0 || j >= static_cast<int32_t>(only->size())) return -1;
    const int32_t parent = ix.recLocked((*only)[static_cast<size_t>(j)]).Parent;
    return parent >= 0 && parent < ix.recordCountLocked() ? parent : -1;
  }
};

// Every match at positions [lo, hi) of `src`, in id order.
rangeResult collectRange(const Index& ix, const matcher& m, const idSource& src, int32_t lo, int32_t hi,
                         size_t reserve) NO_THREAD_SAFETY_ANALYSIS {
  rangeResult out;
  out.ids.reserve(reserve);
  matchScratch scratch = m.newScratch();
  const std::string_view arena = ix.arenaLocked();
  const bool prefetchNames = m.readsNames();
  const bool prefetchDirs = m.filtersPaths();
  for (int32_t i = lo; i < hi; ++i) {
    if (const Record* next = src.ahead(ix, i, hi)) __builtin_prefetch(next);
    if (prefetchNames) {
      if (const char* name = src.nameAhead(ix, arena, i, 1)) __builtin_prefetch(name);
    }
    if (prefetchDirs) {
      if (const int32_t dir = src.parentAhead(ix, i, 1); dir >= 0) {
        __builtin_prefetch(&ix.recLocked(dir));
        if (const void* slot = m.verdictSlot(dir)) __builtin_prefetch(slot);
      }
    }
    const int32_t id = src[i];
    const Record& r = ix.recLocked(id);
    if (r.Deleted() || !m.mayMatch(id, r) || !m.matches(ix, id, r, scratch)) continue;
    out.ids.push_back(id);
  }
  out.total = static_cast<int64_t>(out.ids.size());
  return out;
}

// The k best matches at positions [lo, hi) of `src` (in heap order) and
// the number of matches.
rangeResult collectTopKRange(const Index& ix, const matcher& m, const idSource& src, const order& shared, size_t k,
                             int32_t lo, int32_t hi) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_ptr<chainCache> cache;
  if (shared.key == sortKey::path) cache = std::make_unique<chainCache>();
  const order ord = shared.withCache(cache.get());
  rangeResult out;
  out.ids.reserve(k);
  matchScratch scratch = m.newScratch();
  // By name, once the page is full, a match whose first byte sorts after
  // that of the worst name kept cannot enter it: one byte settles most
  // matches of a common term without a full comparison. The byte comes
  // from the name-head column when the index keeps one.
  const std::string_view arena = ix.arenaLocked();
  const bool byName = ord.key == sortKey::name;
  const chunkedVector<uint8_t>& heads = ix.nameHeadsLocked();
  const bool haveHeads = heads.size() == static_cast<size_t>(ix.recordCountLocked());
  auto byteOf = [&](uint8_t c) -> int {
    if (c == 0) return -1;  // an empty name, or (impossibly) a name starting with NUL: no test
    return static_cast<uint8_t>(ord.caseSens ? static_cast<char>(c) : foldByte(static_cast<char>(c)));
  };
  auto firstByte = [&](int32_t id, const Record& r) {
    return byteOf(haveHeads ? heads[static_cast<size_t>(id)] : nameHeadOf(r, arena));
  };
  int gate = -1;  // the first byte of the worst name kept; -1 when there is none to test against
  auto gateRulesOut = [&](int b) { return gate >= 0 && b >= 0 && (ord.desc ? b < gate : b > gate); };
  // By path, once the page is full, a directory whose entries cannot enter
  // it (dirRulesOut) is judged once for all of them: entries of one
  // directory mostly arrive together. The worst kept only gets better, so
  // a directory ruled out stays out; one let in is judged again when the
  // worst changes.
  const bool byPath = ord.key == sortKey::path;
  int32_t dirOut = -1;        // the last directory ruled out
  int32_t dirIn = -1;         // the last directory not ruled out ...
  int32_t dirInAgainst = -1;  // ... against this worst
  // Ids follow the order records arrived in: a scan adds a directory's
  // entries together, and later edits bring newer files. A descending
  // search walks its range backwards, so that the page fills with strong
  // candidates early and most later matches fail against it at once
  // instead of each displacing the worst kept. The order of the results
  // does not depend on it.
  const bool backwards = ord.desc;
  const bool prefetchNames = m.readsNames() || (byName && !haveHeads);
  const bool prefetchDirs = byPath || m.filtersPaths();
  // When every listed record matches (an extension filter alone), the list
  // is the count, and by name the head column alone passes over every
  // record the gate rules out: only the few that can enter the page have
  // their rows and names loaded.
  const bool headsOnly = src.only != nullptr && m.listDecides() && byName && haveHeads;
  auto headOf = [&](int32_t id) { return byteOf(heads[static_cast<size_t>(id)]); };
  if (headsOnly) out.total = hi - lo;
  for (int32_t step = 0; step < hi - lo; ++step) {
    const int32_t i = backwards ? hi - 1 - step : lo + step;
    if (headsOnly) {
      // Rows ahead are loaded, and names halfway there, only for records
      // the gate lets through.
      const int32_t way = backwards ? -1 : 1;
      if (const int32_t j = i + way * idSource::kAhead; j >= lo && j < hi && !gateRulesOut(headOf(src[j]))) {
        __builtin_prefetch(&ix.recLocked(src[j]));
      }
      if (const int32_t j = i + way * (idSource::kAhead / 2); j >= lo && j < hi && !gateRulesOut(headOf(src[j]))) {
        const uint32_t off = ix.recLocked(src[j]).NameOff;
        if (off < arena.size()) __builtin_prefetch(arena.data() + off);
      }
    } else {
      if (const Record* next = backwards ? src.behind(ix, i, lo) : src.ahead(ix, i, hi)) __builtin_prefetch(next);
      if (prefetchNames) {
        if (const char* name = src.nameAhead(ix, arena, i, backwards ? -1 : 1)) __builtin_prefetch(name);
      }
      if (prefetchDirs) {
        if (const int32_t dir = src.parentAhead(ix, i, backwards ? -1 : 1); dir >= 0) {
          __builtin_prefetch(&ix.recLocked(dir));
          if (const void* slot = m.verdictSlot(dir)) __builtin_prefetch(slot);
        }
      }
    }
    const int32_t id = src[i];
    // Under headsOnly the row is not read here: the gate below reads the
    // head column, and only a record it lets through is compared.
    const Record& r = ix.recLocked(id);
    if (!headsOnly) {
      if (r.Deleted() || !m.mayMatch(id, r) || !m.matches(ix, id, r, scratch)) continue;
      ++out.total;
    }
    if (out.ids.size() < k) {
      out.ids.push_back(id);
      if (out.ids.size() == k) heapify(out.ids, k, ord);
    } else {
      if (gate >= 0 && gateRulesOut(firstByte(id, r))) continue;
      if (byPath && r.Parent >= 0) {
        if (r.Parent == dirOut) continue;
        if (r.Parent != dirIn || out.ids[0] != dirInAgainst) {
          if (ord.dirRulesOut(r.Parent, out.ids[0])) {
            dirOut = r.Parent;
            continue;
          }
          dirIn = r.Parent;
          dirInAgainst = out.ids[0];
        }
      }
      if (!ord.less(id, out.ids[0])) continue;
      out.ids[0] = id;
      siftDown(out.ids, k, 0, ord);
    }
    if (byName && out.ids.size() == k) gate = firstByte(out.ids[0], ix.recLocked(out.ids[0]));
  }
  return out;
}

// Runs `work(w, lo, hi)` for contiguous id ranges of [0, n) over at most
// `workers` threads (the caller's thread takes the first range) and
// returns the results in range order.
template <typename Work>
std::vector<rangeResult> inRanges(int32_t n, int workers, const Work& work) {
  const int64_t chunk = (static_cast<int64_t>(n) + workers - 1) / workers;
  std::vector<rangeResult> results(static_cast<size_t>(workers));
  std::vector<std::thread> threads;
  for (int w = 1; w < workers; ++w) {
    const int64_t lo = w * chunk, hi = std::min<int64_t>(n, (w + 1) * chunk);
    if (lo >= hi) break;
    threads.emplace_back([&, w, lo, hi] {
      results[static_cast<size_t>(w)] = work(static_cast<int32_t>(lo), static_cast<int32_t>(hi));
    });
  }
  results[0] = work(0, static_cast<int32_t>(std::min<int64_t>(n, chunk)));
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const Hit& h) {
  w.BeginObject()
      .Member("path", h.Path)
      .Member("name", h.Name)
      .Member("size", h.Size)
      .Member("mtime", h.Mtime)
      .Member("ext", h.Ext)
      .Member("dir", h.Dir)
      .EndObject();
}

void WriteJSON(base::JsonWriter& w, const Result& r) {
  w.BeginObject()
      .Member("total", r.Total)
      .Member("returned", r.Returned)
      .Member("offset", r.Offset)
      .Member("truncated", r.Truncated);
  if (r.Indexing) w.Member("indexing", true);
  w.Member("tookNs", r.TookNanos).Key("hits").BeginArray();
  for (const Hit& h : r.Hits) WriteJSON(w, h);
  w.EndArray().EndObject();
}

base::Result<index::Result> Index::Search(const Query& q) const { return SearchWithThreads(q, platform::NumCPU()); }

base::Result<index::Result> Index::SearchWithThreads(const Query& caller, int threads) const {
  const int64_t start = base::MonotonicNanos();
  auto took = [&] { return base::MonotonicNanos() - start; };
  ASSIGN_OR_RETURN(const Query q, ResolveQuery(caller));
  const int64_t page = q.Limit <= 0 ? kDefaultPage : std::min(q.Limit, kMaxPage);
  const int64_t offset = std::max<int64_t>(q.Offset, 0);
  // Where the page ends; a caller's offset near the 64-bit limit must not
  // wrap it around.
  const int64_t end = offset > std::numeric_limits<int64_t>::max() - page ? std::numeric_limits<int64_t>::max()
                                                                           : offset + page;
  ASSIGN_OR_RETURN(std::unique_ptr<matcher> m, matcher::New(q));

  index::Result res;
  res.Offset = offset;
  base::ReaderLock lock(mu_);
  m->prepareExts(*this);
  if (m->extImpossible()) {
    res.TookNanos = took();
    return res;
  }

  const order ord{*this, keyOf(q.Sort), q.Desc, q.Case};
  const int p = std::max(threads, 1);
  m->prepareArenaHits(*this, std::min(p, kMaxWorkers));
  m->preparePathHits(*this, std::min(p, kMaxWorkers));
  m->prepareExtList(*this, std::min(p, kMaxWorkers));
  // A literal names the records worth testing, found from the name
  // offsets alone; unless it is common, testing only those beats reading
  // every record.
  const std::optional<std::vector<int32_t>> only = m->takeCandidates();
  const idSource src{only ? &*only : nullptr};
  const int32_t n = src.size(*this);
  const int workers = std::min(p, kMaxWorkers);
  const bool parallel = p >= 2 && n >= (only ? kParallelListed : kParallelRecords);
  int64_t k = end;
  std::vector<int32_t> ids;
  int64_t total = 0;
  if (k >= 1 && k <= kMaxTopK && n > 4 * k) {
    const auto kk = static_cast<size_t>(k);
    if (parallel && k <= n / p) {
      for (rangeResult& part : inRanges(n, workers, [&](int32_t lo, int32_t hi) {
             return collectTopKRange(*this, *m, src, ord, kk, lo, hi);
           })) {
        total += part.total;
        ids.insert(ids.end(), part.ids.begin(), part.ids.end());
      }
      if (ids.size() > kk) {
        selectTopK(ids, kk, ord);
        ids.resize(kk);
      }
    } else {
      rangeResult all = collectTopKRange(*this, *m, src, ord, kk, 0, n);
      ids = std::move(all.ids);
      total = all.total;
    }
  } else if (parallel) {
    for (rangeResult& part :
         inRanges(n, workers, [&](int32_t lo, int32_t hi) { return collectRange(*this, *m, src, lo, hi, 256); })) {
      ids.insert(ids.end(), part.ids.begin(), part.ids.end());
    }
    total = static_cast<int64_t>(ids.size());
  } else {
    ids = collectRange(*this, *m, src, 0, n, 1024).ids;
    total = static_cast<int64_t>(ids.size());
  }

  if (total < k) k = total;
  std::unique_ptr<chainCache> cache;
  if (ord.key == sortKey::path) cache = std::make_unique<chainCache>();
  const order pageOrder = ord.withCache(cache.get());
  // A page that starts past the last match needs no order at all.
  if (k > 0 && offset < total) {
    const auto kk = static_cast<size_t>(k);
    if (ids.size() > kk) {
      selectTopK(ids, kk, pageOrder);
      ids.resize(kk);
    }
    std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return pageOrder.less(a, b); });
  }
  const auto first = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(ids.size())));
  const auto last = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(ids.size()), end));
  res.Hits.reserve(last > first ? last - first : 0);
  for (size_t i = first; i < last; ++i) {
    const int32_t id = ids[i];
    const Record& r = recLocked(id);
    Hit h;
    h.Path = pathLocked(id);
    h.Name = std::string(baseNameView(style_, h.Path));
    h.Size = r.Size;
    h.Mtime = r.Mtime / base::kMillisecond;
    h.Ext = std::string(extOfID(r.Ext));
    h.Dir = r.IsDir();
    res.Hits.push_back(std::move(h));
  }
  res.Total = total;
  res.Returned = static_cast<int64_t>(res.Hits.size());
  res.Truncated = offset < total - res.Returned;  // offset + Returned < Total, without overflow
  res.TookNanos = took();
  return res;
}

}  // namespace trawld::index
