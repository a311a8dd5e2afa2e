// The planners behind the matcher (wildcard shapes, the literal prefilter of
// a regular expression), regular-expression compilation and the byte helpers
// the matcher and the search share.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "index/match.h"
#include "index/normalize.h"

namespace trawld::index {

namespace {

inline bool isASCIIPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

inline bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether text[at:] starts with needle, A-Z in the text compared as a-z.
inline bool foldEqualAt(std::string_view text, size_t at, std::string_view needle) {
  for (size_t k = 0; k < needle.size(); ++k) {
    if (lowerASCII(text[at + k]) != needle[k]) return false;
  }
  return true;
}

// Whether a and b (same length) are equal after lower-casing both.
inline bool equalFoldBoth(std::string_view a, std::string_view b) {
  for (size_t k = 0; k < a.size(); ++k) {
    if (lowerASCII(a[k]) != lowerASCII(b[k])) return false;
  }
  return true;
}

// ---- Regular-expression analysis ----
//
// RE2 keeps its parse tree to itself, so planRegex reads the pattern with a
// small scanner of its own. The scanner only has to be right about what it
// claims: a run of literal characters, an anchor, an empty capture. Anything
// else becomes an "other" element, and everything after the first "other"
// only matters for finding alternations.

enum class elemKind : uint8_t { literal, beginAnchor, endAnchor, empty, other };

struct element {
  elemKind kind = elemKind::other;
  std::string lit;    // the literal's bytes (kind literal)
  bool fold = false;  // the literal was written under (?i)
  bool open = false;  // a literal run that further characters may extend
};

// Deeper nesting than this is not analysed (the scanner recurses per group).
constexpr int kMaxGroupDepth = 200;

class regexScanner {
 public:
  explicit regexScanner(std::string_view pattern) : p_(pattern) {}

  // Reads the whole pattern into top-level elements. False when the pattern
  // holds something the scanner does not follow, or a top-level '|'.
  bool scan(std::vector<element>& out) {
    bool alt = false;
    if (!scanLevel(false, 0, out, alt)) return false;
    return i_ == p_.size() && !alt;
  }
  bool multiLine() const { return multiLine_; }

 private:
  static element other() { return element{}; }

  static void addLiteral(std::vector<element>& out, std::string_view bytes, bool fold) {
    if (bytes.empty()) return;
    if (!out.empty() && out.back().kind == elemKind::literal && out.back().open && out.back().fold == fold) {
      out.back().lit.append(bytes);
      return;
    }
    element e;
    e.kind = elemKind::literal;
    e.lit = std::string(bytes);
    e.fold = fold;
    e.open = true;
    out.push_back(std::move(e));
  }

  // A repetition operator binds to the last character of an open literal
  // run, or to the whole previous element.
  static void quantify(std::vector<element>& out) {
    if (out.empty()) {
      out.push_back(other());
      return;
    }
    element& last = out.back();
    if (last.kind == elemKind::literal && last.open) {
      size_t cut = last.lit.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(last.lit[cut]) & 0xC0) == 0x80) --cut;
      last.lit.resize(cut);
      if (last.lit.empty()) {
        last = other();
      } else {
        last.open = false;
        out.push_back(other());
      }
      return;
    }
    last = other();
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // The length of a counted repetition "{n}", "{n,}" or "{n,m}" at i_, or 0.
  size_t repeatLength() const {
    size_t j = i_ + 1;
    const size_t startDigits = j;
    while (j < p_.size() && isDigit(p_[j])) ++j;
    if (j == startDigits) return 0;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      while (j < p_.size() && isDigit(p_[j])) ++j;
    }
    if (j >= p_.size() || p_[j] != '}') return 0;
    return j + 1 - i_;
  }

