#include "ntfs_sim.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/utf16.h"

namespace trawld::testutil {

namespace {

constexpr uint32_t kQuery = 0x000900F4;
constexpr uint32_t kEnum = 0x000900B3;
constexpr uint32_t kRead = 0x000900BB;
constexpr uint64_t kRootNumber = 5;
constexpr uint64_t kFirstUserRecord = 16;
constexpr size_t kFixed = 60;

constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kClose = 0x80000000;
constexpr uint32_t kCreate = 0x100;
constexpr uint32_t kDelete = 0x200;
constexpr uint32_t kOldName = 0x1000;
constexpr uint32_t kNewName = 0x2000;
constexpr uint32_t kOverwrite = 0x1;

// The system's text for the codes the simulation answers with, worded as
// the platform module words Win32 messages.
std::string codeText(int code) {
  switch (code) {
    case 1: return "incorrect function";
    case 2: return "the system cannot find the file specified";
    case 5: return "access is denied";
    case 6: return "the handle is invalid";
    case 38: return "reached the end of the file";
    case 50: return "the request is not supported";
    case 87: return "the parameter is incorrect";
    case 122: return "the data area passed to a system call is too small";
    case 1179: return "the volume change journal is not active";
    case 1181: return "the journal entry has been deleted from the journal";
    default: return "winapi error #" + std::to_string(code);
  }
}

base::Error win32(int code) { return base::Error::System(codeText(code), code); }

template <typename T>
T at(std::span<const uint8_t> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

template <typename T>
void put(std::span<uint8_t> b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof(T));
}

// The UTF-16 form of a name; a name may carry unpaired surrogates written
// as their 3-byte generalised UTF-8 (ED A0 80 to ED BF BF), which NTFS
// allows and UTF-8 does not.
std::u16string nameUnits(std::string_view name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b == 0xED && i + 2 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xE0) == 0xA0) {
      out.push_back(static_cast<char16_t>(0xD000 | ((name[i + 1] & 0x3F) << 6) | (name[i + 2] & 0x3F)));
      i += 3;
      continue;
    }
    size_t j = i + 1;
    while (j < name.size() && (static_cast<unsigned char>(name[j]) & 0xC0) == 0x80) ++j;
    platform::AppendUTF16(out, name.substr(i, j - i));
    i = j;
  }
  return out;
}

size_t recordLength(size_t nameBytes) { return (kFixed + nameBytes + 7) / 8 * 8; }

// Writes one USN_RECORD_V2 at `off`; returns its length.
size_t writeRecord(std::span<uint8_t> out, size_t off, uint64_t frn, uint64_t parent, int64_t usn, int64_t time,
                   uint32_t reason, uint32_t attrs, const std::u16string& name) {
  const size_t nameBytes = name.size() * 2;
  const size_t len = recordLength(nameBytes);
  std::memset(out.data() + off, 0, len);
  const std::span<uint8_t> r = out.subspan(off, len);
  put<uint32_t>(r, 0, static_cast<uint32_t>(len));
  put<uint16_t>(r, 4, 2);  // MajorVersion
  put<uint16_t>(r, 6, 0);  // MinorVersion
  put<uint64_t>(r, 8, frn);
  put<uint64_t>(r, 16, parent);
  put<int64_t>(r, 24, usn);
  put<int64_t>(r, 32, time);
  put<uint32_t>(r, 40, reason);
  put<uint32_t>(r, 44, 0);  // SourceInfo
  put<uint32_t>(r, 48, 0);  // SecurityId
  put<uint32_t>(r, 52, attrs);
  put<uint16_t>(r, 56, static_cast<uint16_t>(nameBytes));
  put<uint16_t>(r, 58, static_cast<uint16_t>(kFixed));
  std::memcpy(r.data() + kFixed, name.data(), nameBytes);
  return len;
}

}  // namespace

