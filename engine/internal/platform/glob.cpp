#include "platform/glob.h"

#include "base/utf8.h"

namespace trawld::platform {

namespace {

constexpr size_t kNone = std::string_view::npos;

char globSeparator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool escapes(PathStyle style) { return style == PathStyle::Posix; }

// Reads one class member character at p[i] (an escape allowed on Posix) and
// moves i past it. False when the class is malformed there.
bool classChar(PathStyle style, std::string_view p, size_t& i, char32_t& r) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\' && escapes(style)) {
    ++i;
    if (i >= p.size()) return false;
  }
  const base::DecodedRune d = base::DecodeRune(p, i);
  r = d.rune;
  i += d.width;
  return i < p.size();  // the class must still be closed
}

// Scans the class whose '[' is at p[i], moving i past its ']', and tells
// whether it holds `r`. False when the class is malformed.
bool scanClass(PathStyle style, std::string_view p, size_t& i, char32_t r, bool& matched) {
  ++i;
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool found = false;
  int ranges = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    char32_t lo = 0;
    if (!classChar(style, p, i, lo)) return false;
    char32_t hi = lo;
    if (p[i] == '-') {
      ++i;
      if (!classChar(style, p, i, hi)) return false;
    }
    if (lo <= r && r <= hi) found = true;
    ++ranges;
  }
  matched = found != negated;
  return true;
}

// Whether the pattern is well formed: every class closed and non-empty,
// ranges complete, no trailing escape.
bool validPattern(PathStyle style, std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      bool matched = false;
      if (!scanClass(style, p, i, 0, matched)) return false;
    } else if (p[i] == '\\' && escapes(style)) {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else {
      ++i;
    }
  }
  return true;
}

// Matches the single non-star pattern element at p[pi] against name[ni]
// (ni < name.size()); on success moves both past what they consumed.
bool matchOne(PathStyle style, std::string_view p, size_t& pi, std::string_view name, size_t& ni) {
  const char sep = globSeparator(style);
  const char c = p[pi];
  if (c == '?' || c == '[') {
    if (name[ni] == sep) return false;
    const base::DecodedRune d = base::DecodeRune(name, ni);
    size_t next = pi + 1;
    if (c == '[') {
      bool matched = false;
      next = pi;
      if (!scanClass(style, p, next, d.rune, matched) || !matched) return false;
    }
    pi = next;
    ni += d.width;
    return true;
  }
  size_t lit = pi;
  if (c == '\\' && escapes(style)) ++lit;
  if (p[lit] != name[ni]) return false;
  pi = lit + 1;
  ++ni;
  return true;
}

}  // namespace

bool PathGlobMatch(PathStyle style, std::string_view pattern, std::string_view name) {
  if (!validPattern(style, pattern)) return false;
  const char sep = globSeparator(style);
  size_t pi = 0, ni = 0;
  size_t star = kNone;  // pattern position just after the last '*' seen
  size_t mark = 0;      // name position where that star's run ends so far
  while (ni < name.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      star = ++pi;
      mark = ni;
    } else if (pi < pattern.size() && matchOne(style, pattern, pi, name, ni)) {
      // matchOne advanced both positions
    } else if (star == kNone || name[mark] == sep) {
      // No star to widen, or widening it would cross a separator; widening
      // an earlier star cannot help then either.
      return false;
    } else {
      mark += base::DecodeRune(name, mark).width;
      ni = mark;
      pi = star;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

}  // namespace trawld::platform
