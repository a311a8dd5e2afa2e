#include "index/match.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "base/mutex.h"
#include "index/index.h"
#include "index/litscan.h"
#include "index/pinyin.h"

namespace trawld::index {

namespace {

bool hasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

matchTerm newMatchTerm(const Term& term, bool caseSens) {
  matchTerm t;
  t.raw = normalizeText(term.Value, false);
  t.lower = normalizeText(term.Value, true);
  t.neg = term.Neg;
  const std::string& form = caseSens ? t.raw : t.lower;
  t.wildcard = hasWildcard(t.raw);
  if (t.wildcard) std::tie(t.glob, t.globLit) = planGlob(form);
  t.han = containsHan(t.raw);
  if (t.han && !t.wildcard) {
    // Only a term mixing Han and other characters keeps its runs.
    std::vector<termPart> parts = splitHanRuns(form);
    if (parts.size() > 1) t.parts = std::move(parts);
  }
  return t;
}

std::vector<uint64_t> extBits(size_t extCount) { return std::vector<uint64_t>((extCount + 64) / 64, 0); }

}  // namespace

base::Result<std::unique_ptr<matcher>> matcher::New(const Query& q) {
  std::unique_ptr<matcher> m(new matcher(q));
  m->pathTerms_ = q.PathTerms;
  if (!q.PathTerms.empty() && q.PathTerms.size() <= 64) {
    m->allPathTerms_ = ~uint64_t{0} >> (64 - q.PathTerms.size());
    for (size_t i = 0; i < q.PathTerms.size(); ++i) {
      const std::string& f = q.PathTerms[i];
      m->pathTail_ = std::max(m->pathTail_, f.empty() ? 0 : f.size() - 1);
      if (f.find_first_of("/\\") != std::string::npos) m->spanning_ |= uint64_t{1} << i;
    }
    m->flatPath_ = m->spanning_ == 0 && q.PathTerms.size() <= 7;
  }
  m->wholeWord_ = q.WholeWord;
  m->caseSens_ = q.Case;
  if (!q.Exts.empty()) m->exts_ = std::make_unique<std::unordered_set<std::string>>(q.Exts.begin(), q.Exts.end());
  if (!q.NotExts.empty()) {
    m->notExts_ = std::make_unique<std::unordered_set<std::string>>(q.NotExts.begin(), q.NotExts.end());
  }
  if (q.Regex) {
    const std::string pattern = q.Case ? q.Text : "(?i)" + q.Text;
    ASSIGN_OR_RETURN(m->re_, compileRegex(pattern));
    m->rePlan_ = planRegex(pattern);
    return m;
  }
  m->terms_.reserve(q.Terms.size());
  for (const Term& t : q.Terms) m->terms_.push_back(newMatchTerm(t, q.Case));
  return m;
}

namespace {

// Calls fn(i) for every set bit i of words [w0, w1) of `words` (all of
// them by default), lowest first.
template <class Fn>
void eachSetBit(const std::vector<uint64_t>& words, Fn fn, size_t w0 = 0, size_t w1 = SIZE_MAX) {
  const size_t end = std::min(w1, words.size());
  const uint64_t* const data = words.data();
  auto visit = [&](size_t w) {
    for (uint64_t word = data[w]; word != 0; word &= word - 1)
      fn(w * 64 + static_cast<uint64_t>(std::countr_zero(word)));
  };
  // Eight words at a time, and a block of zeros at a glance: the hits of a
  // rare literal over the arena are mostly zero words.
  size_t w = w0;
  for (; w < end && end - w >= 8; w += 8) {
    uint64_t any = 0;
    for (size_t t = 0; t < 8; ++t) any |= data[w + t];
    if (any == 0) continue;
    for (size_t t = 0; t < 8; ++t) visit(w + t);
  }
  for (; w < end; ++w) visit(w);
}

// How many threads scan an arena: one per 256 KiB (about what a thread
// scans in the time it takes to start one), at most `threads`.
size_t scanParts(size_t arenaBytes, int threads) {
  constexpr size_t kPerThread = size_t{256} << 10;
  return std::clamp<size_t>(arenaBytes / kPerThread, 1, static_cast<size_t>(std::max(threads, 1)));
}

// Marks every start of `lit` in `arena` in `bits`, over `parts`
// threads. Threads take whole
// 64-byte words, so no two write the same word; each then calls
// after(k, w0, w1, count) for its part k, words [w0, w1) of `bits`.
template <typename After>
void scanArena(std::string_view arena, const byteCounts& counts, std::string_view lit, bool fold, size_t parts,
               std::vector<uint64_t>& bits, const After& after) {
  const literalProbe probe = planProbe(lit, fold, counts);
  const scanKernel kernel = bestKernel();
  const size_t step = (arena.size() / parts + 63) / 64 * 64;
  auto work = [&](size_t k) {
    const size_t from = k * step, to = k + 1 == parts ? arena.size() : (k + 1) * step;
    const size_t count = markLiteral(kernel, arena, probe, from, to, bits.data());
    after(k, from / 64, std::min(bits.size(), (to + 63) / 64), count);
  };
  std::vector<std::thread> pool;
  for (size_t k = 1; k < parts; ++k) pool.emplace_back(work, k);
  work(0);
  for (std::thread& t : pool) t.join();
}

}  // namespace

matcher::~matcher() {
  if (scratchFrom_ == nullptr) return;
  for (std::vector<uint64_t>* v : {&arenaHits_, &otherHits_, &verdicts_}) scratchFrom_->giveScratch(std::move(*v));
  for (std::vector<uint64_t>& v : fragHits_) scratchFrom_->giveScratch(std::move(v));
}

std::vector<uint64_t> matcher::scratch(const Index& ix, size_t words) {
  scratchFrom_ = &ix;
  return ix.takeScratch(words);
}

void matcher::preparePathHits(const Index& ix, int threads) NO_THREAD_SAFETY_ANALYSIS {
  if (!flatPath_ || !verdicts_.empty()) return;
  verdicts_ = scratch(ix, static_cast<size_t>(ix.recordCountLocked()) / 8 + 1);
  // Stored names are the search form of every name without a folded one
  // only when case is ignored (case-sensitive, non-ASCII names normalize
  // to other bytes).
  if (caseSens_) return;
  for (const std::string& f : pathTerms_) {
    if (f.empty() || hasNonASCII(f)) return;
  }
  const size_t parts = scanParts(ix.arenaLocked().size(), threads);
  fragHits_.resize(pathTerms_.size());
  const byteCounts counts = ix.arenaByteCountsLocked(true);
  for (size_t i = 0; i < pathTerms_.size(); ++i) {
    fragHits_[i] = scratch(ix, ix.arenaLocked().size() / 64 + 1);
    scanArena(ix.arenaLocked(), counts, pathTerms_[i], true, parts, fragHits_[i],
              [](size_t, size_t, size_t, size_t) {});
  }
}

namespace {

// Every record's NameOff read from its row, for an index without the
// name-offset column (a borrowed one). The caller holds the read lock.
struct rowStarts {
  const Index& ix;
  size_t size() const NO_THREAD_SAFETY_ANALYSIS { return static_cast<size_t>(ix.recordCountLocked()); }
  uint32_t operator[](size_t i) const NO_THREAD_SAFETY_ANALYSIS {
    return ix.recLocked(static_cast<int32_t>(i)).NameOff;
  }
};

}  // namespace

void matcher::prepareArenaHits(const Index& ix, int threads) NO_THREAD_SAFETY_ANALYSIS {
  if (hitsReady_) return;
  const matchTerm* best = nullptr;
  std::string_view w;
  bool fold = !caseSens_;
  if (re_) {
    // A regular expression is tested on the match name alone, and its
    // prefilter's literal lies in every name it matches.
    if (rePlan_.kind == regexLitKind::litNone || rePlan_.lit.empty() || hasNonASCII(rePlan_.lit)) return;
    w = rePlan_.lit;
    fold = rePlan_.fold;
  } else {
    // The longest literal of a positive term, which every match must
    // contain: a plain term's text, or the fixed part of a wildcard that
    // is a prefix, a suffix or a "contains".
    auto literalOf = [&](const matchTerm& t) -> std::string_view {
      if (t.neg || t.han || !t.parts.empty()) return {};
      if (!t.wildcard) return caseSens_ ? t.raw : t.lower;
      const bool fixedPart =
          t.glob == globKind::globPrefix || t.glob == globKind::globSuffix || t.glob == globKind::globContains;
      return fixedPart ? std::string_view(t.globLit) : std::string_view();
    };
    for (const matchTerm& t : terms_) {
      const std::string_view lit = literalOf(t);
      if (lit.empty() || hasNonASCII(lit)) continue;
      if (best == nullptr || lit.size() > w.size()) {
        best = &t;
        w = lit;
      }
    }
    if (best == nullptr) return;
    if (best->wildcard && best->glob == globKind::globSuffix && prepareExtSuffix(ix, w)) {
      extSuffixTerm_ = best;
      return;
    }
  }
  // Each thread then turns its hits into record ids, unless it found so
  // many that testing every record will be cheaper: a listed record costs
  // several times a record read in a pass over all of them, so the list
  // pays while hits number at most an eighth of the records (over all
  // threads).
  const bool mapping = ix.namesInIdOrderLocked();
  const chunkedVector<uint32_t>& starts = ix.nameStartsLocked();
  const bool byRows = starts.size() != static_cast<size_t>(ix.recordCountLocked());
  const size_t parts = scanParts(ix.arenaLocked().size(), threads);
  const size_t maxHitsPerPart = static_cast<size_t>(ix.recordCountLocked()) / 8 / parts;
  hitIds_.assign(parts, {});
  std::vector<char> mapped(parts, 0);
  arenaHits_ = scratch(ix, ix.arenaLocked().size() / 64 + 1);
  scanArena(ix.arenaLocked(), ix.arenaByteCountsLocked(fold), w, fold, parts, arenaHits_,
            [&](size_t k, size_t w0, size_t w1, size_t count) {
              if (!mapping || count > maxHitsPerPart) return;
              mapped[k] = 1;
              if (count == 0) return;
              hitIds_[k].reserve(count);
              if (byRows) {
                mapHits(rowStarts{ix}, w0, w1, hitIds_[k]);
              } else {
                mapHits(starts, w0, w1, hitIds_[k]);
              }
            });
  hitsListed_ = std::all_of(mapped.begin(), mapped.end(), [](char c) { return c != 0; });
  if (!hitsListed_) hitIds_.clear();
  hitLit_ = w;
  hitTerm_ = best;
  hitLen_ = w.size();
  hitsReady_ = true;
  // Folded names and pinyin keys carry terms, never a regular expression.
  if (!caseSens_ && !re_) prepareOtherHits(ix);
}

// A name that ends in a dot and an extension has that extension (compared
// ignoring ASCII case, as the index stores it), unless the name is the
// suffix alone and has none. Ignoring case, a record with a folded name is
// matched on that form instead, whose end its stored extension need not
// show. So a record whose extension is neither the wanted one nor none,
// and that has no folded name, cannot match. With a rare extension the
// arena scan lists the few records to test, which beats the records that
// have no extension (directories among them) and the folded names.
bool matcher::prepareExtSuffix(const Index& ix, std::string_view lit) NO_THREAD_SAFETY_ANALYSIS {
  if (lit.size() < 2 || lit[0] != '.' || lit.find('.', 1) != std::string_view::npos) return false;
  const std::string ext = extOf(std::string("x").append(lit));
  if (ext.empty() || ext != lowerText(lit.substr(1))) return false;
  const uint16_t id = ix.extIDLocked(ext);
  const chunkedVector<uint16_t>& col = ix.extIdsLocked();
  const auto n = static_cast<size_t>(ix.recordCountLocked());
  if (id == 0 || col.size() != n) return false;
  // One pass over the column counts the extension and, while they are few
  // enough to list (a quarter of the records, as for the extension list),
  // collects the records with it or with none, leaving out those whose
  // name cannot end so (Index::suffixFreeLocked) when the index keeps
  // them. The column is sorted out 64 ids at a time into bit masks, and
  // only the ids of set bits are written.
  const std::vector<uint64_t>& suffixFree = ix.suffixFreeLocked();
  const bool knowFree = suffixFree.size() * 64 >= n;
  const size_t most = n / 4;
  size_t count = 0, listed = 0;
  // Room for a run beyond the limit, which is checked once a run.
  std::unique_ptr<int32_t[]> list(new int32_t[most + chunkedVector<uint16_t>::kChunk]);
  bool listing = true;
  for (size_t i = 0; i < n;) {
    size_t len = 0;
    const uint16_t* run = col.run(i, &len);
    // Runs start at multiples of 64 ids, so each word of the bits covers
    // 64 of them from its first.
    for (size_t j = 0; j < len; j += 64) {
      const size_t at = i + j;
      uint64_t withExt = 0, withNone = 0;
      equalMasks(run + j, std::min<size_t>(64, len - j), id, 0, &withExt, &withNone);
      count += static_cast<size_t>(std::popcount(withExt));
      if (!listing) continue;
      for (uint64_t take = withExt | (withNone & ~(knowFree ? suffixFree[at >> 6] : 0)); take != 0; take &= take - 1) {
        list[listed++] = static_cast<int32_t>(at + static_cast<size_t>(std::countr_zero(take)));
      }
    }
    listing = listing && listed <= most;
    i += len;
  }
  // Common means more than one record in 64, as for the extension list.
  if (count <= n / 64) return false;
  extSuffix_ = true;
  extSuffixId_ = id;
  if (!caseSens_) foldedBits_ = &ix.foldedNamesLocked().bits();
  if (!listing) return true;
  // The records with folded names join the list in id order.
  std::vector<int32_t> merged;
  merged.reserve(listed + (foldedBits_ != nullptr ? static_cast<size_t>(foldedBits_->count()) : 0));
  size_t at = 0;
  if (foldedBits_ != nullptr) {
    eachSetBit(foldedBits_->words(), [&](uint64_t f) {
      const auto fid = static_cast<int32_t>(f);
      while (at < listed && list[at] < fid) merged.push_back(list[at++]);
      if (at < listed && list[at] == fid) ++at;
      merged.push_back(fid);
    });
  }
  merged.insert(merged.end(), list.get() + at, list.get() + listed);
  if (merged.size() > most) return true;
  extList_ = std::move(merged);
  extListed_ = true;
  return true;
}

// Ignoring case, a record matches on its folded name when it has one, and
// so can match when that holds the literal; or through its pinyin keys, as
// pinyinContains decides from the keys alone.
void matcher::prepareOtherHits(const Index& ix) NO_THREAD_SAFETY_ANALYSIS {
  const auto n = static_cast<uint64_t>(ix.recordCountLocked());
  otherHits_ = scratch(ix, n / 64 + 1);
  auto add = [&](uint64_t id) {
    if (id >= n || bitsTest(otherHits_, static_cast<int64_t>(id))) return;
    bitsSet(otherHits_, static_cast<int64_t>(id));
    ++otherCount_;
  };
  const sparseTexts& folded = ix.foldedNamesLocked();
  size_t rank = 0;
  eachSetBit(folded.bits().words(), [&](uint64_t id) {
    if (folded.textAtRank(rank++).find(hitLit_) != std::string_view::npos) add(id);
  });
  const pinyinTable& py = ix.pinyinKeysLocked();
  std::string_view full, initials;
  rank = 0;
  eachSetBit(py.keyBits(), [&](uint64_t id) {
    if (py.getAtRank(rank++, &full, &initials) && pinyinContains(full, initials, hitLit_)) add(id);
  });
}

bool matcher::readsNames() const {
  if (re_ || !pathTerms_.empty()) return true;
  return std::any_of(terms_.begin(), terms_.end(), [&](const matchTerm& t) {
    // Under prepareExtSuffix's plan rows settle most records, but not
    // directories, and fetching every name ahead measured faster than none.
    return &t != hitTerm_ || t.wildcard || wholeWord_;
  });
}

// Ignoring case, a name whose extension is the wanted one ends in a dot
// and it. A file's name that ends so has that extension, unless it is the
// suffix alone: the extension got its id when first seen, and every later
// name with it gets the same. Only a name matched as it is stored (not an
// anchor's whole path, not one with a folded form) is judged so;
// directories have no extension and are read.
int matcher::extVerdict(const Index& ix, int32_t id, const Record& r,
                        const matchTerm& t) const NO_THREAD_SAFETY_ANALYSIS {
  if (caseSens_ || r.Parent < 0 || ix.hasFoldedNameLocked(id)) return -1;
  if (r.Ext == extSuffixId_) return 1;
  if (r.Ext == 0 && !r.IsDir() && r.NameLen != t.globLit.size()) return 0;
  return -1;
}

bool matcher::hitProves(const Index& ix, int32_t id, const Record& r) const NO_THREAD_SAFETY_ANALYSIS {
  return !wholeWord_ && r.Parent >= 0 && (caseSens_ || !ix.hasFoldedNameLocked(id)) && hasHitIn(r.NameOff, r.NameLen);
}

namespace {

// With names in id order: the last record whose name starts at or before
// arena byte `pos`, searching from `from` (galloping forward, then
// halving); from - 1 when the name of `from` starts after it.
template <typename Starts>
int32_t lastNameStartingBy(const Starts& starts, int32_t from, uint64_t pos) {
  const auto n = static_cast<int64_t>(starts.size());
  int64_t step = 1;
  int64_t a = from, b = from;  // the first id whose name starts after pos is in [a, b]
  while (b < n && starts[static_cast<size_t>(b)] <= pos) {
    a = b + 1;
    b = std::min<int64_t>(n, b + step);
    step *= 2;
  }
  while (a < b) {
    const int64_t mid = a + (b - a) / 2;
    if (starts[static_cast<size_t>(mid)] <= pos) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return static_cast<int32_t>(a - 1);
}

}  // namespace

// The records of the hits in words [w0, w1) of arenaHits_, ascending and
// without repeats: hits come in arena order, and so (names being in id
// order) do their records, so each search starts at the record of the hit
// before. Whether a name really holds its hit (the hit may run past the
// name's end) is left to mayMatch, which reads the record anyway.
template <typename Starts>
void matcher::mapHits(const Starts& starts, size_t w0, size_t w1, std::vector<int32_t>& out) const {
  const auto n = static_cast<int32_t>(starts.size());
  if (n == 0) return;
  int32_t id = -1;  // the record of the last hit; -1 before the first
  eachSetBit(
      arenaHits_,
      [&](uint64_t pos) {
        // Dense hits are a few names apart: step; sparse ones: search.
        int32_t next = std::max(id, 0);
        int steps = 0;
        while (next + 1 < n && starts[static_cast<size_t>(next) + 1] <= pos && ++steps < 16) ++next;
        if (steps == 16) next = lastNameStartingBy(starts, next, pos);
        if (next < 0 || starts[static_cast<size_t>(next)] > pos) return;  // before the first name
        if (next != id) out.push_back(next);
        id = next;
      },
      w0, w1);
}

void matcher::prepareExtList(const Index& ix, int threads) NO_THREAD_SAFETY_ANALYSIS {
  if (!hasInclude_ || extImpossible_ || hitsListed_ || extListed_) return;
  const chunkedVector<uint16_t>& col = ix.extIdsLocked();
  const auto n = static_cast<size_t>(ix.recordCountLocked());
  if (n == 0 || col.size() != n) return;
  // A thread reads a megabyte of the column in about the time it
  // takes to start one.
  constexpr size_t kPerThread = 1 << 19;
  const size_t parts = std::clamp<size_t>(n / kPerThread, 1, static_cast<size_t>(std::max(threads, 1)));
  const size_t most = n / 4 / parts;  // a longer list loses to a pass over every record
  // One wanted extension (the usual case) is looked for 64 ids at a time
  // (equalMasks), and only the ids of the bits set are written.
  int single = -1, wanted = 0;
  for (size_t w = 0; w < extInclude_.size(); ++w) {
    if (extInclude_[w] == 0) continue;
    wanted += std::popcount(extInclude_[w]);
    single = static_cast<int>(w * 64 + static_cast<size_t>(std::countr_zero(extInclude_[w])));
  }
  if (wanted != 1) single = -1;
  constexpr size_t kBlock = 64;
  std::vector<std::vector<int32_t>> found(parts);
  std::vector<char> ok(parts, 1);
  auto scan = [&](size_t k) {
    const size_t lo = n * k / parts, hi = n * (k + 1) / parts;
    std::vector<int32_t>& out = found[k];
    // Room for the longest list the part may keep, so that it never moves
    // (only the pages it fills are touched).
    out.reserve(most + kBlock);
    auto take = [&](const uint16_t* run, size_t at, size_t from, size_t to) {
      for (size_t j = from; j < to; ++j) {
        if (!bitsTest(extInclude_, run[j])) continue;
        if (out.size() == most) return false;
        out.push_back(static_cast<int32_t>(at + j));
      }
      return true;
    };
    for (size_t i = lo; i < hi;) {
      size_t len = 0;
      const uint16_t* run = col.run(i, &len);
      len = std::min(len, hi - i);
      size_t j = 0;
      if (single >= 0) {
        const auto want = static_cast<uint16_t>(single);
        for (; j + kBlock <= len; j += kBlock) {
          uint64_t hits = 0, same = 0;
          equalMasks(run + j, kBlock, want, want, &hits, &same);
          if (hits == 0) continue;
          if (out.size() + static_cast<size_t>(std::popcount(hits)) > most) {
            ok[k] = 0;
            return;
          }
          for (; hits != 0; hits &= hits - 1) {
            out.push_back(static_cast<int32_t>(i + j + static_cast<size_t>(std::countr_zero(hits))));
          }
        }
      }
      if (!take(run, i, j, len)) {
        ok[k] = 0;
        return;
      }
      i += len;
    }
  };
  std::vector<std::thread> workers;
  for (size_t k = 1; k < parts; ++k) workers.emplace_back(scan, k);
  scan(0);
  for (std::thread& t : workers) t.join();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return;
  if (parts == 1) {
    extList_ = std::move(found[0]);
  } else {
    size_t total = 0;
    for (const std::vector<int32_t>& part : found) total += part.size();
    extList_.reserve(total);
    for (const std::vector<int32_t>& part : found) extList_.insert(extList_.end(), part.begin(), part.end());
  }
  extListed_ = true;
}

std::optional<std::vector<int32_t>> matcher::takeCandidates() {
  if (!hitsListed_) {
    if (!extListed_) return std::nullopt;
    // Extension 0 is that of directories and of deleted records.
    listDecides_ = !hasExclude_ && !bitsTest(extInclude_, 0) && terms_.empty() && !re_ && pathTerms_.empty() &&
                   !hitsReady_ && !extSuffix_ && !q_.DirsOnly && q_.MinSize <= 0 && q_.MaxSize <= 0 &&
                   q_.MinMtime <= 0 && q_.MaxMtime <= 0;
    return std::move(extList_);
  }
  std::vector<int32_t> out;
  size_t total = otherCount_;
  for (const std::vector<int32_t>& part : hitIds_) total += part.size();
  out.reserve(total);
  for (const std::vector<int32_t>& part : hitIds_) {
    // A name cut by a part's boundary shows up at the end of one part and
    // the start of the next.
    auto from = part.begin();
    if (from != part.end() && !out.empty() && out.back() == *from) ++from;
    out.insert(out.end(), from, part.end());
  }
  if (otherCount_ > 0) {
    const auto mid = static_cast<std::ptrdiff_t>(out.size());
    eachSetBit(otherHits_, [&](uint64_t id) { out.push_back(static_cast<int32_t>(id)); });
    std::inplace_merge(out.begin(), out.begin() + mid, out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

void matcher::prepareExts(const Index& ix) NO_THREAD_SAFETY_ANALYSIS {
  if (extPrepared_) return;
  extPrepared_ = true;
  const size_t count = ix.extCountLocked();
  if (exts_) {
    extInclude_ = extBits(count);
    bool known = false;
    for (const std::string& e : *exts_) {
      if (const uint16_t id = ix.extIDLocked(e); id != 0) {
        bitsSet(extInclude_, id);
        known = true;
      }
    }
    if (!known) {
      extImpossible_ = true;
      return;
    }
    hasInclude_ = true;
  }
  if (notExts_) {
    extExclude_ = extBits(count);
    for (const std::string& e : *notExts_) {
      if (const uint16_t id = ix.extIDLocked(e); id != 0) {
        bitsSet(extExclude_, id);
        hasExclude_ = true;
      }
    }
  }
}

matchScratch matcher::newScratch() const {
  matchScratch s;
  if (re_) s.re = std::make_unique<RE2>(re_->pattern(), re_->options());
  return s;
}

bool matcher::matches(const Index& ix, int32_t id) const NO_THREAD_SAFETY_ANALYSIS {
  matchScratch scratch;
  return matches(ix, id, ix.recLocked(id), scratch);
}

bool matcher::matches(const Index& ix, int32_t id, const Record& r, matchScratch& scratch) const
    NO_THREAD_SAFETY_ANALYSIS {
  if (extImpossible_) return false;
  if (extPrepared_) {
    if (hasInclude_ && !bitsTest(extInclude_, r.Ext)) return false;
    if (hasExclude_ && bitsTest(extExclude_, r.Ext)) return false;
  } else if (exts_ || notExts_) {
    const std::string ext(ix.extOfID(r.Ext));
    if (exts_ && exts_->count(ext) == 0) return false;
    if (notExts_ && notExts_->count(ext) != 0) return false;
  }
  if (q_.DirsOnly && !r.IsDir()) return false;
  if (q_.FilesOnly && r.IsDir()) return false;
  if (q_.MinSize > 0 && r.Size < q_.MinSize) return false;
  if (q_.MaxSize > 0 && r.Size > q_.MaxSize) return false;
  // Records without a known time never pass a time filter.
  if (q_.MinMtime > 0 && (r.Mtime == 0 || r.Mtime < q_.MinMtime)) return false;
  if (q_.MaxMtime > 0 && (r.Mtime == 0 || r.Mtime >= q_.MaxMtime)) return false;

  if (!mayMatch(id, r)) return false;

  // The match name: the stored name, or an anchor's last element.
  std::string_view name = ix.arenaLocked().substr(r.NameOff, r.NameLen);
  if (r.Parent < 0) name = baseNameView(ix.style(), name);
  if (re_) {
    if (!rePlan_.prefilter(name)) return false;
    if (!rePlan_.skipRegex && !RE2::PartialMatch(name, scratch.re ? *scratch.re : *re_)) return false;
  } else {
    for (const matchTerm& t : terms_) {
      if (&t == hitTerm_ && !t.wildcard && hitProves(ix, id, r)) continue;
      if (&t == extSuffixTerm_) {
        if (const int v = extVerdict(ix, id, r, t); v >= 0) {
          if (v == 0) return false;  // the term is positive (prepareArenaHits)
          continue;
        }
      }
      if (termMatches(ix, id, name, t) == t.neg) return false;
    }
  }
  return pathTerms_.empty() || pathMatches(ix, id, r, scratch);
}

// Every fragment must occur in the record's normalized full path (lower
// case unless case-sensitive). A record's path is its parent's path, a
// separator and its name; normalizing the parts separately gives the same
// text, since a separator neither composes with nor changes its neighbours.
// So a fragment is in the path when it is in the parent's, which the
// parent's memo tells, or when it ends in the name, which the parent's
// tail and the name tell.
bool matcher::pathMatches(const Index& ix, int32_t id, const Record& r, matchScratch& s) const
    NO_THREAD_SAFETY_ANALYSIS {
  if (!verdicts_.empty() && r.Parent >= 0) {
    if (r.Parent != s.verdictDir) {
      s.verdict = dirVerdict(ix, r.Parent, s);
      s.verdictDir = r.Parent;
    }
    if (const uint8_t v = s.verdict; v != 0) {
      const uint64_t found = v & kFoundMask;
      return found == allPathTerms_ || (found | fragmentsInName(ix, id, r, found, s)) == allPathTerms_;
    }
  }
  const bool lower = !caseSens_;
  const pathMemo* memo = nullptr;
  if (r.Parent >= 0 && allPathTerms_ != 0) {
    if (s.lastDir != r.Parent) {
      s.lastMemo = dirMemo(ix, r.Parent, s);
      s.lastDir = r.Parent;
    }
    memo = s.lastMemo;
  }
  if (memo == nullptr) {
    s.path = normalizeText(ix.pathLocked(id), lower);
    for (const std::string& frag : pathTerms_) {
      if (s.path.find(frag) == std::string::npos) return false;
    }
    return true;
  }
  if (memo->found == allPathTerms_) return true;
  const std::string_view name = pathName(ix, id, r, s.name);
  if ((allPathTerms_ & ~memo->found & spanning_) == 0) {
    // Only fragments without a separator are missing, and those cannot
    // start in the parent's path and end in the name: the name decides.
    return (memo->found | fragmentsIn(name, memo->found)) == allPathTerms_;
  }
  s.path.assign(memo->tail);
  s.path.append(name);
  return (memo->found | fragmentsIn(s.path, memo->found)) == allPathTerms_;
}

std::string_view matcher::pathName(const Index& ix, int32_t id, const Record& r,
                                   std::string& buf) const NO_THREAD_SAFETY_ANALYSIS {
  const std::string_view name = ix.arenaLocked().substr(r.NameOff, r.NameLen);
  if (!hasNonASCII(name)) {
    if (caseSens_) return name;
    buf.resize(name.size());
    std::transform(name.begin(), name.end(), buf.begin(), foldByte);
    return buf;
  }
  if (!caseSens_) {
    // The folded name is this text when it differs from the name.
    std::string_view folded;
    return ix.foldedNameLocked(id, &folded) ? folded : name;
  }
  buf = normalizeText(name, false);
  return buf;
}

uint64_t matcher::fragmentsInName(const Index& ix, int32_t id, const Record& r, uint64_t found,
                                  matchScratch& s) const NO_THREAD_SAFETY_ANALYSIS {
  if (fragHits_.empty()) return fragmentsIn(pathName(ix, id, r, s.name), found);
  std::string_view folded;
  if (ix.foldedNameLocked(id, &folded)) return fragmentsIn(folded, found);
  uint64_t out = 0;
  for (size_t i = 0; i < pathTerms_.size(); ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if ((found & bit) == 0 && anyBitIn(fragHits_[i], r.NameOff, r.NameLen, pathTerms_[i].size())) out |= bit;
  }
  return out;
}

uint64_t matcher::fragmentsIn(std::string_view text, uint64_t found) const {
  uint64_t out = 0;
  for (size_t i = 0; i < pathTerms_.size(); ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if ((found & bit) == 0 && text.find(pathTerms_[i]) != std::string_view::npos) out |= bit;
  }
  return out;
}

namespace {

// Fills `chain` with `dir` and its ancestors, up to but not including the
// first one `known` accepts, or up to and including an anchor. Returns
// that known ancestor, -1 when the walk ended at an anchor, -2 when the
// chain is damaged (an id out of range, or more names than any real path).
template <class Known>
int32_t walkToKnown(const Index& ix, int32_t dir, std::vector<int32_t>& chain,
                    const Known& known) NO_THREAD_SAFETY_ANALYSIS {
  constexpr size_t kMaxDepth = 4096;
  const int32_t n = ix.recordCountLocked();
  chain.clear();
  for (int32_t cur = dir;;) {
    if (cur < 0 || cur >= n || chain.size() == kMaxDepth) return -2;
    if (known(cur)) return cur;
    chain.push_back(cur);
    cur = ix.recLocked(cur).Parent;
    if (cur < 0) return -1;
  }
}

}  // namespace

// Fragments without a separator lie wholly within one element of a path,
// so a directory's path holds one when its parent's does or its own name
// (for an anchor, its whole path) does: nothing but that bit set need be
// kept per directory.
uint8_t matcher::dirVerdict(const Index& ix, int32_t dir, matchScratch& s) const NO_THREAD_SAFETY_ANALYSIS {
  // verdicts_ is sized for the records at preparePathHits, under the same
  // read lock.
  auto* bytes = reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(verdicts_.data()));
  auto load = [&](int32_t id) { return __atomic_load_n(&bytes[static_cast<size_t>(id)], __ATOMIC_RELAXED); };
  const int32_t known = walkToKnown(ix, dir, s.chain, [&](int32_t id) { return load(id) != 0; });
  if (known == -2) return 0;
  uint64_t found = known >= 0 ? load(known) & kFoundMask : 0;
  for (size_t k = s.chain.size(); k-- > 0;) {
    const int32_t id = s.chain[k];
    const Record& r = ix.recLocked(id);
    if (r.Parent < 0) {
      found = fragmentsIn(normalizeText(ix.pathLocked(id), !caseSens_), 0);
    } else if (found != allPathTerms_) {
      found |= fragmentsInName(ix, id, r, found, s);
    }
    __atomic_store_n(&bytes[static_cast<size_t>(id)], static_cast<uint8_t>(kKnown | found), __ATOMIC_RELAXED);
  }
  return load(dir);
}

const pathMemo* matcher::dirMemo(const Index& ix, int32_t dir, matchScratch& s) const NO_THREAD_SAFETY_ANALYSIS {
  const pathMemo* up = nullptr;
  const int32_t known = walkToKnown(ix, dir, s.chain, [&](int32_t id) {
    const auto it = s.dirs.find(id);
    if (it == s.dirs.end()) return false;
    up = &it->second;
    return true;
  });
  if (known == -2) return nullptr;
  const bool lower = !caseSens_;
  const char sep = joinSep(ix.style());
  std::string text;
  for (size_t k = s.chain.size(); k-- > 0;) {
    const int32_t id = s.chain[k];
    const Record& r = ix.recLocked(id);
    pathMemo m;
    if (r.Parent < 0) {
      text = normalizeText(ix.pathLocked(id), lower);
      if (text.empty() || text.back() != sep) text.push_back(sep);
      m.found = fragmentsIn(text, 0);
    } else {
      text.assign(up->tail);
      text.append(pathName(ix, id, r, s.name));
      text.push_back(sep);
      m.found = up->found | fragmentsIn(text, up->found);
    }
    m.tail = text.substr(text.size() - std::min(text.size(), pathTail_));
    up = &s.dirs.insert_or_assign(id, std::move(m)).first->second;
  }
  return up;
}

bool matcher::termMatches(const Index& ix, int32_t id, std::string_view n, const matchTerm& t) const
    NO_THREAD_SAFETY_ANALYSIS {
  // The name's search form: its folded form when it has one and the match
  // ignores case.
  std::string_view s = n;
  bool folded = false;
  if (!caseSens_) folded = ix.foldedNameLocked(id, &s);

  if (t.wildcard) {
    switch (t.glob) {
      case globKind::globAll:
        return true;
      case globKind::globPrefix:
        return caseSens_ ? n.starts_with(t.globLit) : hasPrefixFold(s, t.globLit);
      case globKind::globSuffix:
        return caseSens_ ? n.ends_with(t.globLit) : hasSuffixFold(s, t.globLit);
      case globKind::globContains:
        return caseSens_ ? n.find(t.globLit) != std::string_view::npos : indexOfFold(s, t.globLit) >= 0;
      case globKind::globGeneral:
        return caseSens_ ? globMatch(n, t.raw, true) : globMatch(s, t.lower, false);
    }
  }
  if (wholeWord_) return caseSens_ ? containsWord(n, t.raw, true) : containsWord(s, t.lower, false);

  const std::string& w = caseSens_ ? t.raw : t.lower;
  if (t.han && !t.parts.empty()) {
    // Each run must hold on its own, anywhere in the name; Latin runs may
    // also hold through the pinyin keys, fetched at most once.
    bool fetched = false, hasKeys = false;
    std::string_view full, initials;
    for (const termPart& part : t.parts) {
      if (literalMatches(n, s, folded, part.text)) continue;
      if (part.han || caseSens_) return false;
      if (!fetched) {
        hasKeys = ix.pinyinOfLocked(id, &full, &initials);
        fetched = true;
      }
      if (!hasKeys || !pinyinContains(full, initials, part.text)) return false;
    }
    return true;
  }
  if (literalMatches(n, s, folded, w)) return true;
  if (t.han || caseSens_) return false;
  std::string_view full, initials;
  return ix.pinyinOfLocked(id, &full, &initials) && pinyinContains(full, initials, t.lower);
}

bool matcher::literalMatches(std::string_view n, std::string_view s, bool folded, std::string_view w) const {
  if (caseSens_) return n.find(w) != std::string_view::npos;
  if (folded) return s.find(w) != std::string_view::npos;
  return indexOfFold(n, w) >= 0;
}

}  // namespace trawld::index
