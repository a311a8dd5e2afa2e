// Small text helpers shared by the commands and messages: StrCat for
// building messages, HumanSize for byte counts and Shorten for long lines.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace trawld::base {

namespace text_internal {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char> &&
                                                  !std::is_same_v<T, bool>>>
void append(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace text_internal

// Concatenates strings, characters and integers (in decimal).
template <typename... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (text_internal::append(out, args), ...);
  return out;
}

// The items joined with `sep` between them.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// A byte count for people: "%d B" below 1024 (negative counts included),
// else one decimal and a binary unit letter: 1536 is "1.5 KB", 1048576 is
// "1.0 MB", 1048575 is "1024.0 KB".
std::string HumanSize(int64_t n);

// Texts longer than 80 code points become their first 79 code points and
// "…" (invalid UTF-8 in the kept part becomes U+FFFD); shorter ones are
// returned unchanged.
std::string Shorten(std::string_view s);

}  // namespace trawld::base
