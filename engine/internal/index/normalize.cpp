#include "index/normalize.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "index/unicode.h"

namespace trawld::index {

namespace {

void asciiLowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// NFKC of text with a non-ASCII byte. utf8proc refuses invalid UTF-8; such
// text is kept as it is, so a name with a stray byte still gets lower-cased
// and stays findable by its exact bytes.
std::string nfkc(std::string_view s) {
  utf8proc_uint8_t* dst = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &dst,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return out;
}

// Whether NFKC leaves a code point alone in any company: it is its own
// NFKC form, has combining class 0 and is never the second of a canonical
// composition. Text of ASCII and such code points is already normalized,
// which spares the library call for the names of most accented Latin,
// Cyrillic and Han names. The test checks the ranges against utf8proc.
bool nfkcStable(char32_t r) {
  if (r >= 0xC0 && r <= 0xFF) return true;  // Latin-1 letters, and the signs x and /
  if (r >= 0x100 && r <= 0x17F) {           // Latin Extended-A, but for compatibility forms
    return r != 0x132 && r != 0x133 && r != 0x13F && r != 0x140 && r != 0x149 && r != 0x17F;
  }
  if (r >= 0x400 && r <= 0x45F) return true;    // Cyrillic
  if (r >= 0x4E00 && r <= 0x9FFF) return true;  // CJK unified ideographs
  return false;
}

// Whether `s` is valid UTF-8 of ASCII and nfkcStable code points only.
bool alreadyNFKC(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kRuneError || !nfkcStable(d.rune)) return false;
    i += d.width;
  }
  return true;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune == base::kRuneError && d.width == 1) {
      out.push_back(c);
    } else {
      base::AppendRune(out, lowerRune(d.rune));
    }
    i += d.width;
  }
  return out;
}

const char* findNonASCII(const char* p, const char* end) {
  // Thirty-two bytes at a time: every name of an index passes through here
  // when its folded keys are built.
  for (; end - p >= 32; p += 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
  }
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if ((w & 0x8080808080808080ull) != 0) break;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return p;
  }
  return end;
}

bool hasNonASCII(std::string_view s) { return findNonASCII(s.data(), s.data() + s.size()) != s.data() + s.size(); }

std::string normalizeText(std::string_view s, bool lower) {
  if (!hasNonASCII(s)) {
    std::string out(s);
    if (lower) asciiLowerInPlace(out);
    return out;
  }
  std::string out = alreadyNFKC(s) ? std::string(s) : nfkc(s);
  if (!lower) return out;
  if (!hasNonASCII(out)) {
    asciiLowerInPlace(out);
    return out;
  }
  return lowerText(out);
}

bool foldedName(std::string_view name, std::string* folded) {
  folded->clear();
  if (!hasNonASCII(name)) return false;
  std::string out = normalizeText(name, true);
  if (out == name) return false;
  *folded = std::move(out);
  return true;
}

bool foldedName(std::string_view name, std::string* folded, bool* han) {
  // Names of ASCII and nfkcStable code points are their own NFKC form, so
  // their fold is their lower-case form, built here while looking for Han.
  // Any other name takes the general path.
  std::string& out = *folded;
  out.clear();
  *han = false;
  out.reserve(name.size());
  bool nonASCII = false, changed = false;
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      const bool upper = c >= 'A' && c <= 'Z';
      changed |= upper;
      out.push_back(upper ? static_cast<char>(c + ('a' - 'A')) : c);
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(name, i);
    if (d.rune == base::kRuneError || !nfkcStable(d.rune)) {
      *han = containsHan(name);
      return foldedName(name, folded);
    }
    nonASCII = true;
    *han |= isHan(d.rune);
    const char32_t lower = lowerRune(d.rune);
    changed |= lower != d.rune;
    base::AppendRune(out, lower);
    i += d.width;
  }
  if (!nonASCII || !changed) out.clear();
  return nonASCII && changed;
}

bool containsHan(std::string_view s) {
  if (!hasNonASCII(s)) return false;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (isHan(d.rune)) return true;
    i += d.width;
  }
  return false;
}

std::vector<termPart> splitHanRuns(std::string_view s) {
  std::vector<termPart> parts;
  parts.reserve(4);
  if (s.empty()) {
    parts.push_back(termPart{});
    return parts;
  }
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    // An invalid byte decodes to U+FFFD, which is not Han.
    const bool han = isHan(d.rune);
    if (parts.empty() || parts.back().han != han) parts.push_back(termPart{std::string(), han});
    parts.back().text.append(s.substr(i, d.width));
    i += d.width;
  }
  return parts;
}

}  // namespace trawld::index
