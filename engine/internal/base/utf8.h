// UTF-8 decoding with the strict rules every text form of the program uses:
// surrogates, overlong forms and values above U+10FFFF are invalid, and an
// invalid sequence counts as one byte. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trawld::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t width;   // bytes consumed: 1 to 4; 1 for an invalid sequence
};

// Decodes the code point that starts at s[i] (i < s.size()).
DecodedRune DecodeRune(std::string_view s, size_t i);

// Whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// The number of code points in `s`, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Appends the UTF-8 encoding of `r` (U+FFFD for an invalid code point).
void AppendRune(std::string& out, char32_t r);

}  // namespace trawld::base
