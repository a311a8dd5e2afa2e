// Shell-style matching of path names, as used by exclusion patterns.
//
// '*' matches any run of characters other than the separator, '?' one
// character other than the separator, and '[...]' one character (not the
// separator) from a set of characters and ranges such as a-z, negated by a
// leading '^'. The separator is '\' for Windows and '/' for Posix; on Posix
// '\' escapes the next character (also inside a class), on Windows it is an
// ordinary character. Everything else matches itself, byte-exact. '?' and
// classes work on UTF-8 code points. Pure functions, thread-safe.
#pragma once

#include <string_view>

#include "platform/path.h"

namespace trawld::platform {

// Whether the whole of `name` matches `pattern`. A malformed pattern (an
// unclosed or empty class, a bad range, a trailing escape) matches nothing.
bool PathGlobMatch(PathStyle style, std::string_view pattern, std::string_view name);

}  // namespace trawld::platform