  // Skips a character class starting at i_ ('['). False when unterminated.
  bool skipClass() {
    size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == '^') ++j;
    bool first = true;  // ']' right after '[' or "[^" is a member
    while (j < p_.size() && (p_[j] != ']' || first)) {
      first = false;
      if (p_[j] == '[' && j + 1 < p_.size() && p_[j + 1] == ':') {
        // A named class such as [:alpha:] runs to the next ":]".
        const size_t close = p_.find(":]", j + 2);
        if (close != std::string_view::npos) {
          j = close + 2;
          continue;
        }
      }
      if (p_[j] == '\\') {
        j += 2;
        continue;
      }
      ++j;
    }
    if (j >= p_.size()) return false;
    i_ = j + 1;
    return true;
  }

  // Skips "{...}" at i_ when present. False when it is not closed.
  bool skipBraced() {
    if (i_ < p_.size() && p_[i_] == '{') {
      const size_t close = p_.find('}', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
    }
    return true;
  }

  bool scanEscape(bool fold, std::vector<element>& out) {
    if (i_ + 1 >= p_.size()) return false;
    const char d = p_[i_ + 1];
    if (static_cast<unsigned char>(d) >= 0x80) return false;
    i_ += 2;
    if (d == 'Q') {
      const size_t end = p_.find("\\E", i_);
      const size_t stop = end == std::string_view::npos ? p_.size() : end;
      addLiteral(out, p_.substr(i_, stop - i_), fold);
      i_ = end == std::string_view::npos ? p_.size() : end + 2;
      return true;
    }
    if (d == 'A') {
      out.push_back(element{elemKind::beginAnchor, {}, false, false});
      return true;
    }
    if (d == 'z') {
      out.push_back(element{elemKind::endAnchor, {}, false, false});
      return true;
    }
    if (isASCIIPunct(d)) {  // an escaped punctuation character is itself
      addLiteral(out, p_.substr(i_ - 1, 1), fold);
      return true;
    }
    // Classes, assertions, character codes: consume the whole escape.
    out.push_back(other());
    if (d == 'x') {
      if (i_ < p_.size() && p_[i_] == '{') return skipBraced();
      for (int k = 0; k < 2 && i_ < p_.size() && isHexDigit(p_[i_]); ++k) ++i_;
    } else if (d == 'p' || d == 'P') {
      if (i_ < p_.size() && p_[i_] == '{') return skipBraced();
      if (i_ < p_.size()) ++i_;
    } else if (d >= '0' && d <= '7') {
      for (int k = 0; k < 2 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++k) ++i_;
    }
    return true;
  }

  // A group starting at i_ ('('): a capture adds one element, a flag group
  // changes `fold`, a non-capturing group adds an "other".
  bool scanGroup(bool& fold, int depth, std::vector<element>& out) {
    bool capture = true;
    bool innerFold = fold;
    size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == '?') {
      ++j;
      if (j + 1 < p_.size() && p_[j] == 'P' && p_[j + 1] == '<') {
        const size_t close = p_.find('>', j);
        if (close == std::string_view::npos) return false;
        j = close + 1;
      } else {
        bool neg = false;
        bool negSeen = false;
        while (j < p_.size() && p_[j] != '\0' && std::strchr("imsU-", p_[j]) != nullptr) {
          if (p_[j] == '-') {
            if (negSeen) return false;
            neg = negSeen = true;
          } else if (p_[j] == 'i') {
            innerFold = !neg;
          } else if (p_[j] == 'm' && !neg) {
            multiLine_ = true;
          }
          ++j;
        }
        if (j >= p_.size()) return false;
        if (p_[j] == ')') {  // "(?flags)": for the rest of this level
          fold = innerFold;
          i_ = j + 1;
          return true;
        }
        if (p_[j] != ':') return false;
        ++j;
        capture = false;
      }
    }
    i_ = j;
    std::vector<element> inner;
    bool alt = false;
    if (!scanLevel(innerFold, depth + 1, inner, alt)) return false;
    if (i_ >= p_.size() || p_[i_] != ')') return false;
    ++i_;
    if (!capture || alt || inner.size() > 1) {
      out.push_back(other());
      return true;
    }
    if (inner.empty()) {
      out.push_back(element{elemKind::empty, {}, false, false});
      return true;
    }
    element e = std::move(inner.front());
    e.open = false;  // the group is one unit: nothing merges into it
    out.push_back(std::move(e));
    return true;
  }

  // Reads elements up to a ')' of this level or the end of the pattern.
  bool scanLevel(bool fold, int depth, std::vector<element>& out, bool& alt) {
    if (depth > kMaxGroupDepth) return false;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      switch (c) {
        case ')':
          return depth > 0;
        case '|':
          alt = true;
          ++i_;
          if (!out.empty()) out.back().open = false;
          break;
        case '(':
          if (!scanGroup(fold, depth, out)) return false;
          break;
        case '[':
          if (!skipClass()) return false;
          out.push_back(other());
          break;
        case '.':
          ++i_;
          out.push_back(other());
          break;
        case '^':  // (?m) makes these line anchors; such patterns get no plan
          ++i_;
          out.push_back(element{elemKind::beginAnchor, {}, false, false});
          break;
        case '$':
          ++i_;
          out.push_back(element{elemKind::endAnchor, {}, false, false});
          break;
        case '*':
        case '+':
        case '?':
          quantify(out);
          ++i_;
          if (i_ < p_.size() && p_[i_] == '?') ++i_;  // non-greedy
          break;
        case '{': {
          // Taken as a repetition even where RE2 would read a literal '{'.
          quantify(out);
          const size_t n = repeatLength();
          i_ += n == 0 ? 1 : n;
          if (n != 0 && i_ < p_.size() && p_[i_] == '?') ++i_;
          break;
        }
        case '\\':
          if (!scanEscape(fold, out)) return false;
          break;
        default: {
          const base::DecodedRune r = base::DecodeRune(p_, i_);
          if (r.rune == base::kRuneError && r.width == 1) return false;
          addLiteral(out, p_.substr(i_, r.width), fold);
          i_ += r.width;
          break;
        }
      }
    }
    return true;
  }

  std::string_view p_;
  size_t i_ = 0;
  bool multiLine_ = false;  // a (?m) flag was seen
};

