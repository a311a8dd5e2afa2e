/*
 * Turns values into text and text into values, reporting malformed input through Result. Integer
 * parsing is layered: ParseInt takes the sign and sets the limit, parseMagnitude detects the base
 * and accumulates digits, and underscoreOK judges separator placement only when one was seen.
 * Decimal parsing checks the grammar by hand and leaves the arithmetic to strtod, while quoting
 * walks code points and asks IsPrint which may stay.
 */
#include "base/strconv.h"

#include <utf8proc.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/utf8.h"

namespace trawld::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Emits exactly `digits` nibbles, highest first, so leading zeros are kept: 0xA0 with 4 digits
// shifts by 12, 8, 4 and 0 and gives 00a0.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// Setting this bit folds A-Z onto a-z. Other characters may change too, but no non-letter lands in
// a-z, so use the result only to compare with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores are allowed only between digits, or between a base prefix and
// a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, which is why 0x_1f passes.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned 64-bit magnitude, with base detection.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return Error::Of(kErrSyntax);
  const std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone 0 lands here too: nothing is left to loop over and n stays 0. A bare 0x also
      // arrives here and fails, because x is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n whose product with base overflows 64 bits, 1844674407370955162 for base 10.
  // Below it the multiplication fits, but adding the digit may still wrap, which the n1 < n test
  // catches.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a' + 10);
    } else {
      return Error::Of(kErrSyntax);
    }
    if (d >= base) return Error::Of(kErrSyntax);
    if (n >= cutoff) return Error::Of(kErrRange);
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return Error::Of(kErrRange);
    n = n1;
  }
  // Uses s0 because the placement rule needs the prefix that was cut from s.
  if (underscores && !underscoreOK(s0)) return Error::Of(kErrSyntax);
  return n;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0x100) return r >= 0xA1 && r != 0xAD;
  // The utf8proc categories from LU to SO are one unbroken run of letters, marks, numbers,
  // punctuation and symbols; unassigned code points sort below it, separators and control or
  // format characters above.
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    // The width tells an invalid byte from a real U+FFFD, which decodes to the same rune but is
    // three bytes wide.
    if (d.width == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.width;
    // Must come before the IsPrint test, since both characters are printable and would otherwise
    // go out unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Error::Of(kErrSyntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative side reaches one further: 2^63 is accepted after a minus but is out of range
  // without one.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  Result<uint64_t> un = parseMagnitude(s);
  if (!un) return un.error();
  if (*un > limit) return Error::Of(kErrRange);
  // Negating while unsigned avoids signed overflow: 2^63 maps to itself and converts to INT64_MIN.
  if (neg) return static_cast<int64_t>(0 - *un);
  return static_cast<int64_t>(*un);
}

Result<double> ParseDecimal(std::string_view s) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  const bool neg = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  const size_t point = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return Error::Of(kErrSyntax);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t expStart = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == expStart) return Error::Of(kErrSyntax);
  }
  // Everything must be consumed by now, because strtod itself would also take leading blanks,
  // hexadecimal, inf and nan.
  if (i != s.size()) return Error::Of(kErrSyntax);

  // strtod reads the decimal point of the current C locale; the text was
  // checked above, so only the point needs translating.
  std::string text(s);
  if (point < text.size() && text[point] == '.') {
    const char* localPoint = std::localeconv()->decimal_point;
    if (localPoint != nullptr && localPoint[0] != '\0') text.replace(point, 1, localPoint);
  }
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
  // be misread below.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Error::Of(kErrSyntax);
  if (errno == ERANGE) {
    // On ERANGE the result is either huge or tiny, so comparing with 1 separates overflow from
    // underflow. Both replacements are positive, hence the sign is put back afterwards, giving
    // -0.0 for -1e-400.
    if (std::fabs(v) >= 1) {
      v = std::numeric_limits<double>::infinity();
    } else {
      v = 0;
    }
    if (neg) v = -v;
  }
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error::Of(kErrSyntax);
}

}  // namespace trawld::base
