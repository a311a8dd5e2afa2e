/*
 * Decides which files and directories a scan leaves out, by given patterns and by a built-in rule
 * that recognises tool caches from path segments. NewExcluder sorts the patterns by shape into
 * exact names, simple globs, bracket globs and path globs, and hands the result out as const, so
 * matching only reads it. Skip tries the patterns first and then walks the whole path for the
 * cache rule. ScopeOf does that walk once for a directory, after which SkipIn mostly needs just
 * the child's name. The free functions at the end take a null Excluder as excluding nothing.
 */
#include "scan/excl.h"

#include "platform/glob.h"
#include "platform/path.h"

namespace trawld::scan {

namespace {

constexpr size_t kNone = std::string_view::npos;

// Folds ASCII letters only; the bytes of other UTF-8 characters stay as they are, so an accented
// capital and its small form remain different.
char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Both separators count on each platform, even where a backslash may be part of a name.
bool isSlash(char c) { return c == '/' || c == '\\'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Whole-subject glob on bytes: '*' any run (separators included), '?' one
// byte. Backtracks to the last star only, so it runs in linear space.
bool matchSimpleGlob(std::string_view subject, std::string_view pattern, bool caseSensitive) {
  size_t si = 0, pi = 0;
  size_t star = kNone;  // pattern position of the last '*'
  size_t mark = 0;      // subject position where that star's run ends so far
  while (si < subject.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < pattern.size() &&
               (pattern[pi] == '?' || pattern[pi] == subject[si] ||
                (!caseSensitive && foldAscii(pattern[pi]) == foldAscii(subject[si])))) {
      ++pi;
      ++si;
    } else if (star == kNone) {
      return false;
    } else {
      // Lets the last star swallow one more byte and tries again behind it. For "*ab" on "abab"
      // the first "ab" ends the pattern too early; mark moves to 1, where "b" fails, then to 2,
      // where the rest matches.
      pi = star + 1;
      si = ++mark;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  // Reached with the subject used up, so an empty subject matches an empty pattern or one made of
  // stars alone.
  return pi == pattern.size();
}

bool cacheSegment(std::string_view seg) {
  static constexpr std::string_view kNames[] = {
      ".rustup", ".gradle", ".asdf",   "site-packages", ".m2",    ".gem",  "dist-packages",
      ".nuget",  ".pub-cache", ".npm", ".conda",        ".ccache", ".pnpm", ".pyenv",
      "toolchain", ".yarn", ".bun",    ".nvm",
  };
  // The one entry compared as a prefix, so ".cargo-old" counts as well; the names in the table
  // must equal the whole segment.
  if (hasPrefixFold(seg, ".cargo")) return true;
  for (std::string_view n : kNames) {
    if (equalFold(seg, n)) return true;
  }
  return false;
}

// Whether the last three segments (cur, prev, before) close a cache sequence
// such as go/pkg/mod or .local/lib.
bool cacheSequence(std::string_view cur, std::string_view prev, std::string_view before) {
  // Near the start of a path prev and before are still empty and equal no name, so "pkg/mod"
  // without "go" in front is no cache.
  if (equalFold(cur, "mod")) return equalFold(prev, "pkg") && equalFold(before, "go");
  if (equalFold(cur, "lib") || equalFold(cur, "go")) return equalFold(prev, ".local");
  if (equalFold(cur, "pnpm")) return equalFold(prev, "share") && equalFold(before, ".local");
  return false;
}

// Calls fn(segment) for each non-empty run between '/' or '\' in order,
// stopping at the first call that returns true; tells whether one did.
template <typename Fn>
bool anySegment(std::string_view path, Fn fn) {
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSlash(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !isSlash(path[j])) ++j;
    if (j > i && fn(path.substr(i, j - i))) return true;
    i = j;
  }
  return false;
}

}  // namespace

std::shared_ptr<const Excluder> NewExcluder(const std::vector<std::string>& patterns,
                                            bool includeCaches) {
  auto e = std::make_shared<Excluder>();
  e->cacheSkip_ = !includeCaches;
  for (const std::string& p : patterns) {
    const std::string_view t = trimSpace(p);
    if (t.empty()) continue;
    // The order of the tests decides: a separator makes a path glob even with brackets in it, and
    // a bracket comes before the star, so "[ab]*" goes to nameRaw_.
    if (t.find_first_of("/\\") != kNone) {
      Excluder::pathGlob g{std::string(t), {}};
      constexpr std::string_view kRecursive = "/**";
      if (t.size() >= kRecursive.size() && t.substr(t.size() - kRecursive.size()) == kRecursive) {
        std::string_view base = t.substr(0, t.size() - kRecursive.size());
        if (!base.empty() && base.back() == '/') base.remove_suffix(1);
        g.recursiveBase = std::string(base);
      }
      e->pathGlobs_.push_back(std::move(g));
    } else if (t.find('[') != kNone) {
      e->nameRaw_.emplace_back(t);
    } else if (t.find_first_of("*?") == kNone) {
      // Created with the first exact name, so an unset literals_ means that there are none.
      if (!e->literals_) e->literals_.emplace();
      e->literals_->emplace(t);
    } else {
      e->nameGlobs_.push_back({std::string(t)});
    }
  }
  // Computed once the lists are filled. With the cache rule on, an Excluder without patterns is
  // still not empty.
  e->empty_ = !e->cacheSkip_ && !e->literals_ && e->nameGlobs_.empty() && e->nameRaw_.empty() &&
              e->pathGlobs_.empty();
  return e;
}

bool Excluder::MatchName(std::string_view name) const {
  if (empty_) return false;
  if (literals_ && literals_->find(name) != literals_->end()) return true;
  for (const simpleGlob& g : nameGlobs_) {
    if (matchSimpleGlob(name, g.pattern, false)) return true;
  }
  const platform::PathStyle style = platform::NativePathStyle();
  for (const std::string& raw : nameRaw_) {
    if (platform::PathGlobMatch(style, raw, name)) return true;
  }
  return false;
}

bool Excluder::skipByPatterns(std::string_view path, std::string_view name, bool isDir) const {
  if (MatchName(name)) return true;
  const platform::PathStyle style = platform::NativePathStyle();
  for (const pathGlob& g : pathGlobs_) {
    if (platform::PathGlobMatch(style, g.raw, path)) return true;
    // The raw pattern covers what lies below the directory; this excludes the directory itself, by
    // its name and ignoring ASCII case, wherever it lies.
    if (isDir && !g.recursiveBase.empty() && matchSimpleGlob(name, g.recursiveBase, false)) {
      return true;
    }
  }
  return false;
}

bool Excluder::Skip(std::string_view path, std::string_view name, bool isDir) const {
  if (empty_) return false;
  return skipByPatterns(path, name, isDir) || (cacheSkip_ && IsCachePath(path));
}

Excluder::DirScope Excluder::ScopeOf(std::string_view dir) const {
  DirScope scope;
  if (!cacheSkip_) return scope;
  // Keeps the last two segments for the children: for "/home/u/go/pkg" prev is "pkg" and before is
  // "go", so a child "mod" completes the sequence. On a hit the walk stops, and inCache alone
  // decides.
  scope.inCache = anySegment(dir, [&](std::string_view seg) {
    if (cacheSegment(seg) || cacheSequence(seg, scope.prev, scope.before)) return true;
    scope.before = scope.prev;
    scope.prev = seg;
    return false;
  });
  return scope;
}

// The scope must come from ScopeOf for the directory that holds the entry; otherwise the cache
// rule judges the name by the wrong parents.
bool Excluder::SkipIn(const DirScope& scope, std::string_view path, std::string_view name, bool isDir) const {
  if (empty_) return false;
  if (skipByPatterns(path, name, isDir)) return true;
  if (!cacheSkip_) return false;
  if (scope.inCache) return true;
  // A name holding a backslash is several elements to the cache rule.
  if (name.find('\\') != kNone) return IsCachePath(path);
  return !name.empty() && (cacheSegment(name) || cacheSequence(name, scope.prev, scope.before));
}

bool Excluder::SkipPath(std::string_view path, bool isDir) const {
  if (empty_) return false;
  // A path that ends in a separator gives an empty name: "a/b/" leaves nothing behind the last
  // slash.
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == kNone ? path : path.substr(slash + 1);
  return Skip(path, name, isDir);
}

bool Excluder::SkipAnySegment(std::string_view path) const {
  if (empty_) return false;
  if (cacheSkip_ && IsCachePath(path)) return true;
  // Path globs play no part here, so without name patterns there is no need to walk the path.
  if (!literals_ && nameGlobs_.empty() && nameRaw_.empty()) return false;
  return anySegment(path, [this](std::string_view seg) { return MatchName(seg); });
}

bool IsCachePath(std::string_view path) {
  std::string_view prev, before;
  return anySegment(path, [&](std::string_view seg) {
    if (cacheSegment(seg) || cacheSequence(seg, prev, before)) return true;
    // Shifts the window after a miss: in ".local/share/pnpm", "pnpm" finds prev "share" and before
    // ".local".
    before = prev;
    prev = seg;
    return false;
  });
}

bool Skip(const Excluder* e, std::string_view path, std::string_view name, bool isDir) {
  return e != nullptr && e->Skip(path, name, isDir);
}

bool SkipPath(const Excluder* e, std::string_view path, bool isDir) {
  return e != nullptr && e->SkipPath(path, isDir);
}

bool SkipAnySegment(const Excluder* e, std::string_view path) {
  return e != nullptr && e->SkipAnySegment(path);
}

}  // namespace trawld::scan
