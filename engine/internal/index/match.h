// The name matcher: a Query compiled once per search into a matcher that
// tests records, plus the planners that make the common cases cheap
// (wildcard shapes, the literal prefilter of a regular expression, the
// extension bit sets).
//
// A matcher belongs to one search. newMatcher and prepareExts run on the
// searching thread (prepareExts under the index's read lock); afterwards
// matches may run on many threads at once, under the read lock the search
// holds.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "index/index.h"
#include "index/normalize.h"
#include "index/query.h"
#include "index/types.h"

namespace trawld::index {

// The shape of a wildcard pattern.
enum class globKind : uint8_t {
  globGeneral = 0,   // any other pattern, and every pattern holding "?"
  globAll = 1,       // only "*"
  globPrefix = 2,    // one "*", at the end
  globSuffix = 3,    // one "*", at the start
  globContains = 4,  // two "*", one at each end, longer than 2 bytes
};

// Where the literal of a regular-expression prefilter must occur.
enum class regexLitKind : uint8_t {
  litNone = 0,
  litContains = 1,
  litPrefix = 2,
  litSuffix = 3,
  litExact = 4,
};

// The literal prefilter of a regular expression. The zero plan accepts
// every name and never skips the expression.
struct regexPlan {
  regexLitKind kind = regexLitKind::litNone;
  std::string lit;         // lower-cased when fold is set
  bool fold = false;       // compare ignoring ASCII case
  bool skipRegex = false;  // the prefilter alone decides

  // Whether `name` passes the prefilter.
  bool prefilter(std::string_view name) const;
  bool operator==(const regexPlan&) const = default;
};

// The shape of a wildcard pattern and its literal part.
std::pair<globKind, std::string> planGlob(std::string_view pattern);

// The prefilter of a regular expression (as compiled, "(?i)" prefix
// included). Conservative: anything it is not sure of plans nothing.
regexPlan planRegex(std::string_view pattern);

// Compiles a pattern in RE2 syntax, leftmost-first. A failure reads
// "error parsing regexp: <reason>: `<pattern>`".
base::Result<std::unique_ptr<RE2>> compileRegex(std::string_view pattern);

// Byte helpers shared by the matcher and the search.
// The first position of `needle` (lower case) in `text`, A-Z in the text
// compared as a-z; 0 for an empty needle, -1 when absent.
int64_t indexOfFold(std::string_view text, std::string_view needle);
bool hasPrefixFold(std::string_view s, std::string_view prefix);
bool hasSuffixFold(std::string_view s, std::string_view suffix);
// Wildcard match on bytes: "*" any run, "?" exactly one byte; ASCII case
// ignored unless `exact`.
bool globMatch(std::string_view text, std::string_view pattern, bool exact);
// Whether `word` occurs in `text` bounded by non-word bytes (word bytes are
// 0-9, A-Z, a-z and "_"); `exact` or ASCII case ignored.
bool containsWord(std::string_view text, std::string_view word, bool exact);
inline bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// One compiled term.
struct matchTerm {
  std::string raw;    // normalizeText(value) without lower-casing
  std::string lower;  // normalizeText(value) lower-cased
  bool neg = false;
  bool wildcard = false;
  globKind glob = globKind::globGeneral;
  std::string globLit;
  bool han = false;
  std::vector<termPart> parts;  // a mixed Han and non-Han term's runs
};

// What a path filter knows of one directory: which fragments its
// normalized path (with a trailing separator) holds, bit i for fragment i,
// and the path's last bytes, enough for a fragment that starts there and
// ends in a child's name.
struct pathMemo {
  uint64_t found = 0;
  std::string tail;
};

// What one collecting thread may keep between records: its own copy of the
// regular expression (threads sharing one compiled expression wait on each
// other inside the engine) and, for path filters, what it learnt of each
// directory, so that a directory's path is looked at once per search.
struct matchScratch {
  std::unique_ptr<RE2> re;
  std::unordered_map<int32_t, pathMemo> dirs;
  int32_t lastDir = -1;  // consecutive records are mostly siblings
  const pathMemo* lastMemo = nullptr;
  int32_t verdictDir = -1;  // the same for dirVerdict: its last directory and answer
  uint8_t verdict = 0;
  std::vector<int32_t> chain;
  std::string path;  // the text under test
  std::string name;  // a name's normalized form, when it has to be built
};

class matcher {
 public:
  // Compiles `q`, which must outlive the matcher. The only error is a
  // regular expression that does not compile.
  static base::Result<std::unique_ptr<matcher>> New(const Query& q);
  // Hands its bit sets back to the index they came from.
  ~matcher();
  matcher(const matcher&) = delete;
  matcher& operator=(const matcher&) = delete;