// The longest run of `lit` without an s or a k of either case.
std::string longestRunWithoutSK(const std::string& lit) {
  std::string best, run;
  for (const char c : lit) {
    const char l = static_cast<char>(c | 0x20);
    if (l == 's' || l == 'k') {
      if (run.size() > best.size()) best = run;
      run.clear();
    } else {
      run.push_back(c);
    }
  }
  return run.size() > best.size() ? run : best;
}

regexPlan makePlan(regexLitKind kind, const std::string& lit, bool fold, bool skip) {
  // The prefilter folds ASCII only; RE2 folds non-ASCII letters too, so a
  // folded non-ASCII literal could reject names the expression matches.
  if (fold && hasNonASCII(lit)) return regexPlan{};
  // The same holds of the two ASCII letters whose case orbits leave ASCII:
  // RE2 matches s with U+017F (long s) and k with U+212A (the Kelvin sign).
  // The longest run without them still filters; the expression decides.
  if (fold && longestRunWithoutSK(lit).size() != lit.size()) {
    const std::string run = longestRunWithoutSK(lit);
    if (run.size() < 2) return regexPlan{};
    kind = regexLitKind::litContains;
    skip = false;
    regexPlan plan;
    plan.kind = kind;
    plan.lit = lowerText(run);
    plan.fold = true;
    return plan;
  }
  regexPlan plan;
  plan.kind = kind;
  plan.lit = fold ? lowerText(lit) : lit;
  plan.fold = fold;
  plan.skipRegex = skip;
  return plan;
}