NtfsSim::NtfsSim(std::string drive) : drive_(std::move(drive)), journalID_(0x01DB4C2A5E6F7081), clock_(134100000000000000) {
  mft_.resize(kFirstUserRecord);
  entry& root = mft_[kRootNumber];
  root.seq = 5;
  root.live = true;
  root.name = ".";
  root.units = nameUnits(root.name);
  root.parent = frnOf(kRootNumber, 5);
  root.attrs = kDirectory | 0x2 | 0x4;
  root.time = clock_;
  // A journal that has been running for a while.
  firstUSN_ = nextUSN_ = 0x2000;
}

uint64_t NtfsSim::Root() const { return frnOf(kRootNumber, 5); }
std::string NtfsSim::RootPath() const { return drive_ + "\\"; }

uint64_t NtfsSim::addLocked(uint64_t parent, std::string_view name, uint32_t attrs) {
  uint64_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
  } else {
    n = mft_.size();
    mft_.emplace_back();
  }
  entry& e = mft_[n];
  e.live = true;
  if (e.seq == 0) e.seq = 1;
  e.name = std::string(name);
  e.units = nameUnits(name);
  e.parent = parent;
  e.attrs = attrs == 0 ? kArchive : attrs;
  e.usn = 0;
  e.time = clock_;
  return frnOf(n, e.seq);
}

NtfsSim::entry& NtfsSim::liveLocked(uint64_t frn) {
  entry& e = mft_.at(numberOf(frn));
  if (!e.live || frnOf(numberOf(frn), e.seq) != frn) throw std::logic_error("NtfsSim: no live entry for that FRN");
  return e;
}

void NtfsSim::journalLocked(uint64_t frn, const entry& e, uint32_t reason) {
  clock_ += 10'000'000;  // a second of FILETIME
  entry& m = mft_[numberOf(frn)];
  m.time = clock_;
  if (!active_) return;  // no journal, no USNs
  journalRecord r{frn, e.parent, nextUSN_, clock_, reason, e.attrs, e.name};
  nextUSN_ += static_cast<int64_t>(recordLength(nameUnits(e.name).size() * 2));
  m.usn = r.usn;
  journal_.push_back(std::move(r));
}

uint64_t NtfsSim::Add(uint64_t parent, std::string_view name, uint32_t attrs) {
  std::lock_guard<std::mutex> lock(mu_);
  return addLocked(parent, name, attrs);
}

uint64_t NtfsSim::AddOrphan(std::string_view name, uint32_t attrs) {
  std::lock_guard<std::mutex> lock(mu_);
  // A parent reference to a record number the table has never used.
  return addLocked(frnOf(uint64_t{1} << 40, 1), name, attrs);
}

uint64_t NtfsSim::AddPath(std::string_view path, uint32_t attrs) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string prefix = drive_ + "\\";
  if (!path.starts_with(prefix)) throw std::logic_error("NtfsSim: path outside the volume");
  path.remove_prefix(prefix.size());
  uint64_t cur = frnOf(kRootNumber, 5);
  while (!path.empty()) {
    const size_t cut = path.find('\\');
    const std::string_view name = path.substr(0, cut);
    const bool last = cut == std::string_view::npos;
    uint64_t found = 0;
    for (uint64_t n = kFirstUserRecord; n < mft_.size() && found == 0; ++n) {
      const entry& e = mft_[n];
      if (e.live && e.parent == cur && e.name == name) found = frnOf(n, e.seq);
    }
    if (found == 0) found = addLocked(cur, name, last ? attrs : kDirectory);
    cur = found;
    path = last ? std::string_view() : path.substr(cut + 1);
  }
  return cur;
}

uint64_t NtfsSim::Create(uint64_t parent, std::string_view name, uint32_t attrs) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t frn = addLocked(parent, name, attrs);
  const entry& e = mft_[numberOf(frn)];
  journalLocked(frn, e, kCreate);
  journalLocked(frn, e, kCreate | kClose);
  return frn;
}

