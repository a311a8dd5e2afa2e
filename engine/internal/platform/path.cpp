#include "platform/path.h"

#include <cerrno>
#include <string>

#include "base/strconv.h"
#include "platform/system.h"

namespace trawld::platform {

namespace {

char toUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `s` starts with `prefix`, ignoring ASCII case and treating any two
// separators as equal; the prefix must end at a separator or at the end of `s`.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSeparator(PathStyle::Windows, prefix[i])) {
      if (!IsSeparator(PathStyle::Windows, s[i])) return false;
    } else if (toUpper(prefix[i]) != toUpper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsSeparator(PathStyle::Windows, s[prefix.size()]);
}

// Length of a UNC volume whose host starts at `prefixLen`: up to (not
// including) the separator that ends the share name.
size_t uncLen(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); ++i) {
    if (IsSeparator(PathStyle::Windows, path[i]) && ++count == 2) return i;
  }
  return path.size();
}

size_t windowsVolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // drive; the letter is not checked
  if (path.empty() || !IsSeparator(PathStyle::Windows, path[0])) return 0;
  if (hasPrefixFold(path, R"(\\.\UNC)")) return uncLen(path, std::string_view(R"(\\.\UNC\)").size());
  if (hasPrefixFold(path, R"(\\.)") || hasPrefixFold(path, R"(\\?)") ||
      hasPrefixFold(path, R"(\??)")) {
    // Device path: the element after the prefix belongs to the volume.
    if (path.size() == 3) return 3;
    for (size_t i = 4; i < path.size(); ++i) {
      if (IsSeparator(PathStyle::Windows, path[i])) return i;
    }
    return path.size();
  }
  if (path.size() >= 2 && IsSeparator(PathStyle::Windows, path[1])) return uncLen(path, 2);
  return 0;
}

// '/' → '\' on Windows; unchanged on Posix.
std::string fromSlash(PathStyle style, std::string_view path) {
  std::string out(path);
  if (style == PathStyle::Windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

// The output of Clean, which stays a prefix of the input until the first byte
// that differs; whether it diverged decides the Windows fix-ups below.
class LazyBuf {
 public:
  explicit LazyBuf(std::string_view path) : path_(path) {}

  char At(size_t i) const { return modified_ ? buf_[i] : path_[i]; }
  size_t size() const { return w_; }
  void Truncate(size_t n) { w_ = n; }
  bool modified() const { return modified_; }

  void Append(char c) {
    if (!modified_) {
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      modified_ = true;
    }
    buf_.resize(w_);
    buf_.push_back(c);
    ++w_;
  }

  void Prepend(std::string_view prefix) {
    buf_.resize(w_);
    buf_.insert(0, prefix);
    w_ += prefix.size();
  }

  std::string_view View() const {
    return modified_ ? std::string_view(buf_).substr(0, w_) : path_.substr(0, w_);
  }

 private:
  std::string_view path_;
  std::string buf_;
  size_t w_ = 0;
  bool modified_ = false;
};

// Keeps Clean from turning a relative Windows path into a drive-relative or
// device path: "a/../c:" must not become "c:", nor "\a\..\??\x" "\??\x".
void windowsPostClean(LazyBuf& out, size_t volLen) {
  if (volLen != 0 || !out.modified()) return;
  std::string_view s = out.View();
  for (char c : s) {
    if (IsSeparator(PathStyle::Windows, c)) break;
    if (c == ':') {
      out.Prepend(".\\");
      return;
    }
  }
  if (s.size() >= 3 && IsSeparator(PathStyle::Windows, s[0]) && s[1] == '?' && s[2] == '?') {
    out.Prepend("\\.");
  }
}

}  // namespace

PathStyle NativePathStyle() {
#ifdef _WIN32
  return PathStyle::Windows;
#else
  return PathStyle::Posix;
#endif
}

char Separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool IsSeparator(PathStyle style, char c) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

size_t VolumeNameLen(PathStyle style, std::string_view path) {
  return style == PathStyle::Windows ? windowsVolumeNameLen(path) : 0;
}

std::string_view VolumeName(PathStyle style, std::string_view path) {
  return path.substr(0, VolumeNameLen(style, path));
}

std::string Clean(PathStyle style, std::string_view original) {
  const size_t volLen = VolumeNameLen(style, original);
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && IsSeparator(style, original[0]) && IsSeparator(style, original[1])) {
      return fromSlash(style, original);  // a bare UNC volume
    }
    return std::string(original) + ".";
  }

  const char sep = Separator(style);
  const bool rooted = IsSeparator(style, path[0]);
  const size_t n = path.size();
  LazyBuf out(path);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." must stop: after the root or a leading "../.."
  if (rooted) {
    out.Append(sep);
    r = dotdot = 1;
  }

  while (r < n) {
    if (IsSeparator(style, path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(style, path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || IsSeparator(style, path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(style, out.At(w))) --w;
        out.Truncate(w);
      } else if (!rooted) {
        if (out.size() > 0) out.Append(sep);
        out.Append('.');
        out.Append('.');
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && out.size() != 0)) out.Append(sep);
      for (; r < n && !IsSeparator(style, path[r]); ++r) out.Append(path[r]);
    }
  }

  if (out.size() == 0) out.Append('.');
  if (style == PathStyle::Windows) windowsPostClean(out, volLen);

  std::string result(original.substr(0, volLen));
  result.append(out.View());
  return fromSlash(style, result);
}

