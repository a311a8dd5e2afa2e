// Steps the Windows files of the platform module share when they hand names
// to Win32 and turn its answers into ours: UTF-8 ⇄ UTF-16, long paths, the
// mode word, times, and opening regular files. For the Windows files of
// this and the other modules (and Windows-only tests). Thread-safe.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fileinfo.h"

namespace trawld::platform {

// Every open lets others read, write, delete and rename the file meanwhile,
// so that no reader of ours ever holds up an atomic replacement.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// GetFileInformationByHandleEx's class for renames with flags (Windows 10
// 1709), which the headers declare only for newer targets than ours.
inline const FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The UTF-16 form of a name or of any text.
std::wstring toWide(std::string_view s);
// The UTF-8 form of `n` UTF-16 units; unpaired surrogates become U+FFFD.
std::string fromWide(const wchar_t* p, size_t n);
std::string fromWide(const wchar_t* p);  // up to the terminating NUL

// The UTF-16 path for a Win32 call. A long absolute path (past the classic
// 260-character limit, or near it) is cleaned and given the \\?\ prefix
// (\\?\UNC\ for a share) so that deep trees stay reachable.
std::wstring widePath(std::string_view path);

// Refuses a path that would be cut at a NUL byte, naming the operation.
base::Error checkPathFor(std::string_view op, std::string_view path);

// Nanoseconds since the Unix epoch of a FILETIME (100 ns since 1601).
int64_t unixNanos(FILETIME ft);
int64_t unixNanos(LARGE_INTEGER t);

// Whether a reparse point of this tag is a link we report and never
// descend: symbolic links and junctions (mount points). Other reparse
// points (cloud files, deduplicated files) are ordinary files and
// directories.
bool isLinkTag(DWORD tag);

// The information of an entry from its attributes: read-only → 0444, else
// 0666; directories add 0111 and the directory bit with size 0; a link (see
// isLinkTag; `tag` matters only with FILE_ATTRIBUTE_REPARSE_POINT) carries
// the link bit instead of the directory bit.
FileStat fileStatOf(DWORD attrs, DWORD tag, int64_t size, int64_t mtime);

// Opens `path` (following links) with `access` and `disposition`, sharing
// it with everyone, and refuses anything but a regular file on disk
// (directories, devices such as NUL or CON, pipes) with kErrNotRegular; on
// failure nothing stays open.
base::Result<HANDLE> openRegularHandle(const std::string& path, DWORD access, DWORD disposition);

}  // namespace trawld::platform
