// What only the Windows back ends do: the mode word from attributes,
// reparse points, UTF-16 names, long paths, replacing files others hold
// open, devices and pipes, the console control handler, process set-up.
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/lock.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/signals_windows.h"
#include "platform/system.h"
#include "platform/utf16.h"
#include "platform/win32_windows.h"
// After windows.h: FSCTL_SET_REPARSE_POINT.
#include <winioctl.h>
#include "special_files.h"
#include "temp_dir.h"

namespace trawld::platform {
namespace {

using namespace std::chrono_literals;

std::wstring wide(const std::string& s) { return toWide(s); }

// Replaces whatever the file held. The share mode of 0 makes the open fail while another handle
// has the file open, so a test must write a file before it opens it elsewhere.
bool writeAll(const std::string& path, const std::string& content) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  // WriteFile can succeed with a short count, so the number of bytes written is compared too.
  const bool ok = ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &put, nullptr) &&
                  put == content.size();
  ::CloseHandle(h);
  return ok;
}

// Sets the modification time of `path` (a file or a directory).
bool setMtime(const std::string& path, int64_t unixNanosValue) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory; FILE_WRITE_ATTRIBUTES is
  // the access SetFileTime needs.
  HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Nanoseconds become 100 ns steps, then move from the 1970 epoch to the 1601 one:
  // 1700000000123456700 / 100 + 116444736000000000 = 133444736001234567.
  const uint64_t ticks = static_cast<uint64_t>(unixNanosValue / 100 + 116444736000000000LL);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // The two null pointers leave the creation and access times as they are.
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  return ok;
}

