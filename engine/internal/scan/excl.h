// Exclusion rules for the scanner: which entries a scan leaves out, built
// from the user's patterns plus, unless caches are included, the well-known
// package-manager and toolchain cache directories.
//
// A pattern with '/' or '\' is matched against the whole path (and one
// ending in "/**" also skips directories whose name matches what comes
// before it); a pattern with '[' is a case-sensitive glob on the base name;
// one with '*' or '?' a case-insensitive glob on the base name; anything else
// a byte-exact base name.
//
// An Excluder is immutable once built and may be shared across threads
// without locks. Callers hold it through a pointer; a null pointer (a missing
// excluder) skips nothing, and the free functions below accept one.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trawld::scan {

class Excluder;

// Compiles `patterns` (white space trimmed, empty ones ignored). Caches are
// skipped unless `includeCaches`. Never fails and never returns null.
std::shared_ptr<const Excluder> NewExcluder(const std::vector<std::string>& patterns,
                                            bool includeCaches);

class Excluder {
 public:
  // Skips nothing; what NewExcluder builds from no patterns with caches included.
  Excluder() = default;

  // Whether the entry at `path` with base name `name` is excluded.
  bool Skip(std::string_view path, std::string_view name, bool isDir) const;
  // Skip with the base name taken from `path`: the text after the last '/'
  // or '\', or the whole path when it has neither.
  bool SkipPath(std::string_view path, bool isDir) const;
  // Whether any element of `path` is excluded by a name rule, or the path
  // lies in a cache while caches are skipped. For changes the watcher
  // reports, which may lie deep inside an excluded directory.
  bool SkipAnySegment(std::string_view path) const;
  // Whether `name` matches a literal, a name glob or a raw name pattern.
  bool MatchName(std::string_view name) const;
  // Whether this excluder skips nothing at all.
  bool Empty() const { return empty_; }

  // What the cache rule knows of one directory, so that a walk judges the
  // directory's entries without going over its whole path for each. The
  // views point into the directory path given to ScopeOf.
  struct DirScope {
    bool inCache = false;
    std::string_view prev, before;  // the directory's last two path elements
  };
  DirScope ScopeOf(std::string_view dir) const;
  // Skip for an entry named `name` of the directory `scope` was made for,
  // whose full path is `path`; the same answer as Skip.
  bool SkipIn(const DirScope& scope, std::string_view path, std::string_view name, bool isDir) const;

 private:
  friend std::shared_ptr<const Excluder> NewExcluder(const std::vector<std::string>&, bool);

  bool skipByPatterns(std::string_view path, std::string_view name, bool isDir) const;

  struct simpleGlob {
    std::string pattern;
  };
  struct pathGlob {
    std::string raw;
    std::string recursiveBase;  // set for "X/**": directory names matching X are skipped
  };

  std::optional<std::set<std::string, std::less<>>> literals_;
  std::vector<simpleGlob> nameGlobs_;
  std::vector<std::string> nameRaw_;
  std::vector<pathGlob> pathGlobs_;
  bool cacheSkip_ = false;
  bool empty_ = true;
};

// Whether `path` lies in a package-manager or toolchain cache directory
// (ASCII case ignored, '/' and '\' both separate).
bool IsCachePath(std::string_view path);

// The Excluder methods for a pointer that may be null; null skips nothing.
bool Skip(const Excluder* e, std::string_view path, std::string_view name, bool isDir);
bool SkipPath(const Excluder* e, std::string_view path, bool isDir);
bool SkipAnySegment(const Excluder* e, std::string_view path);

}  // namespace trawld::scan
