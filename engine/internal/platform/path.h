// Lexical path rules for the two path styles an index can use.
//
// `Windows` follows the Windows rules (backslash separators, '/' accepted as
// a separator on input, volume names such as C: and \\host\share, letter case
// ignored in comparisons); `Posix` follows the POSIX rules ('/' the only
// separator, no volume names, byte-exact comparisons). Every function here is
// pure text manipulation: nothing touches the file system except Abs, which
// may read the current directory. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trawld::platform {

enum class PathStyle {
  Posix,
  Windows,
};

// The style of the platform we were built for: Windows on Windows, Posix
// everywhere else.
PathStyle NativePathStyle();

// The preferred separator of the style: '\' or '/'.
char Separator(PathStyle style);

// Whether `c` separates path elements in `style` ('/' and '\' on Windows,
// only '/' on Posix).
bool IsSeparator(PathStyle style, char c);

// Length of the leading volume name: a drive such as "C:" (2), a UNC
// "\\host\share" or a device path "\\.\X" / "\\?\X"; always 0 for Posix.
size_t VolumeNameLen(PathStyle style, std::string_view path);
// The leading volume name itself (a view into `path`).
std::string_view VolumeName(PathStyle style, std::string_view path);

// The shortest lexically equivalent path: separators normalised ('/' becomes
// '\' on Windows) and collapsed, "." elements removed, ".." removing the
// element before it (dropped directly after the root, kept at the start of a
// relative path), trailing separator removed except for a root. An empty
// result becomes ".", and the empty path yields "." (unlike CleanPath).
std::string Clean(PathStyle style, std::string_view path);

// The canonical form of a path given to the index: the empty path stays
// empty; on Windows a bare drive "X:" becomes its root "X:\"; anything else
// is Clean.
std::string CleanPath(PathStyle style, std::string_view path);

// The last element: trailing separators ignored, volume name removed. A path
// of only separators yields the separator ("\" for "C:\", "/" for "/"); the
// empty path yields ".".
std::string Base(PathStyle style, std::string_view path);

// Everything but the last element, cleaned. Dir of "a" is "."; Dir of "/a"
// is "/"; on Windows Dir of "C:\a" is "C:\" and of a bare UNC volume the
// volume itself.
std::string Dir(PathStyle style, std::string_view path);

// Joins non-empty elements with the separator and cleans the result; the
// empty string when every element is empty. On Windows an element after a
// bare drive "C:" is not separated from it ("C:" + "f" is "C:f"), and
// leading separators of later elements never create a UNC prefix.
std::string Join(PathStyle style, std::string_view a, std::string_view b);

// Whether the path is absolute: starts with '/' on Posix; on Windows has a
// volume name followed by a separator, or is a UNC/device path.
bool IsAbs(PathStyle style, std::string_view path);

// The absolute, cleaned form of `path`. Relative paths are joined to the
// current directory when `style` is the native style; a relative Windows
// path on a non-Windows host cannot be resolved and is an error.
base::Result<std::string> Abs(PathStyle style, std::string_view path);

// Whether `path` can name a file at all. The system calls end a path at its
// first NUL byte, so a path holding one would silently name another file
// (a root "/a\0b" would be walked as "/a", and every subdirectory would
// list "/a" again). Error: "path %q contains a NUL byte".
base::Error CheckPath(std::string_view path);

}  // namespace trawld::platform