std::string CleanPath(PathStyle style, std::string_view path) {
  if (path.empty()) return std::string();
  if (style == PathStyle::Windows && path.size() == 2 && path[1] == ':') {
    return std::string(path) + "\\";
  }
  return Clean(style, path);
}

std::string Base(PathStyle style, std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(style, path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLen(style, path));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(style, path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

std::string Dir(PathStyle style, std::string_view path) {
  const size_t volLen = VolumeNameLen(style, path);
  size_t i = path.size();
  while (i > volLen && !IsSeparator(style, path[i - 1])) --i;
  std::string dir = Clean(style, path.substr(volLen, i - volLen));
  std::string vol = fromSlash(style, path.substr(0, volLen));
  if (dir == "." && volLen > 2) return vol;  // a bare UNC volume
  return vol + dir;
}

std::string Join(PathStyle style, std::string_view a, std::string_view b) {
  std::string out;
  if (style == PathStyle::Posix) {
    if (!a.empty()) {
      out.append(a).append("/").append(b);
    } else if (!b.empty()) {
      out.append(b);
    } else {
      return out;
    }
    return Clean(style, out);
  }

  char last = 0;
  for (std::string_view e : {a, b}) {
    if (out.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsSeparator(style, last)) {
      // Never let leading separators of a later element form a UNC prefix.
      while (!e.empty() && IsSeparator(style, e.front())) e.remove_prefix(1);
      // "\" + "??" would form a device path "\??"; make it "\.\??".
      if (out.size() == 1 && e.substr(0, 2) == "??" &&
          (e.size() == 2 || IsSeparator(style, e[2]))) {
        out.append(".\\");
      }
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current directory: "C:f".
    } else {
      out.push_back('\\');
      last = '\\';
    }
    if (!e.empty()) {
      out.append(e);
      last = e.back();
    }
  }
  if (out.empty()) return out;
  return Clean(style, out);
}

bool IsAbs(PathStyle style, std::string_view path) {
  if (style == PathStyle::Posix) return !path.empty() && path[0] == '/';
  const size_t volLen = VolumeNameLen(style, path);
  if (volLen == 0) return false;
  if (IsSeparator(style, path[0]) && IsSeparator(style, path[1])) return true;
  path.remove_prefix(volLen);
  return !path.empty() && IsSeparator(style, path[0]);
}

base::Result<std::string> Abs(PathStyle style, std::string_view path) {
  if (IsAbs(style, path)) return Clean(style, path);
  if (style != NativePathStyle()) {
    return base::Error::New("cannot make " + base::Quote(path) + " absolute on this system");
  }
  RETURN_IF_ERROR(CheckPath(path));
  ASSIGN_OR_RETURN(std::string full, FullPath(path));
  return Clean(style, full);
}

base::Error CheckPath(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return base::Error();
  return base::Error::System("path " + base::Quote(path) + " contains a NUL byte", EINVAL);
}

}  // namespace trawld::platform
