// Folded names and text normalization for matching: NFKC plus lower-casing
// for names and query text with non-ASCII bytes, and the Han-run splitting
// the query side uses. Pure functions; thread-safe. ASCII-only text never
// reaches utf8proc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trawld::index {

// Whether the text has a byte of 0x80 or above.
bool hasNonASCII(std::string_view s);
// The first byte of [p, end) at or above 0x80, or end.
const char* findNonASCII(const char* p, const char* end);

// NFKC (only when the text has a non-ASCII byte), then, with `lower`,
// Unicode lower-casing (ASCII letters included).
std::string normalizeText(std::string_view s, bool lower);

// Unicode simple lower-casing of every code point (ASCII without utf8proc);
// invalid UTF-8 bytes are copied unchanged.
std::string lowerText(std::string_view s);

// The folded form of a name (normalizeText with lower-casing) and whether
// there is one: all-ASCII names and names whose fold equals them have none.
bool foldedName(std::string_view name, std::string* folded);
// foldedName, also telling whether the name has a Han code point
// (containsHan), in one pass over most names.
bool foldedName(std::string_view name, std::string* folded, bool* han);

// Whether the text has a non-ASCII byte and a Han code point.
bool containsHan(std::string_view s);

// A maximal run of Han or of non-Han code points.
struct termPart {
  std::string text;
  bool han = false;
};

// The text cut into maximal Han and non-Han runs, in order. The empty text
// gives one empty, non-Han part.
std::vector<termPart> splitHanRuns(std::string_view s);

}  // namespace trawld::index
