// UTF-8 ⇄ UTF-16 for the names Windows speaks in. Plain text work, so it is
// built and tested on every platform; the Windows files use it with wchar_t.
//
// Text that is not valid becomes U+FFFD: each byte of UTF-8 that starts no
// valid sequence (overlong forms, surrogate code points and values above
// U+10FFFF included), and each unpaired surrogate of UTF-16. Names read from
// the system therefore always come back as valid UTF-8. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trawld::platform {

namespace utf16_detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i; U+FFFD for an invalid
// sequence, of which one byte is consumed.
inline char32_t decodeUTF8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (s.size() - i < len) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

inline void encodeUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace utf16_detail

// Appends the UTF-16 form of `s` to `out`; C is a 16-bit character type
// (char16_t, or wchar_t on Windows).
template <typename C>
void AppendUTF16(std::basic_string<C>& out, std::string_view s) {
  static_assert(sizeof(C) == 2, "UTF-16 needs a 16-bit character type");
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    // ASCII runs are the common case in file names.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(static_cast<C>(s[i++]));
      continue;
    }
    const char32_t cp = utf16_detail::decodeUTF8(s, i);
    if (cp < 0x10000) {
      out.push_back(static_cast<C>(cp));
    } else {
      out.push_back(static_cast<C>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<C>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
}

// Appends the UTF-8 form of the `n` UTF-16 units at `p` to `out`.
template <typename C>
void AppendUTF8(std::string& out, const C* p, size_t n) {
  static_assert(sizeof(C) == 2, "UTF-16 needs a 16-bit character type");
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) {
    const auto u = static_cast<char16_t>(p[i]);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const auto lo = static_cast<char16_t>(p[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = utf16_detail::kReplacement;
    utf16_detail::encodeUTF8(out, cp);
  }
}

inline std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  AppendUTF16(out, s);
  return out;
}

inline std::string FromUTF16(std::u16string_view s) {
  std::string out;
  AppendUTF8(out, s.data(), s.size());
  return out;
}

}  // namespace trawld::platform