  // Turns the extension filters into bit sets over `ix`'s extension ids.
  // Runs once; the caller holds ix's read lock.
  void prepareExts(const Index& ix);
  // No wanted extension exists in the index: nothing can match.
  bool extImpossible() const { return extImpossible_; }
  // When every match must contain one ASCII literal (a plain term, or the
  // fixed part of a prefix, suffix or contains wildcard), finds where it
  // occurs in `ix`'s name arena with one scan (split over up to `threads`
  // threads) and, unless it is common, the records those places belong
  // to, so that records whose stored name cannot hold it are rejected
  // without being matched. Ignoring case, it also finds the
  // records whose folded name or pinyin keys can carry it. Runs once; the
  // caller holds ix's read lock.
  void prepareArenaHits(const Index& ix, int threads);

  // With a wanted-extension filter and no list from prepareArenaHits,
  // finds the records of the wanted extensions from `ix`'s extension column
  // (split over up to `threads` threads), so that takeCandidates() lists them
  // when they are at most a quarter of the records (spread over the whole
  // index, more of them cost more to visit one by one than a pass over
  // every record, which the processor streams; ids read from the column
  // are cheap enough to list more of them than hits in the arena). Runs
  // once, after prepareExts and prepareArenaHits; the caller holds ix's
  // read lock.
  void prepareExtList(const Index& ix, int threads);

  // For path filters whose fragments lie within one element, finds where
  // each occurs in `ix`'s name arena, so that directories and records are
  // judged without reading their names. Runs once; the caller holds ix's
  // read lock.
  void preparePathHits(const Index& ix, int threads);

  // A cheap first test that the collecting loops run inline: false when the
  // record cannot match because the literal of prepareArenaHits is nowhere
  // in its stored name and neither a folded name nor pinyin keys could
  // carry it; or, under prepareExtSuffix's plan, because its extension
  // rules the suffix out. True when neither was prepared. `r` is record id
  // of the index prepareArenaHits ran on.
  bool mayMatch(int32_t id, const Record& r) const {
    if (hitsReady_) return hasHitIn(r.NameOff, r.NameLen) || (!caseSens_ && bitsTest(otherHits_, id));
    if (!extSuffix_) return true;
    return r.Ext == extSuffixId_ || r.Ext == 0 || (foldedBits_ != nullptr && foldedBits_->test(id));
  }

  // The ascending ids of the only records that can match, when
  // prepareArenaHits found its literal at most an eighth as many times as
  // there are records: those whose names hold a hit and, ignoring case,
  // those whose folded name or pinyin keys can carry the literal. The list may
  // hold records that cannot match; mayMatch and matches still decide.
  // Failing that, the records of the wanted extensions that
  // prepareExtList listed. Nothing when neither found few enough, or
  // neither ran: then every record must be tested. Hands the list over:
  // call it once.
  std::optional<std::vector<int32_t>> takeCandidates();
  // Whether every record of the list takeCandidates handed over matches:
  // it came from the extension column (which holds no deleted record) for
  // a query that only wants those extensions. A search can then count the
  // list and order its records without testing them.
  bool listDecides() const { return listDecides_; }

