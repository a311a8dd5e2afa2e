/*
 * Decides whether paths and names are in canonical form, takes them apart and compares them, and
 * converts between file modes and index flags. A path is first tested by a single scan, and only
 * one that fails it goes to the platform library for cleaning. The functions that return views
 * copy nothing where they can, so their results depend on the caller's path or buffer staying
 * alive.
 */
#include "index/platform.h"

#include <algorithm>

#include "index/normalize.h"
#include "index/unicode.h"

namespace trawld::index {

std::string cleanPath(PathStyle style, std::string_view path) {
  if (isCleanFast(style, path)) return std::string(path);
  return platform::CleanPath(style, path);
}

bool isCleanFast(PathStyle style, std::string_view p) {
  const char sep = joinSep(style);
  size_t start;  // where the first element begins
  if (style == PathStyle::Posix) {
    if (p.empty() || p[0] != '/') return false;
    if (p.size() == 1) return true;
    start = 1;
  } else {
    // A drive root "X:\" and below; UNC and device paths take the slow way.
    if (p.size() < 3 || p[1] != ':' || p[2] != '\\' || p[0] == '\\' || p[0] == '/') return false;
    if (p.size() == 3) return true;
    start = 3;
  }
  if (p.back() == sep) return false;
  size_t elem = start;
  // Runs one step past the last byte so that the final element is checked too: in "/a/.." the step
  // i = 5 finds ".." starting at 3.
  for (size_t i = start; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != sep) {
      if (p[i] == '/') return false;  // a Windows path with forward slashes
      continue;
    }
    const size_t len = i - elem;
    if (len == 0) return false;                                                // "//"
    if (p[elem] == '.' && (len == 1 || (len == 2 && p[elem + 1] == '.'))) return false;  // "." or ".."
    elem = i + 1;
  }
  return true;
}

bool isCleanElement(PathStyle style, std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find(joinSep(style)) != std::string_view::npos) return false;
  // joinSep gives only the backslash on Windows, so '/' needs its own test there; on Posix a
  // backslash is an ordinary name byte.
  return style == PathStyle::Posix || name.find('/') == std::string_view::npos;
}

std::string_view cleanDir(PathStyle style, std::string_view p, std::string* buf) {
  // How long the volume's root is (/ or X:\) when the path starts with one.
  size_t root = 0;
  if (style == PathStyle::Posix) {
    if (!p.empty() && p[0] == '/') root = 1;
  } else if (p.size() >= 3 && p[1] == ':' && p[2] == '\\' && p[0] != '\\' && p[0] != '/') {
    root = 3;
  }
  if (root == 0) {
    *buf = platform::Dir(style, p);
    return *buf;
  }
  // The root guarantees that a separator is found. Taking the larger value keeps the root's own
  // separator: "/a/b" is cut at 2 to "/a", while "/a" is cut at 0 but still gives "/".
  const size_t cut = p.rfind(joinSep(style));
  return p.substr(0, std::max(cut, root));
}

std::string extOf(std::string_view name) {
  constexpr size_t kMaxExt = 16;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string();
  const std::string_view ext = name.substr(dot + 1);
  // The limit counts bytes before lower-casing, which can change the length of non-ASCII letters.
  if (ext.size() > kMaxExt) return std::string();
  return lowerText(ext);
}

Flags flagsFor(uint32_t mode) {
  Flags f = 0;
  if ((mode & kModeDir) != 0) f |= FlagDir;
  if ((mode & kModeSymlink) != 0) f |= FlagSymlink;
  // Directories never get the read-only flag, and for the rest a single write bit keeps it off.
  if ((mode & kModeDir) == 0 && (mode & kModeWriteBits) == 0) f |= FlagReadOnly;
  return f;
}

uint32_t modeFromFlags(Flags flags) {
  uint32_t mode;
  // Symlink wins when both kinds are set, so the directory flag is lost in the mode. Permissions
  // are fixed per kind, not restored from the original mode.
  if ((flags & FlagSymlink) != 0) {
    mode = kModeSymlink | 0777;
  } else if ((flags & FlagDir) != 0) {
    mode = kModeDir | 0755;
  } else {
    mode = 0644;
  }
  if ((flags & FlagReadOnly) != 0) mode &= ~kModeWriteBits;
  return mode;
}

// A plain byte prefix, blind to element borders: "/ab" has the prefix "/a". Callers that mean
// "below" must pass a prefix ending in a separator.
bool pathsHavePrefix(PathStyle style, std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  if (style == PathStyle::Posix) return path.compare(0, prefix.size(), prefix) == 0;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (foldByte(path[i]) != foldByte(prefix[i])) return false;
  }
  return true;
}

bool pathUnderOrEqual(PathStyle style, std::string_view path, std::string_view root, std::string_view rootPrefix) {
  if (pathsEqual(style, path, root)) return true;
  if (pathsHavePrefix(style, path, rootPrefix)) return true;
  return root.size() > 1 && pathEndsWithSep(style, root) && pathsHavePrefix(style, path, root);
}

size_t lastPathSep(PathStyle style, std::string_view p) {
  // Counting one past the position lets the unsigned index stop at 0 without wrapping.
  for (size_t i = p.size(); i > 0; --i) {
    if (isPathSepByte(style, p[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

std::string_view baseNameView(PathStyle style, std::string_view p) {
  if (p.empty()) return ".";
  std::string_view rest = p;
  while (!rest.empty() && platform::IsSeparator(style, rest.back())) rest.remove_suffix(1);
  rest.remove_prefix(platform::VolumeNameLen(style, rest));
  size_t i = rest.size();
  while (i > 0 && !platform::IsSeparator(style, rest[i - 1])) --i;
  rest.remove_prefix(i);
  if (!rest.empty()) return rest;
  // Only separators (and a volume name) are left: the answer is one
  // separator, taken from the path when it has one.
  for (size_t k = p.size(); k > 0; --k) {
    if (p[k - 1] == platform::Separator(style)) return p.substr(k - 1, 1);
  }
  return style == PathStyle::Windows ? std::string_view("\\") : std::string_view("/");
}

}  // namespace trawld::index
