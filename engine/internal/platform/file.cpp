// ReadFile and WriteFileAtomic, written against File, and MappedFile's
// ownership: the same on every platform.

#include "platform/file.h"

#include <utility>

#include "base/text.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

namespace trawld::platform {

MappedFile::~MappedFile() { unmap(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

base::Result<std::string> ReadFile(const std::string& path, int64_t maxBytes) {
  ASSIGN_OR_RETURN(File f, OpenRegular(path));
  auto tooLarge = [&] { return base::Error::Wrap(base::StrCat("read ", path), base::Error::Of(kErrFileTooLarge)); };
  if (maxBytes >= 0) {
    if (base::Result<int64_t> size = f.Size(); size && *size > maxBytes) return tooLarge();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ASSIGN_OR_RETURN(const size_t n, f.Read(buf, sizeof(buf)));
    if (n == 0) break;
    out.append(buf, n);
    // A file that grows while being read is held to the limit too.
    if (maxBytes >= 0 && static_cast<int64_t>(out.size()) > maxBytes) return tooLarge();
  }
  return out;
}

base::Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  ASSIGN_OR_RETURN(File f, CreateReplacing(tmp));
  base::Error err = f.Write(data.data(), data.size());
  if (err.ok()) err = f.Sync();
  if (base::Error closed = f.Close(); err.ok()) err = closed;
  if (err.ok()) err = Rename(tmp, path);
  if (!err.ok()) {
    (void)RemoveFile(tmp);
    return err;
  }
  return SyncDir(Dir(NativePathStyle(), path));
}

}  // namespace trawld::platform