  // Whether matches reads many records' names: not when their rows decide
  // (an extension or size filter alone), nor when the arena hits prove the
  // only term. Call it after the prepare steps.
  bool readsNames() const;
  // Whether matches judges records by their directory's path (a path
  // filter).
  bool filtersPaths() const { return !pathTerms_.empty(); }
  // Where the path filter keeps its verdict on directory `dir`, for the
  // collecting loops to start loading; null when it keeps none.
  const void* verdictSlot(int32_t dir) const {
    if (dir < 0 || static_cast<size_t>(dir) >= verdicts_.size() * 8) return nullptr;
    return reinterpret_cast<const uint8_t*>(verdicts_.data()) + dir;
  }

  // Whether record `id` (not deleted) satisfies the query. The caller holds
  // ix's read lock.
  bool matches(const Index& ix, int32_t id) const;
  // The same for one collecting thread with its own scratch (newScratch)
  // and the record already at hand.
  bool matches(const Index& ix, int32_t id, const Record& r, matchScratch& scratch) const;
  matchScratch newScratch() const;

  const regexPlan& plan() const { return rePlan_; }
  const std::vector<matchTerm>& terms() const { return terms_; }

 private:
  explicit matcher(const Query& q) : q_(q) {}
  std::vector<uint64_t> scratch(const Index& ix, size_t words);
  // Whether the literal starts anywhere in the arena bytes [off, off + len
  // - hitLen_].
  bool hasHitIn(uint32_t off, uint32_t len) const { return anyBitIn(arenaHits_, off, len, hitLen_); }
  // Whether `bits` marks a start of a literal of `litLen` bytes that lies
  // within arena bytes [off, off + len).
  static bool anyBitIn(const std::vector<uint64_t>& bits, uint32_t off, uint32_t len, size_t litLen) {
    if (len < litLen) return false;
    size_t lo = off;
    const size_t hi = static_cast<size_t>(off) + len - litLen + 1;  // exclusive
    while (lo < hi) {
      const size_t w = lo >> 6;
      if (w >= bits.size()) return false;
      uint64_t word = bits[w] >> (lo & 63);
      const size_t span = std::min<size_t>(64 - (lo & 63), hi - lo);
      if (span < 64) word &= (uint64_t{1} << span) - 1;
      if (word != 0) return true;
      lo += span;
    }
    return false;
  }
  // For a suffix wildcard whose literal is a dot and an extension, when
  // that extension is common: arranges for mayMatch to judge records by
  // their extension instead of by a scan of the arena, and lists the
  // records to test when they are few enough. Whether it did.
  bool prepareExtSuffix(const Index& ix, std::string_view lit);
  bool termMatches(const Index& ix, int32_t id, std::string_view name, const matchTerm& t) const;
  // Appends the records of the hits in arena words [w0, w1) to `out`;
  // `starts` gives each record's NameOff by id.
  template <typename Starts>
  void mapHits(const Starts& starts, size_t w0, size_t w1, std::vector<int32_t>& out) const;
  // Whether the hits alone prove that the literal of prepareArenaHits is in
  // record id's search form: a stored name that is the match name and,
  // ignoring case, has no folded form.
  bool hitProves(const Index& ix, int32_t id, const Record& r) const;
  // Under prepareExtSuffix's plan, whether record id's row alone settles
  // its term `t`: 1 when its extension proves the suffix, 0 when it rules
  // it out, -1 when the name must be read.
  int extVerdict(const Index& ix, int32_t id, const Record& r, const matchTerm& t) const;
  // The records that, ignoring case, can carry the literal of
  // prepareArenaHits through a folded name or pinyin keys, into otherHits_.
  void prepareOtherHits(const Index& ix);
  bool pathMatches(const Index& ix, int32_t id, const Record& r, matchScratch& scratch) const;
  // Which fragments directory `dir`'s path holds, with kKnown set, learnt
  // from its ancestors' verdicts (flatPath_ only); 0 when its parent chain
  // is damaged.
  uint8_t dirVerdict(const Index& ix, int32_t dir, matchScratch& scratch) const;
  // What the path filter knows of directory `dir`, learnt from its
  // ancestors' memos; null when its parent chain is damaged.
  const pathMemo* dirMemo(const Index& ix, int32_t dir, matchScratch& scratch) const;
  // A record's name (not an anchor's) as path filters see it: normalized,
  // and lower case unless case-sensitive; built in `buf` when not stored.
  std::string_view pathName(const Index& ix, int32_t id, const Record& r, std::string& buf) const;
  // The bits of the fragments, of those not in `found`, that occur in
  // record id's name as pathName gives it.
  uint64_t fragmentsInName(const Index& ix, int32_t id, const Record& r, uint64_t found, matchScratch& s) const;
  // The bits of the fragments, of those not in `found`, that occur in `text`.
  uint64_t fragmentsIn(std::string_view text, uint64_t found) const;
  // Whether `w` occurs in the name `n`, whose search form is `s`.
  bool literalMatches(std::string_view n, std::string_view s, bool folded, std::string_view w) const;