void NtfsSim::Rename(uint64_t frn, uint64_t newParent, std::string_view newName) {
  std::lock_guard<std::mutex> lock(mu_);
  entry& e = liveLocked(frn);
  journalLocked(frn, e, kOldName);
  e.parent = newParent;
  e.name = std::string(newName);
  e.units = nameUnits(newName);
  journalLocked(frn, e, kNewName);
  journalLocked(frn, e, kNewName | kClose);
}

void NtfsSim::Delete(uint64_t frn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Deepest first, as a recursive delete removes a tree.
  std::vector<uint64_t> order;
  const auto collect = [&](auto&& self, uint64_t f) -> void {
    for (uint64_t n = kFirstUserRecord; n < mft_.size(); ++n) {
      const entry& c = mft_[n];
      if (c.live && c.parent == f && frnOf(n, c.seq) != f) self(self, frnOf(n, c.seq));
    }
    order.push_back(f);
  };
  liveLocked(frn);
  collect(collect, frn);
  for (const uint64_t f : order) {
    entry& e = liveLocked(f);
    journalLocked(f, e, kDelete | kClose);
    e.live = false;
    e.seq = static_cast<uint16_t>(e.seq + 1);
    free_.push_back(numberOf(f));
  }
}

void NtfsSim::Overwrite(uint64_t frn) {
  std::lock_guard<std::mutex> lock(mu_);
  const entry& e = liveLocked(frn);
  journalLocked(frn, e, kOverwrite);
  journalLocked(frn, e, kOverwrite | kClose);
}

void NtfsSim::Touch(uint64_t frn, uint32_t reason) {
  std::lock_guard<std::mutex> lock(mu_);
  const entry e = mft_.at(numberOf(frn));
  journalLocked(frn, e, reason);
}

void NtfsSim::Wrap(int64_t usn) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto keep = std::find_if(journal_.begin(), journal_.end(), [&](const journalRecord& r) { return r.usn >= usn; });
  journal_.erase(journal_.begin(), keep);
  firstUSN_ = journal_.empty() ? nextUSN_ : journal_.front().usn;
}

void NtfsSim::Recreate() {
  std::lock_guard<std::mutex> lock(mu_);
  ++journalID_;
  journal_.clear();
  firstUSN_ = nextUSN_;
  active_ = true;
}

void NtfsSim::Deactivate() {
  std::lock_guard<std::mutex> lock(mu_);
  active_ = false;
}

uint64_t NtfsSim::JournalID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journalID_;
}

int64_t NtfsSim::NextUSN() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nextUSN_;
}

int64_t NtfsSim::FirstUSN() const {
  std::lock_guard<std::mutex> lock(mu_);
  return firstUSN_;
}

int64_t NtfsSim::RecordCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(journal_.size());
}

void NtfsSim::FailControl(uint32_t code, int err, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  failCode_ = code;
  failErr_ = err;
  failTimes_ = times;
}

void NtfsSim::FailOpen(int err) {
  std::lock_guard<std::mutex> lock(mu_);
  openErr_ = err;
}

void NtfsSim::LimitOutput(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  outputLimit_ = bytes;
}

std::string NtfsSim::pathLocked(uint64_t frn, bool* ok) const {
  std::vector<const std::string*> names;
  *ok = false;
  for (uint64_t cur = frn; numberOf(cur) != kRootNumber;) {
    if (names.size() > mft_.size()) return "";
    const uint64_t n = numberOf(cur);
    if (n >= mft_.size() || !mft_[n].live || mft_[n].seq != (cur >> 48)) return "";
    names.push_back(&mft_[n].name);
    cur = mft_[n].parent;
  }
  std::string p = drive_;
  for (auto it = names.rbegin(); it != names.rend(); ++it) p += "\\" + **it;
  if (names.empty()) p += "\\";
  *ok = true;
  return p;
}

