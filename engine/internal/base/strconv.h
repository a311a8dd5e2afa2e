// Conversions between values and their text forms, with the exact rules the
// command line and the messages rely on: `%q` quoting, integers with base
// prefixes and digit-separating underscores, decimal numbers and boolean words. Pure
// functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trawld::base {

// Sentinels of ParseInt and ParseBool.
inline const ErrorKind kErrSyntax{"invalid syntax"};
inline const ErrorKind kErrRange{"value out of range"};

// `s` in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t
// \v, \xNN for other control bytes and for bytes of invalid UTF-8, \uNNNN or
// \UNNNNNNNN for code points that are not printable. Printable code points
// (letters, marks, numbers, punctuation, symbols and the ASCII space) stay as
// they are.
std::string Quote(std::string_view s);

// Whether a code point is printable in the sense of Quote.
bool IsPrint(char32_t r);

// A signed 64-bit integer: optional sign, then decimal, octal with a leading
// 0, or with a 0x, 0o or 0b prefix (either case); underscores may separate
// digits. Fails with kErrSyntax or kErrRange.
Result<int64_t> ParseInt(std::string_view s);

// A decimal number: optional sign, digits with an optional fraction (at least
// one digit in all), then an optional exponent; no blanks, hexadecimal,
// infinities or NaN. Read the same way in every locale. A magnitude beyond
// the double range becomes infinity and one below it zero, both with the
// number's sign. Fails with kErrSyntax otherwise.
Result<double> ParseDecimal(std::string_view s);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False. Fails with
// kErrSyntax otherwise.
Result<bool> ParseBool(std::string_view s);

}  // namespace trawld::base