  const Query& q_;
  std::unique_ptr<RE2> re_;
  std::vector<matchTerm> terms_;
  std::vector<std::string> pathTerms_;
  uint64_t allPathTerms_ = 0;  // one bit per fragment; 0 when there are more than 64
  size_t pathTail_ = 0;        // the longest fragment's length less one
  uint64_t spanning_ = 0;      // fragments holding a separator, which can span elements
  // At most 7 fragments, none spanning: directories' verdicts fit in a
  // byte each (verdicts_).
  bool flatPath_ = false;
  // Bit i of fragHits_[f]: fragment f starts at arena byte i, ignoring case
  // (preparePathHits); empty when names must be read.
  std::vector<std::vector<uint64_t>> fragHits_;
  // A byte per record: dirVerdict's answers, shared by the collecting
  // threads (they store the same answer for the same directory, so relaxed
  // atomic bytes suffice).
  std::vector<uint64_t> verdicts_;
  const Index* scratchFrom_ = nullptr;  // where the bit sets came from
  static constexpr uint8_t kKnown = 0x80, kFoundMask = 0x7F;
  std::unique_ptr<std::unordered_set<std::string>> exts_;
  std::unique_ptr<std::unordered_set<std::string>> notExts_;
  bool wholeWord_ = false;
  bool caseSens_ = false;
  std::vector<uint64_t> extInclude_;  // empty: no wanted-extension set
  std::vector<uint64_t> extExclude_;  // empty: no excluded-extension set
  bool hasInclude_ = false;
  bool hasExclude_ = false;
  bool extPrepared_ = false;
  bool extImpossible_ = false;
  regexPlan rePlan_;
  // Bit i: the chosen literal starts at arena byte i (prepareArenaHits).
  std::vector<uint64_t> arenaHits_;
  std::string hitLit_;  // the literal of arenaHits_
  const matchTerm* hitTerm_ = nullptr;  // the term it comes from
  size_t hitLen_ = 0;
  // The records of the hits, one list per scanning thread in arena order,
  // when every thread found few enough to list.
  std::vector<std::vector<int32_t>> hitIds_;
  bool hitsListed_ = false;
  // The ascending ids of the records whose extension is wanted
  // (prepareExtList), when extListed_.
  std::vector<int32_t> extList_;
  bool extListed_ = false;
  bool listDecides_ = false;
  bool hitsReady_ = false;
  // prepareExtSuffix's plan: a record can match only with this extension,
  // with none, or (ignoring case) with a folded name, in foldedBits_.
  bool extSuffix_ = false;
  uint16_t extSuffixId_ = 0;
  const matchTerm* extSuffixTerm_ = nullptr;  // the term of that plan
  const rankedBits* foldedBits_ = nullptr;
  // Bit id: record id has a folded name or pinyin keys that hold hitLit_
  // (ignoring case only).
  std::vector<uint64_t> otherHits_;
  size_t otherCount_ = 0;
};

}  // namespace trawld::index