// Gives each test a fresh temporary directory and remembers which entries were made read-only, so
// that TearDown can make them writable again before the directory goes.
class WindowsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  void TearDown() override {
    // Read-only entries would outlive the temporary directory.
    for (const std::string& p : readOnly_) ::SetFileAttributesW(wide(p).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  std::string path(const std::string& name) const { return tmp_.path(name); }
  // Adds the bit to the attributes the entry already has and records the path for TearDown. A
  // failing ASSERT returns from this helper only, not from the calling test.
  void makeReadOnly(const std::string& p) {
    ASSERT_TRUE(::SetFileAttributesW(wide(p).c_str(), FILE_ATTRIBUTE_READONLY | ::GetFileAttributesW(wide(p).c_str())));
    readOnly_.push_back(p);
  }

  // gtest destroys the fixture after TearDown has run, so the attributes are reset before this
  // member's destructor starts.
  testutil::TempDir tmp_{"windows"};
  std::vector<std::string> readOnly_;
};

// Makes four entries, then reads each by three routes (the listing, Lstat and Stat), which must
// agree on mode, size and time.
TEST_F(WindowsTest, ModeWordFromAttributes) {
  constexpr int64_t kMtime = 1700000000LL * 1'000'000'000 + 123456700;  // FILETIME keeps 100 ns steps
  struct Case {
    const char* name;
    bool dir;
    bool readOnly;
    // The directory figures follow from the file ones: 0666 | 0111 = 0777, and for read-only 0444
    // | 0111 = 0555.
    uint32_t mode;
    int64_t size;
  } cases[] = {
      {"plain.txt", false, false, 0666, 5},
      {"locked.txt", false, true, 0444, 5},
      {"dir", true, false, kModeDir | 0777, 0},
      {"rodir", true, true, kModeDir | 0555, 0},
  };
  bool dirKeepsReadOnly = true;
  for (const Case& c : cases) {
    const std::string p = path(c.name);
    if (c.dir) {
      ASSERT_TRUE(::CreateDirectoryW(wide(p).c_str(), nullptr));
    } else {
      ASSERT_TRUE(writeAll(p, "hello"));
    }
    ASSERT_TRUE(setMtime(p, kMtime));
    if (c.readOnly) makeReadOnly(p);
    // Reads the attribute back, since a successful SetFileAttributesW does not prove that it
    // stuck; the expected mode below depends on the answer.
    if (c.dir && c.readOnly) dirKeepsReadOnly = (::GetFileAttributesW(wide(p).c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
  }
  DirListing listing;
  ASSERT_TRUE(listing.Read(tmp_.dir()).ok());
  // An exact count also shows that the "." and ".." entries of a Windows directory search are not
  // listed.
  ASSERT_EQ(listing.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    auto l = Lstat(p);
    auto s = Stat(p);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // The listing's own figures, the entry's and the followed ones agree.
    size_t at = 0;
    while (at < listing.size() && listing.name(at) != c.name) ++at;
    // The search above stops at size() when the name is absent; this keeps that index from
    // reaching listing.Lstat.
    ASSERT_LT(at, listing.size());
    auto fromListing = listing.Lstat(at);
    ASSERT_TRUE(fromListing.has_value());
    EXPECT_EQ(listing.type(at), c.dir ? EntryType::Dir : EntryType::File);
    // Wine drops the read-only attribute of a directory.
    const uint32_t want = c.dir && c.readOnly && !dirKeepsReadOnly ? kModeDir | 0777 : c.mode;
    for (const FileStat& st : {*l, *s, *fromListing}) {
      EXPECT_EQ(st.mode, want);
      EXPECT_EQ(st.size, c.size);
      EXPECT_EQ(st.mtime, kMtime);
    }
  }
}

// Feeds fileStatOf made-up attributes and tags, so it needs no file system that supports reparse
// points.
TEST(WindowsModeTest, ReparseTagsDecideLinks) {
  constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY, kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  // Two tags that are not links: entries carrying them must come out as an ordinary directory and
  // an ordinary file.
  constexpr DWORD kCloudTag = 0x9000001A, kDedupTag = 0x80000013;
  struct Case {
    const char* what;
    DWORD attrs;
    DWORD tag;
    uint32_t mode;
    // Each case passes in size 7. The directory attribute turns it into 0 even where the entry is
    // a link and loses its directory bit, as for the junction.
    int64_t size;
  } cases[] = {
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, 0666, 7},
      {"read-only file", FILE_ATTRIBUTE_READONLY, 0, 0444, 7},
      {"directory", kDir, 0, kModeDir | 0777, 0},
      {"tag without the attribute", kDir, IO_REPARSE_TAG_SYMLINK, kModeDir | 0777, 0},
      {"symbolic link to a file", kReparse, IO_REPARSE_TAG_SYMLINK, kModeSymlink | 0666, 7},
      {"symbolic link to a directory", kDir | kReparse, IO_REPARSE_TAG_SYMLINK, kModeSymlink | 0666, 0},
      {"junction", kDir | kReparse, IO_REPARSE_TAG_MOUNT_POINT, kModeSymlink | 0666, 0},
      {"read-only junction", kDir | kReparse | FILE_ATTRIBUTE_READONLY, IO_REPARSE_TAG_MOUNT_POINT, kModeSymlink | 0444, 0},
      {"cloud directory", kDir | kReparse, kCloudTag, kModeDir | 0777, 0},
      {"deduplicated file", kReparse, kDedupTag, 0666, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileStat st = fileStatOf(c.attrs, c.tag, 7, 42);
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_EQ(st.size, c.size);
    EXPECT_EQ(st.mtime, 42);
  }
  // Low half first: 0x019DB1DE * 2^32 + 0xD53E8000 = 116444736000000000, the distance between the
  // two epochs, so the result is 0.
  FILETIME epoch{0xD53E8000, 0x019DB1DE};  // 1970-01-01, in 100 ns steps since 1601
  EXPECT_EQ(unixNanos(epoch), 0);
  LARGE_INTEGER later;
  // The second term is the time since 1970 in 100 ns steps; times 100 it gives the
  // 1700000000123456700 expected below.
  later.QuadPart = 116444736000000000LL + 17000000001234567LL;
  EXPECT_EQ(unixNanos(later), 1700000000123456700LL);
}

TEST_F(WindowsTest, ErrorTextsAreOneLowerCaseLine) {
  for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                         ERROR_DIRECTORY, ERROR_LOCK_VIOLATION}) {
    // These texts end up behind a prefix, as in "stat <path>: <text>" below, hence no capital at
    // the start, no line break, and no full stop or blank at the end.
    const std::string text = ErrnoText(code);
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text.back(), '.');
    EXPECT_NE(text.back(), ' ');
  }
  // Bit 29 marks codes that applications define, for which the system has no text, so the number
  // itself appears in decimal: 536870912 + 43981 = 536914893.
  EXPECT_EQ(ErrnoText(0x2000ABCD), "winapi error #536914893");

