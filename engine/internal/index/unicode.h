// Unicode facts the index needs beyond utf8proc, from tables generated at
// build time out of the Unicode Character Database files Debian ships in
// /usr/share/unicode: the Han script, simple case folding and the preferred
// Mandarin reading of each Han character. Pure lookups into constant tables;
// thread-safe.
#pragma once

#include <string_view>

namespace trawld::index {

// Whether the code point belongs to the Han script (Scripts.txt).
bool isHan(char32_t r);

// The simple case folding of a code point (CaseFolding.txt, statuses C and
// S); the code point itself when it has none.
char32_t simpleFold(char32_t r);

// The preferred reading of a Han character as lower-case pinyin with tone
// marks, in UTF-8 (for 中, "zhōng"): kMandarin, else the first kHanyuPinyin
// reading, else the first kXHC1983 reading. Empty when there is none.
std::string_view pinyinReading(char32_t r);

// Unicode simple lower-casing of one code point (utf8proc).
char32_t lowerRune(char32_t r);

// Whether two texts are equal under simple case folding. Invalid UTF-8
// bytes only equal the same bytes.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace trawld::index