// The expression is anchors around one literal: the prefilter decides alone.
bool wholeLiteralPlan(const std::vector<element>& elems, regexPlan* plan) {
  std::vector<const element*> list;
  for (const element& e : elems) {
    if (e.kind != elemKind::empty) list.push_back(&e);
  }
  size_t k = 0;
  while (k < list.size() && list[k]->kind == elemKind::beginAnchor) ++k;
  const bool begin = k > 0;
  if (k >= list.size() || list[k]->kind != elemKind::literal) return false;
  const element& lit = *list[k++];
  const size_t endsFrom = k;
  while (k < list.size() && list[k]->kind == elemKind::endAnchor) ++k;
  const bool end = k > endsFrom;
  if (k != list.size() || lit.lit.empty()) return false;
  regexLitKind kind = regexLitKind::litContains;
  if (begin && end) {
    kind = regexLitKind::litExact;
  } else if (begin) {
    kind = regexLitKind::litPrefix;
  } else if (end) {
    kind = regexLitKind::litSuffix;
  }
  *plan = makePlan(kind, lit.lit, lit.fold, true);
  return true;
}

// The literal the expression starts with (after anchors): a cheap filter
// before running it.
bool leadingLiteralPlan(const std::vector<element>& elems, regexPlan* plan) {
  size_t k = 0;
  bool begin = false;
  while (k < elems.size() && (elems[k].kind == elemKind::beginAnchor || elems[k].kind == elemKind::empty)) {
    if (elems[k].kind == elemKind::beginAnchor) begin = true;
    ++k;
  }
  std::string lit;
  bool fold = false;
  for (; k < elems.size() && elems[k].kind == elemKind::literal; ++k) {
    lit += elems[k].lit;
    fold = fold || elems[k].fold;
  }
  if (lit.size() <= 1) return false;
  *plan = makePlan(begin ? regexLitKind::litPrefix : regexLitKind::litContains, lit, fold, false);
  return true;
}

const char* regexErrorReason(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "invalid regular expression";
  }
}

}  // namespace

int64_t indexOfFold(std::string_view text, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return 0;
  if (n > text.size()) return -1;
  const size_t starts = text.size() - n + 1;  // candidate start positions
  if (text.size() < 64) {
    // Most start positions fail on their first byte: test it with one OR
    // (a lower-case letter matches either case) before comparing the rest.
    const auto c0 = static_cast<unsigned char>(needle[0]);
    const unsigned char m0 = (c0 >= 'a' && c0 <= 'z') ? 0x20 : 0;
    for (size_t i = 0; i < starts; ++i) {
      if ((static_cast<unsigned char>(text[i]) | m0) != c0) continue;
      if (foldEqualAt(text, i, needle)) return static_cast<int64_t>(i);
    }
    return -1;
  }
  // Jump between occurrences of the first byte, in either case.
  const char lo = needle[0];
  const bool letter = lo >= 'a' && lo <= 'z';
  const char up = letter ? static_cast<char>(lo - ('a' - 'A')) : lo;
  const char* base = text.data();
  const char* limit = base + starts;
  const char* nextLo = static_cast<const char*>(std::memchr(base, lo, starts));
  const char* nextUp = letter ? static_cast<const char*>(std::memchr(base, up, starts)) : nullptr;
  while (nextLo != nullptr || nextUp != nullptr) {
    const bool takeLo = nextLo != nullptr && (nextUp == nullptr || nextLo < nextUp);
    const char* p = takeLo ? nextLo : nextUp;
    const size_t i = static_cast<size_t>(p - base);
    if (foldEqualAt(text, i, needle)) return static_cast<int64_t>(i);
    const size_t rest = static_cast<size_t>(limit - (p + 1));
    if (takeLo) {
      nextLo = static_cast<const char*>(std::memchr(p + 1, lo, rest));
    } else {
      nextUp = static_cast<const char*>(std::memchr(p + 1, up, rest));
    }
  }
  return -1;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldBoth(s.substr(0, prefix.size()), prefix);
}

