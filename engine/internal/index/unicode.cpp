/*
 * Answers questions about single code points by binary search in sorted constant tables, leaving
 * lower-casing beyond ASCII to utf8proc, and builds a case-folding text comparison on top. The
 * searches depend on the tables' order. Each checks the element it lands on, because lower_bound
 * gives the next larger one, or the end, when there is no match.
 */
#include "index/unicode.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.h"
#include "index/unicode_tables.h"

namespace trawld::index {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool isHan(char32_t r) {
  if (r < 0x80) return false;
  const tables::codeRange* end = tables::kHanRanges + tables::kHanRangeCount;
  // The first range ending at or after r.
  const tables::codeRange* it =
      std::lower_bound(tables::kHanRanges, end, r, [](const tables::codeRange& g, char32_t v) { return g.last < v; });
  return it != end && it->first <= r;
}

char32_t simpleFold(char32_t r) {
  const tables::foldPair* end = tables::kFoldPairs + tables::kFoldPairCount;
  const tables::foldPair* it =
      std::lower_bound(tables::kFoldPairs, end, r, [](const tables::foldPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == r ? it->to : r;
}

std::string_view pinyinReading(char32_t r) {
  const char32_t* end = tables::kReadingPoints + tables::kReadingCount;
  const char32_t* it = std::lower_bound(tables::kReadingPoints, end, r);
  if (it == end || *it != r) return {};
  // A reading of 5 bytes at offset 10 is packed as 10 * 256 + 5 = 2565; the shift gives back 10
  // and the mask 5.
  const uint32_t ref = tables::kReadingRefs[it - tables::kReadingPoints];
  return std::string_view(tables::kReadingBlob + (ref >> 8), ref & 0xFF);
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(asciiLower(static_cast<char>(r)));
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // Both bytes must be ASCII for the short path: the three-byte Kelvin sign folds to k, so a
    // mixed pair has to be decoded.
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    const base::DecodedRune da = base::DecodeRune(a, i);
    const base::DecodedRune db = base::DecodeRune(b, j);
    // The width tells an invalid byte from a properly encoded U+FFFD, which decodes to the same
    // rune but takes three bytes.
    const bool badA = da.rune == base::kRuneError && da.width == 1;
    const bool badB = db.rune == base::kRuneError && db.width == 1;
    if (badA || badB) {
      // An invalid byte matches only the same invalid byte.
      if (!(badA && badB && ca == cb)) return false;
    } else if (da.rune != db.rune && simpleFold(da.rune) != simpleFold(db.rune)) {
      return false;
    }
    // Each side advances by its own width, since equal characters can differ in length.
    i += da.width;
    j += db.width;
  }
  // Text left over on either side means that one is only a prefix of the other.
  return i == a.size() && j == b.size();
}

}  // namespace trawld::index