  // A missing file and a missing directory on the way are both missing.
  const std::string missingFile = path("missing");
  // Here the parent is missing as well, which Win32 reports with a different code than a missing
  // last element; IsNotExist has to accept both.
  const std::string missingDir = path("missing\\below");
  auto file = Lstat(missingFile);
  auto dir = Stat(missingDir);
  ASSERT_FALSE(file.has_value());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(file.error().code(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(dir.error().code(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(dir.error().message(), "stat " + missingDir + ": " + ErrnoText(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(IsNotExist(file.error()));
  EXPECT_TRUE(IsNotExist(dir.error()));
  // A refused access says nothing about absence, so it must not count as missing.
  EXPECT_FALSE(IsNotExist(PathError("open", "x", ERROR_ACCESS_DENIED)));
  // A NUL byte is refused before any call, as an invalid name, not a missing one.
  auto nul = Lstat(std::string("a\0b", 3));
  // The explicit length 3 keeps the NUL and the "b" in the name; built from a bare literal, the
  // string would end after "a".
  ASSERT_FALSE(nul.has_value());
  EXPECT_FALSE(IsNotExist(nul.error()));
}

// Looks at the entry itself, since GetFileAttributesW does not follow links.
// INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing entry would pass
// for a reparse point.
bool isReparsePoint(const std::string& p) {
  const DWORD attrs = ::GetFileAttributesW(wide(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A symbolic link; empty when made, else why not.
std::string makeSymlink(const std::string& link, const std::string& target, bool dir) {
  // 0x2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, for developer mode.
  if (!::CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2)) {
    return "CreateSymbolicLinkW failed with error " + std::to_string(::GetLastError());
  }
  // Wine answers TRUE and makes nothing.
  if (!isReparsePoint(link)) return "CreateSymbolicLinkW made no reparse point";
  return "";
}

// A junction, which needs no privilege; empty when made, else why not.
std::string makeJunction(const std::string& link, const std::string& target) {
  // A junction is an empty directory with reparse data attached, so the directory has to exist
  // first.
  if (!::CreateDirectoryW(wide(link).c_str(), nullptr)) return "CreateDirectoryW failed";
  // One flag allows opening a directory, the other addresses the directory itself rather than
  // anything it might point to.
  HANDLE h = ::CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot open the junction's directory";
  // REPARSE_DATA_BUFFER's mount point form, which only the driver kit's
  // headers declare.
  const std::wstring substitute = L"\\??\\" + wide(target);
  const std::wstring print = wide(target);
  // A 16-byte header, then both names with their terminators. For a target of 10 units the
  // substitute has 14, so the buffer takes 16 + (14 + 10 + 2) * 2 = 68 bytes.
  std::vector<char> buf(sizeof(DWORD) + 2 * sizeof(WORD) + 4 * sizeof(WORD) +
                        (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  // Counted in WORDs, the four-byte tag fills p[0] and p[1], so the data length is p[2] and the
  // names begin at p + 8, byte 16.
  auto* p = reinterpret_cast<WORD*>(buf.data());
  *reinterpret_cast<DWORD*>(p) = IO_REPARSE_TAG_MOUNT_POINT;
  // The length leaves out the first 8 bytes (tag, length and reserved field): 68 - 8 = 60 in the
  // example above.
  p[2] = static_cast<WORD>(buf.size() - 8);                             // ReparseDataLength
  p[3] = 0;                                                             // Reserved
  p[4] = 0;                                                             // SubstituteNameOffset
  // Lengths and offsets are in bytes, and the lengths leave out the terminators: 14 units give 28
  // here, while the print name starts behind the terminator, at 30.
  p[5] = static_cast<WORD>(substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
  p[6] = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  p[7] = static_cast<WORD>(print.size() * sizeof(wchar_t));             // PrintNameLength
  auto* names = reinterpret_cast<wchar_t*>(p + 8);
  std::memcpy(names, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(names + substitute.size() + 1, print.c_str(), (print.size() + 1) * sizeof(wchar_t));
  DWORD got = 0;
  const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                    0, &got, nullptr);
  // Read before CloseHandle, which may overwrite the thread's last error.
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  // As with symbolic links, a successful call is not taken as proof. If no reparse point came
  // about, the plain directory is removed again, so that no ordinary entry stays under the link's
  // name.
  if (ok && isReparsePoint(link)) return "";
  ::RemoveDirectoryW(wide(link).c_str());
  if (ok) return "FSCTL_SET_REPARSE_POINT made no reparse point";
  return "FSCTL_SET_REPARSE_POINT failed with error " + std::to_string(err);
}

TEST_F(WindowsTest, LinksAndJunctionsAreReportedNotFollowed) {
  const std::string target = path("target");
  ASSERT_TRUE(::CreateDirectoryW(wide(target).c_str(), nullptr));
  ASSERT_TRUE(writeAll(path("target\\inside.txt"), "x"));
  ASSERT_TRUE(writeAll(path("file.txt"), "12345"));
  struct Case {
    const char* name;
    // Filled while the array is initialised, that is, after the target directory and both files
    // above exist.
    std::string made;  // empty when made, else why not
    bool dir;
  } cases[] = {
      {"junction", makeJunction(path("junction"), target), true},
      {"dirlink", makeSymlink(path("dirlink"), target, true), true},
      {"filelink", makeSymlink(path("filelink"), path("file.txt"), false), false},
  };
  std::string why;
  int made = 0;
  for (const Case& c : cases) {
    if (!c.made.empty()) {
      // Collects the reasons of the kinds that could not be made, separated by "; ", and goes on
      // with the others.
      why += std::string(why.empty() ? "" : "; ") + c.name + ": " + c.made;
      continue;
    }
    ++made;
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    auto l = Lstat(p);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_TRUE(l->IsSymlink());
    EXPECT_FALSE(l->IsDir());  // never descended
    // Stat goes through the link, so the answers turn round: no link bit, and the type of the
    // target.
    auto s = Stat(p);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_FALSE(s->IsSymlink());
    EXPECT_EQ(s->IsDir(), c.dir);
    if (!c.dir) {
      EXPECT_EQ(s->size, 5);
      EXPECT_EQ(*ReadFile(p), "12345");  // OpenRegular follows links
    }
    DirListing listing;
    // The directory is read anew for each link, and the listing must report the link, not its
    // target, both as the entry's type and in its Lstat.
    ASSERT_TRUE(listing.Read(tmp_.dir()).ok());
    bool listed = false;
    for (size_t i = 0; i < listing.size(); ++i) {
      if (listing.name(i) != c.name) continue;
      listed = true;
      EXPECT_EQ(listing.type(i), EntryType::Symlink);
      EXPECT_TRUE(listing.Lstat(i)->IsSymlink());
      EXPECT_FALSE(listing.Lstat(i)->IsDir());
    }
    EXPECT_TRUE(listed);
  }
  // Skips only when no kind could be made. If at least one was, the checks above count and the
  // reasons for the rest are just printed.
  if (made == 0) GTEST_SKIP() << "this file system makes no reparse points: " << why;
  if (!why.empty()) std::printf("not made here: %s\n", why.c_str());
}

TEST_F(WindowsTest, NonASCIINamesListSortedByUTF8Bytes) {
  // UTF-16 order would put the emoji (a surrogate pair) before the
  // fullwidth letter; UTF-8 order puts it last.
  const std::vector<std::string> want = {
      "Zebra", "apple", "z", "\xC3\x84rger", "\xC3\xA9" "clair", "\xE4\xB8\xAD\xE6\x96\x87", "\xEF\xBC\xA1",
      "\xF0\x9F\x98\x80.png",
  };
  // Created in reverse, so that a listing in order of creation cannot pass for a sorted one.
  for (auto it = want.rbegin(); it != want.rend(); ++it) {
    // Each file holds its own name, so that size and content later show whether a listed name
    // leads back to the right file.
    ASSERT_TRUE(writeAll(path(*it), *it)) << *it;
  }
  auto entries = ReadDir(tmp_.dir());
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.type, EntryType::File);
  }
  // The first bytes run 5A, 61, 7A, C3, C3, E4, EF, F0; the two names starting with C3 are decided
  // by their second byte, 84 before A9.
  EXPECT_EQ(names, want);
  DirListing listing;
  ASSERT_TRUE(listing.Read(tmp_.dir()).ok());
  ASSERT_EQ(listing.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(listing.name(i), want[i]);
    EXPECT_EQ(listing.Lstat(i)->size, static_cast<int64_t>(want[i].size()));
    // The names find their files again.
    EXPECT_EQ(*ReadFile(path(want[i])), want[i]);
  }
}

TEST_F(WindowsTest, LongPaths) {
  // Grows in steps of 29 characters until it has at least 400, well past the classic limit of 260,
  // while each element stays far below the 255 characters a single name may have.
  std::string deep = tmp_.dir();
  while (deep.size() < 400) deep += "\\a-rather-long-directory-name";
  ASSERT_TRUE(MkdirAll(deep).ok());
  const std::string file = deep + "\\f.json";
  ASSERT_TRUE(WriteFileAtomic(file, "deep").ok());
  EXPECT_EQ(*ReadFile(file), "deep");
  EXPECT_EQ(Stat(deep)->mode, kModeDir | 0777);
  EXPECT_EQ(Lstat(file)->size, 4);
  // Forward slashes and dot elements are cleaned before the \\?\ prefix turns
  // Windows' own clean-up off.
  std::string slashed = deep + "/./x/../f.json";
  // Turns the separators behind the temporary directory's own path into forward slashes. The
  // element x does not exist, so "x/.." can only go away by cleaning the text.
  std::replace(slashed.begin() + static_cast<std::ptrdiff_t>(tmp_.dir().size()), slashed.end(), '\\', '/');
  EXPECT_EQ(Lstat(slashed)->size, 4);
  auto entries = ReadDir(deep);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "f.json");
  EXPECT_TRUE(RemoveFile(file).ok());
  EXPECT_FALSE(Lstat(file).has_value());
}

// Whether the system renames with POSIX semantics (Windows 10 1709 and
// later on NTFS): only then can a file that others hold open be replaced.
bool posixRenameWorks(const std::string& dir) {
  // The probe leaves "probe" or "probe2" behind in the directory, so it does not suit a test that
  // counts entries.
  const std::string from = dir + "\\probe";
  if (!writeAll(from, "")) return false;
  // Renaming through a handle needs DELETE access on it.
  HANDLE h = ::CreateFileW(wide(from).c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring name = L"probe2";
  // FILE_RENAME_INFO already contains one character of the name, which leaves room for a
  // terminator; the vector's zero fill supplies it.
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  // The flags occupy the first four bytes, where the older form of the structure keeps
  // ReplaceIfExists. Copying them in avoids the Flags member, which the headers declare only for
  // newer targets.
  std::memcpy(buf.data(), &flags, sizeof(flags));
  // In bytes and without the terminator: 6 units make 12.
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), name.size() * sizeof(wchar_t));
  const bool ok = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  ::CloseHandle(h);
  return ok;
}

TEST_F(WindowsTest, RenameReplacesAFileOurReaderHoldsOpen) {
  if (!posixRenameWorks(tmp_.dir())) {
    GTEST_SKIP() << "no POSIX-semantics rename here (Wine, Windows before 10 1709, FAT): a file open elsewhere "
                    "cannot be replaced";
  }
  const std::string to = path("meta.json");
  ASSERT_TRUE(writeAll(to, "old"));
  // Our own readers share deletion: the move goes through at once, and the
  // reader goes on reading what it opened.
  base::Result<File> reader = OpenRegular(to);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  ASSERT_TRUE(writeAll(path("new1"), "new1"));
  base::Error err = Rename(path("new1"), to);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(*ReadFile(to), "new1");
  char buf[8];
  // The buffer has room for either content, so a count of 3 instead of 4 already shows that the
  // handle still reads the replaced file.
  EXPECT_EQ(*reader->Read(buf, sizeof(buf)), 3u);
  EXPECT_EQ(std::string(buf, 3), "old");
  EXPECT_TRUE(reader->Close().ok());
}

TEST_F(WindowsTest, RenameWaitsBrieflyForReadersThatHoldTheTarget) {
  const std::string to = path("meta.json");
  ASSERT_TRUE(writeAll(to, "old"));
  // A reader that does not share deletion (as a scanner may) holds the move
  // up until it lets go.
  HANDLE h = ::CreateFileW(wide(to).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Lets go after 200 ms, while Rename is expected to be trying already; the move can only succeed
  // if it tries again after the first refusal.
  std::thread closer([h] {
    std::this_thread::sleep_for(200ms);
    ::CloseHandle(h);
  });
  ASSERT_TRUE(writeAll(path("new2"), "new2"));
  base::Error err = Rename(path("new2"), to);
  // After the join the handle is certainly closed, so the read below cannot meet it.
  closer.join();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(*ReadFile(to), "new2");

  // One that keeps holding it makes the move fail after a while.
  h = ::CreateFileW(wide(to).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(writeAll(path("new3"), "new3"));
  const auto start = std::chrono::steady_clock::now();
  err = Rename(path("new3"), to);
  const auto took = std::chrono::steady_clock::now() - start;
  ::CloseHandle(h);
  // The handle is closed before the first ASSERT: a fatal failure returns at once and would
  // otherwise leave the target held while the temporary directory is being removed.
  ASSERT_FALSE(err.ok());
  // Either code can come back for a target that is held open, so both are accepted.
  EXPECT_TRUE(err.HasCode(ERROR_SHARING_VIOLATION) || err.HasCode(ERROR_ACCESS_DENIED)) << err.message();
  // rfind with position 0 tests for a prefix; the system's own text behind it is left open.
  EXPECT_EQ(err.message().rfind("rename " + path("new3") + " " + to + ": ", 0), 0u) << err.message();
  // The lower bound shows that Rename kept trying rather than failing at the first refusal, the
  // upper one that it gives up.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  // The failed move must leave the target as the earlier one left it.
  EXPECT_EQ(*ReadFile(to), "new2");
}

TEST_F(WindowsTest, OpenRegularRefusesDevicesAndPipes) {
  // The process id keeps test runs that go on at the same time from sharing a pipe name.
  const std::wstring pipeName = L"\\\\.\\pipe\\trawld-test-" + std::to_wstring(::GetCurrentProcessId());
  // One instance for each open below: a client that went keeps its
  // instance busy.
  HANDLE pipes[2];
  for (HANDLE& pipe : pipes) {
    pipe = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0,
                              nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  }
  const std::string pipePath = fromWide(pipeName.c_str());
  for (const std::string& p : {std::string("NUL"), std::string("\\\\.\\NUL"), pipePath}) {
    SCOPED_TRACE(p);
    // Both start values fail the checks below if the lambda never runs: got holds a value, and the
    // error in lock is not kErrNotRegular.
    base::Result<std::string> got = std::string();
    base::Result<FileLock> lock = base::Error::New("not run");
    // Nothing is ever written to the pipe, so a read that got as far as waiting for data would
    // hang; the time limit turns that into a failure.
    EXPECT_TRUE(testutil::FinishesWithin(
        5s,
        [&] {
          got = ReadFile(p, 1 << 20);
          lock = LockFile(p);
        },
        [] {}));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrNotRegular)) << got.error().message();
    EXPECT_EQ(got.error().message(), "open " + p + ": not a regular file");
    ASSERT_FALSE(lock.has_value());
    EXPECT_TRUE(lock.error().Is(kErrNotRegular)) << lock.error().message();
  }
  for (HANDLE pipe : pipes) ::CloseHandle(pipe);
}

TEST_F(WindowsTest, LockLeavesTheContentReadable) {
  const std::string p = path("index.lock");
  base::Result<FileLock> held = LockFile(p);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_TRUE(held->SetContent("4242").ok());
  // Readers of every kind see the holder's text while the lock stands.
  EXPECT_EQ(*ReadFile(p), "4242");
  // A reader outside the module, opening the file through the C++ library.
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "4242");
  // The lock also keeps out a second attempt from this same process, with the same error and text.
  base::Result<FileLock> second = LockFile(p);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kErrLocked));
  EXPECT_EQ(second.error().message(), "lock " + p + ": locked by another process");
  held->Release();
  EXPECT_TRUE(LockFile(p).has_value());
}

TEST(WindowsConsoleTest, ConsoleEventCancelsOnce) {
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    SignalContext sc;
    EXPECT_FALSE(sc.ctx()->Canceled());
    // Calls the handler directly, since a real console event would also reach other processes
    // attached to the console.
    EXPECT_TRUE(handleConsoleEvent(event));
    EXPECT_TRUE(sc.ctx()->Canceled());
    EXPECT_EQ(sc.ctx()->Err().message(), "context canceled");
    EXPECT_TRUE(handleConsoleEvent(CTRL_C_EVENT));  // absorbed
  }
  // A new context after the first is not cancelled by the earlier events.
  SignalContext again;
  // Wait answers false when the time runs out without a cancellation.
  EXPECT_FALSE(again.ctx()->Wait(50'000'000));
  EXPECT_FALSE(handleConsoleEvent(99));  // not ours: left to the next handler
  EXPECT_FALSE(again.ctx()->Canceled());
  again.Cancel();
  EXPECT_TRUE(again.ctx()->Canceled());
  // Once cancelled by hand, an event finds nothing to cancel.
  EXPECT_TRUE(handleConsoleEvent(CTRL_C_EVENT));
}

TEST(WindowsProcessTest, InitProcessGivesUTF8ArgumentsAndBinaryStreams) {
  // A marker that must not come back: its absence from the result shows that argv was not the
  // source.
  char arg0[] = "ignored";
  char* argv[] = {arg0, nullptr};
  const std::vector<std::string> args = InitProcess(1, argv);
  ASSERT_FALSE(args.empty());
  // The program's own name, from the UTF-16 command line rather than argv.
  EXPECT_NE(args[0], "ignored");
  // Ties the test to the name of its executable, which has to contain "platform_test".
  EXPECT_NE(args[0].find("platform_test"), std::string::npos) << args[0];
  // _setmode answers with the mode it replaces: binary already.
  EXPECT_EQ(_setmode(_fileno(stdout), _O_BINARY), _O_BINARY);
  EXPECT_EQ(_setmode(_fileno(stdin), _O_BINARY), _O_BINARY);
}

TEST(WindowsSystemTest, TargetAndMachine) {
  EXPECT_STREQ(TargetOS(), "windows");
#if defined(__aarch64__)
  EXPECT_STREQ(TargetArch(), "arm64");
#else
  EXPECT_STREQ(TargetArch(), "amd64");
#endif
  EXPECT_GE(NumCPU(), 1);
  const std::string tmp = TempDir();
  EXPECT_TRUE(IsAbs(PathStyle::Windows, tmp)) << tmp;
  // No trailing separator, except for a drive root such as C:\, whose three characters include
  // one.
  EXPECT_TRUE(tmp.back() != '\\' || tmp.size() == 3) << tmp;
  auto wd = WorkingDir();
  ASSERT_TRUE(wd.has_value()) << wd.error().message();
  EXPECT_EQ(*wd, std::filesystem::current_path().string());
  EXPECT_EQ(*Abs(PathStyle::Windows, "x"), Join(PathStyle::Windows, *wd, "x"));
}

// A root without a drive lies on the working directory's drive, and one
// with a drive but no separator in that drive's working directory, as
// everywhere on Windows (they once went below the working directory).
TEST(WindowsSystemTest, RelativePathsResolveAsWindowsResolvesThem) {
  auto wd = WorkingDir();
  ASSERT_TRUE(wd.has_value()) << wd.error().message();
  // A working directory on a network share has no drive letter, and the expectations below are
  // built from one.
  if (wd->size() < 3 || (*wd)[1] != ':') GTEST_SKIP() << "the working directory " << *wd << " is not on a drive";
  const std::string drive = wd->substr(0, 2);
  const PathStyle w = PathStyle::Windows;
  // With C:\work as the working directory this gives C:\edge\sub, not C:\work\edge\sub.
  EXPECT_EQ(*Abs(w, "\\edge\\sub"), drive + "\\edge\\sub");
  EXPECT_EQ(*Abs(w, "/edge/sub/"), drive + "\\edge\\sub");
  // The drive named is the current one, so its working directory is wd: C:sub becomes C:\work\sub.
  EXPECT_EQ(*Abs(w, drive + "sub"), Join(w, *wd, "sub"));
  EXPECT_EQ(*Abs(w, "a\\..\\b"), Join(w, *wd, "b"));
  EXPECT_FALSE(Abs(w, std::string("x\0y", 3)).has_value());
}

}  // namespace
}  // namespace trawld::platform