bool hasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalFoldBoth(s.substr(s.size() - suffix.size()), suffix);
}

bool globMatch(std::string_view text, std::string_view pattern, bool exact) {
  size_t t = 0;
  size_t p = 0;
  size_t starP = std::string_view::npos;  // pattern position after the last '*'
  size_t starT = 0;                       // text position that '*' resumes from
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        starP = p + 1;
        starT = t;
        ++p;
        continue;
      }
      if (c == '?' || c == text[t] || (!exact && lowerASCII(c) == lowerASCII(text[t]))) {
        ++p;
        ++t;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    ++starT;
    t = starT;
    p = starP;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool containsWord(std::string_view text, std::string_view word, bool exact) {
  if (word.empty()) return true;
  size_t from = 0;
  while (from < text.size()) {
    size_t pos;
    if (exact) {
      pos = text.find(word, from);
      if (pos == std::string_view::npos) return false;
    } else {
      const int64_t at = indexOfFold(text.substr(from), word);
      if (at < 0) return false;
      pos = from + static_cast<size_t>(at);
    }
    const size_t end = pos + word.size();
    const bool startOK = pos == 0 || !isWordByte(text[pos - 1]);
    const bool endOK = end >= text.size() || !isWordByte(text[end]);
    if (startOK && endOK) return true;
    from = pos + 1;
  }
  return false;
}

std::pair<globKind, std::string> planGlob(std::string_view pattern) {
  if (pattern.find('?') != std::string_view::npos) return {globKind::globGeneral, ""};
  size_t stars = 0;
  size_t lastStar = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*') {
      ++stars;
      lastStar = i;
    }
  }
  const size_t n = pattern.size();
  if (stars == 0) return {globKind::globGeneral, ""};
  if (stars == n) return {globKind::globAll, ""};
  if (stars == 1 && lastStar == n - 1) return {globKind::globPrefix, std::string(pattern.substr(0, n - 1))};
  if (stars == 1 && pattern[0] == '*') return {globKind::globSuffix, std::string(pattern.substr(1))};
  if (stars == 2 && pattern[0] == '*' && lastStar == n - 1 && n > 2) {
    return {globKind::globContains, std::string(pattern.substr(1, n - 2))};
  }
  return {globKind::globGeneral, ""};
}

bool regexPlan::prefilter(std::string_view name) const {
  switch (kind) {
    case regexLitKind::litNone:
      return true;
    case regexLitKind::litContains:
      return fold ? indexOfFold(name, lit) >= 0 : name.find(lit) != std::string_view::npos;
    case regexLitKind::litPrefix:
      return fold ? hasPrefixFold(name, lit) : name.substr(0, lit.size()) == lit;
    case regexLitKind::litSuffix:
      if (fold) return hasSuffixFold(name, lit);
      return name.size() >= lit.size() && name.substr(name.size() - lit.size()) == lit;
    case regexLitKind::litExact:
      if (name.size() != lit.size()) return false;
      return fold ? equalFoldBoth(name, lit) : name == lit;
  }
  return true;
}

regexPlan planRegex(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(pattern, opts);
  if (!re.ok()) return regexPlan{};

  std::vector<element> elems;
  regexScanner scanner(pattern);
  if (!scanner.scan(elems)) return regexPlan{};
  // Under (?m) "^" and "$" also match at line breaks inside a name, which a
  // whole-name literal test would miss.
  if (scanner.multiLine()) return regexPlan{};

  regexPlan plan;
  if (wholeLiteralPlan(elems, &plan)) return plan;
  if (leadingLiteralPlan(elems, &plan)) return plan;
  return regexPlan{};
}

base::Result<std::unique_ptr<RE2>> compileRegex(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    return base::Error::New("error parsing regexp: " + std::string(regexErrorReason(re->error_code())) + ": `" +
                            std::string(pattern) + "`");
  }
  return re;
}

}  // namespace trawld::index
