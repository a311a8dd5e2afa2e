// Path and name rules of the index, per path style: the canonical path
// form, separators, comparisons, extensions and the mode/flags conversion.
// The Windows style compares paths ignoring case; the Posix style compares
// bytes. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "index/types.h"
#include "index/unicode.h"
#include "platform/path.h"

namespace trawld::index {

using platform::PathStyle;

// The canonical form of every path given to an Index operation.
std::string cleanPath(PathStyle style, std::string_view path);
// Whether the path is certainly in canonical form already (an absolute path
// with no empty, "." or ".." element, no trailing separator and, on
// Windows, a drive and backslashes only). False means "clean it".
bool isCleanFast(PathStyle style, std::string_view path);
// Whether `name` may follow a clean path's separator and leave the path
// clean: not empty, neither "." nor "..", and without separators.
bool isCleanElement(PathStyle style, std::string_view name);
// The canonical form as a view: `path` itself when it is clean already,
// else the cleaned text stored in *buf.
inline std::string_view cleanedPath(PathStyle style, std::string_view path, std::string* buf) {
  if (isCleanFast(style, path)) return path;
  *buf = cleanPath(style, path);
  return *buf;
}

// The extension of a name for the extension table: the text after the last
// '.', lower-cased, when the dot is neither the first nor the last byte and
// the text is at most 16 bytes; otherwise empty.
std::string extOf(std::string_view name);

Flags flagsFor(uint32_t mode);
uint32_t modeFromFlags(Flags flags);

// 'A'-'Z' to 'a'-'z'; every other byte unchanged.
inline char foldByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// '/' and '\' on Windows; only '/' on Posix.
inline bool isPathSepByte(PathStyle style, char c) {
  return c == '/' || (c == '\\' && style == PathStyle::Windows);
}
inline bool pathEndsWithSep(PathStyle style, std::string_view p) {
  return !p.empty() && isPathSepByte(style, p.back());
}
// The separator written between elements: '\' or '/'.
inline char joinSep(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

// Path equality: simple case folding on Windows, bytes on Posix. Paths are
// most often spelled alike, so equal bytes answer before any folding.
inline bool pathsEqual(PathStyle style, std::string_view a, std::string_view b) {
  if (a == b) return true;
  return style == PathStyle::Windows && equalFold(a, b);
}
// Whether `path` starts with `prefix`: ASCII letters folded on Windows,
// bytes on Posix.
bool pathsHavePrefix(PathStyle style, std::string_view path, std::string_view prefix);
// Whether `path` is `root` or lies below it; `rootPrefix` is the root
// followed by a separator unless it already ends with one.
bool pathUnderOrEqual(PathStyle style, std::string_view path, std::string_view root, std::string_view rootPrefix);

// The directory part of a clean path, as platform::Dir gives it: a view
// into `p` for drive and Posix paths, else a copy in `buf`.
std::string_view cleanDir(PathStyle style, std::string_view p, std::string* buf);

// Position of the last separator, or npos.
size_t lastPathSep(PathStyle style, std::string_view p);

// The last element of a path by the base-name rule (trailing separators and
// the volume name removed), as a view into `p` (or into static storage when
// the path is only a volume name). A root such as C:\ yields "\".
std::string_view baseNameView(PathStyle style, std::string_view p);

// FNV-1a over the path's bytes with ASCII letters folded. pathHashAppend
// continues a hash with more bytes, so a path's hash can be extended.
inline constexpr uint64_t kPathHashSeed = 0xcbf29ce484222325ull;
inline uint64_t pathHashAppend(uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<uint8_t>(foldByte(c));
    h *= 0x100000001b3ull;
  }
  return h;
}
inline uint64_t pathHash(std::string_view p) { return pathHashAppend(kPathHashSeed, p); }

}  // namespace trawld::index