uint64_t NtfsSim::Find(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (uint64_t n = 0; n < mft_.size(); ++n) {
    if (!mft_[n].live) continue;
    bool ok;
    const uint64_t frn = frnOf(n, mft_[n].seq);
    if (pathLocked(frn, &ok) == path && ok) return frn;
  }
  return 0;
}

std::vector<std::pair<std::string, bool>> NtfsSim::Paths() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, bool>> out;
  for (uint64_t n = kFirstUserRecord; n < mft_.size(); ++n) {
    if (!mft_[n].live) continue;
    bool ok;
    std::string p = pathLocked(frnOf(n, mft_[n].seq), &ok);
    if (ok) out.emplace_back(std::move(p), (mft_[n].attrs & kDirectory) != 0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int64_t NtfsSim::OpenHandles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(handles_.size());
}

int64_t NtfsSim::Calls(uint32_t code) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = calls_.find(code);
  return it == calls_.end() ? 0 : it->second;
}

base::Result<platform::VolumeDevice::Handle> NtfsSim::Open(const std::string& devicePath) {
  std::lock_guard<std::mutex> lock(mu_);
  if (openErr_ != 0) return win32(openErr_);
  // Device names ignore case, as the object manager compares them.
  const std::string want = "\\\\.\\" + drive_;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  if (devicePath.size() != want.size() ||
      !std::equal(want.begin(), want.end(), devicePath.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
    return win32(kErrorFileNotFound);
  }
  const Handle h = nextHandle_++;
  handles_[h] = true;
  return h;
}

void NtfsSim::Close(Handle h) {
  std::lock_guard<std::mutex> lock(mu_);
  handles_.erase(h);
}

base::Error NtfsSim::failLocked(uint32_t code) {
  if (failTimes_ == 0 || (failCode_ != 0 && failCode_ != code)) return base::Error();
  --failTimes_;
  return win32(failErr_);
}

base::Error NtfsSim::Control(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                             uint32_t* returned) {
  std::lock_guard<std::mutex> lock(mu_);
  *returned = 0;
  if (handles_.count(h) == 0) return win32(6);
  ++calls_[code];
  RETURN_IF_ERROR(failLocked(code));
  if (outputLimit_ != 0 && out.size() > outputLimit_) out = out.first(outputLimit_);
  switch (code) {
    case kQuery: return queryLocked(out, returned);
    case kEnum: return enumLocked(in, out, returned);
    case kRead: return readLocked(in, out, returned);
    default: return win32(1);
  }
}

base::Error NtfsSim::queryLocked(std::span<uint8_t> out, uint32_t* returned) {
  if (!active_) return win32(platform::kErrorJournalNotActive);
  if (out.size() < 56) return win32(kErrorInsufficientBuffer);
  put<uint64_t>(out, 0, journalID_);
  put<int64_t>(out, 8, firstUSN_);
  put<int64_t>(out, 16, nextUSN_);
  put<int64_t>(out, 24, firstUSN_);  // LowestValidUsn
  put<int64_t>(out, 32, int64_t{0x7FFFFFFFFFFF0000});  // MaxUsn
  put<uint64_t>(out, 40, uint64_t{32} << 20);  // MaximumSize
  put<uint64_t>(out, 48, uint64_t{8} << 20);   // AllocationDelta
  *returned = 56;
  return base::Error();
}

base::Error NtfsSim::enumLocked(std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t* returned) {
  if (in.size() < 24) return win32(platform::kErrorInvalidParameter);
  if (out.size() < 8) return win32(kErrorInsufficientBuffer);
  const uint64_t start = numberOf(at<uint64_t>(in, 0));
  const int64_t low = at<int64_t>(in, 8);
  const int64_t high = at<int64_t>(in, 16);
  size_t off = 8;
  uint64_t n = start;
  bool any = false;
  for (; n < mft_.size(); ++n) {
    const entry& e = mft_[n];
    if (!e.live || e.usn < low || e.usn > high) continue;
    const std::u16string& name = e.units;
    if (off + recordLength(name.size() * 2) > out.size()) {
      if (!any) return win32(kErrorInsufficientBuffer);
      break;
    }
    off += writeRecord(out, off, frnOf(n, e.seq), e.parent, e.usn, e.time, 0, e.attrs, name);
    any = true;
  }
  if (!any) return win32(platform::kErrorHandleEOF);
  put<uint64_t>(out, 0, n);  // where the next call starts
  *returned = static_cast<uint32_t>(off);
  return base::Error();
}

base::Error NtfsSim::readLocked(std::span<const uint8_t> in, std::span<uint8_t> out, uint32_t* returned) {
  if (in.size() < 40) return win32(platform::kErrorInvalidParameter);
  if (!active_) return win32(platform::kErrorJournalNotActive);
  const int64_t start = at<int64_t>(in, 0);
  const uint32_t mask = at<uint32_t>(in, 8);
  const bool onlyOnClose = at<uint32_t>(in, 12) != 0;
  if (at<uint64_t>(in, 32) != journalID_) return win32(platform::kErrorInvalidParameter);
  if (start != 0 && start < firstUSN_) return win32(kErrorJournalEntryDeleted);
  if (out.size() < 8) return win32(kErrorInsufficientBuffer);
  auto it = std::lower_bound(journal_.begin(), journal_.end(), start,
                             [](const journalRecord& r, int64_t u) { return r.usn < u; });
  size_t off = 8;
  int64_t next = nextUSN_;
  bool any = false;
  for (; it != journal_.end(); ++it) {
    if ((it->reason & mask) == 0 || (onlyOnClose && (it->reason & kClose) == 0)) continue;
    const std::u16string name = nameUnits(it->name);
    if (off + recordLength(name.size() * 2) > out.size()) {
      if (!any) return win32(kErrorInsufficientBuffer);
      next = it->usn;
      break;
    }
    off += writeRecord(out, off, it->frn, it->parent, it->usn, it->time, it->reason, it->attrs, name);
    any = true;
  }
  put<int64_t>(out, 0, next);
  *returned = static_cast<uint32_t>(off);
  return base::Error();
}

std::string RandomEntryName(std::mt19937_64& rng, bool file) {
  static const char* const kExts[] = {".txt", ".dll", ".exe", ".png", ".json", ".cs", ".h", ".log", ".xml", ".mui"};
  std::string n;
  const int len = 5 + static_cast<int>(rng() % 10);
  for (int i = 0; i < len; ++i) n.push_back(static_cast<char>('a' + rng() % 26));
  if (rng() % 100 < 3) n += "\xc3\xa9t\xc3\xa9";  // été
  if (file) n += kExts[rng() % 10];
  return n;
}

void FillLikeASystemDrive(NtfsSim& sim, int64_t records, uint64_t seed, std::vector<uint64_t>* dirs,
                          std::vector<uint64_t>* files) {
  std::mt19937_64 rng(seed);
  std::vector<int> depth;
  dirs->push_back(sim.Root());
  depth.push_back(0);
  const int64_t dirCount = records / 10;
  for (int64_t i = 1; i < dirCount; ++i) {
    // New directories mostly below recent ones, so that chains grow deep.
    size_t p = dirs->size() - 1 - rng() % std::min<size_t>(dirs->size(), 50);
    while (depth[p] >= 20) p = rng() % dirs->size();
    dirs->push_back(sim.Add((*dirs)[p], RandomEntryName(rng, false), 0x10));
    depth.push_back(depth[p] + 1);
  }
  for (int64_t i = dirCount; i < records; ++i) {
    files->push_back(sim.Add((*dirs)[rng() % dirs->size()], RandomEntryName(rng, true)));
  }
}

}  // namespace trawld::testutil
