/*
 * Joins strings, formats byte counts and cuts long text by code points rather than bytes.
 */
#include "base/text.h"

#include <cstdio>

#include "base/utf8.h"

namespace trawld::base {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string HumanSize(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  int64_t div = 1024;
  int unit = 0;
  // 1048576 takes one step, giving MB; INT64_MAX takes five, so unit stays within the six letters.
  for (int64_t c = n / 1024; c >= 1024; c /= 1024) {
    div *= 1024;
    ++unit;
  }
  char buf[48];
  snprintf(buf, sizeof(buf), "%.1f %cB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[unit]);
  return buf;
}

std::string Shorten(std::string_view s) {
  constexpr size_t kMax = 80;
  // A code point takes at least one byte, so short texts skip the count.
  if (s.size() <= kMax || RuneCount(s) <= kMax) return std::string(s);
  // Like a conversion to code points and back: invalid bytes become U+FFFD.
  std::string out;
  out.reserve(kMax * 4);
  size_t i = 0;
  for (size_t runes = 0; runes < kMax - 1; ++runes) {
    const DecodedRune d = DecodeRune(s, i);
    AppendRune(out, d.rune);
    i += d.width;
  }
  // One code point in three bytes, making 80 in total.
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace trawld::base
