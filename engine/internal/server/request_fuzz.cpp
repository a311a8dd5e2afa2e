// Fuzz target: feeds arbitrary bytes to the service's request loop (the
// stream decoder, request decoding and every method) against a small
// in-memory index, and checks that every line written back is one valid
// JSON object. Scans that a "rebuild" starts run under a cancelled context,
// so no input makes the target walk the machine's file system.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/utf8.h"
#include "index/index.h"
#include "server/server.h"

namespace trawld::server {

struct fuzzAccess {
  static void serve(const std::shared_ptr<index::Index>& ix, int in, int out) {
    Options opt;
    opt.Version = "fuzz";
    opt.Log = [](const std::string&) {};
    std::unique_ptr<Server> s = Server::New(std::move(opt));
    {
      base::WriterLock lock(s->mu_);
      s->ix_ = ix;
    }
    {
      base::MutexLock lock(s->writeMu_);
      s->out_ = out;
    }
    s->runCtx_ = base::Context::WithCancel(base::Context::Background());
    s->runCtx_->Cancel();
    s->serveRequests(in);
    // Events of rebuild tasks still running may follow; the destructor
    // waits for the tasks.
    s.reset();
  }
};

}  // namespace trawld::server

namespace {

using namespace trawld;

std::shared_ptr<index::Index> sampleIndex() {
  auto ix = std::shared_ptr<index::Index>(index::Index::New(index::PathStyle::Posix));
  ix->AddRoot("/r");
  const index::FileInfo dir{0, 1'600'000'000'000'000'000, index::kModeDir | 0755};
  std::vector<index::AddItem> items = {
      {"/r/docs", dir, 0},
      {"/r/docs/Report 2024.PDF", {1234, 1'700'000'000'000'000'000, 0644}, 0},
      {"/r/docs/notes.txt", {10, 1'650'000'000'000'000'000, 0644}, 0},
      {"/r/docs/\xE6\x8A\xA5\xE5\x91\x8A.docx", {99, 1'710'000'000'000'000'000, 0644}, 0},  // 报告.docx
      {"/r/src", dir, 0},
      {"/r/src/main.cpp", {4096, 1'720'000'000'000'000'000, 0644}, 0},
      {"/r/src/img_001.png", {1 << 20, 1'690'000'000'000'000'000, 0644}, 0},
      {"/r/src/link", {0, 1'690'000'000'000'000'000, index::kModeSymlink | 0777}, 0},
  };
  ix->AddBatchAt(0, items);
  return ix;
}

int memFile(const char* name) {
#if defined(_WIN32)
  // No memfd: a file in the temporary directory that goes when closed.
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
      ("trawld-request-fuzz-" + std::to_string(_getpid()) + "-" + std::to_string(serial++) + "-" + name);
  const int fd = _wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = memfd_create(name, MFD_CLOEXEC);
#endif
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  static const std::shared_ptr<index::Index> ix = sampleIndex();
  const int in = memFile("requests"), out = memFile("responses");
  if (write(in, data, size) != static_cast<ssize_t>(size) || lseek(in, 0, SEEK_SET) != 0) std::abort();
  server::fuzzAccess::serve(ix, in, out);

  std::string written;
  char buf[65536];
  if (lseek(out, 0, SEEK_SET) != 0) std::abort();
  for (ssize_t n; (n = read(out, buf, sizeof(buf))) > 0;) written.append(buf, static_cast<size_t>(n));
  close(in);
  close(out);
  // Every output line is one JSON object in valid UTF-8. (A request id is
  // echoed as the host wrote it, so an escaped lone surrogate may appear.)
  size_t start = 0;
  for (size_t nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line = std::string_view(written).substr(start, nl - start);
    if (!base::ValidUTF8(line)) std::abort();
    const base::Result<nlohmann::json> parsed = base::ParseJSON(line);
    if (!parsed || !parsed->is_object()) std::abort();
  }
  if (start != written.size()) std::abort();  // a line without its line feed
  return 0;
}
