#include "index/snapshot.h"

#include <zstd.h>

// Inline: the hash needs no library at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/gotime.h"
#include "base/mutex.h"
#include "base/strconv.h"
#include "base/text.h"
#include "index/index.h"
#include "index/journal.h"
#include "index/normalize.h"
#include "index/query.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/memory.h"
#include "platform/path.h"
#include "platform/system.h"

namespace trawld::index {

namespace {

constexpr uint32_t kVersion1 = 1;
constexpr uint32_t kVersion2 = 2;
constexpr uint32_t kVersion3 = 3;
// The largest payload a version 2 header may state.
constexpr uint64_t kMaxPayload = uint64_t{16} << 30;
// Reads from the file and from the decoder go through buffers of this size.
constexpr size_t kReadBuffer = 256 * 1024;
// Records are decoded this many rows at a time.
constexpr size_t kRecordBatch = 4096;
// Roots and slots are read this many values at a time.
constexpr size_t kValueBatch = 8192;
// A compressed arena is read in pieces of this size.
constexpr size_t kArenaPiece = 1 << 20;
// Encoding runs on several threads from this many records on.
constexpr size_t kParallelRecords = 8192;
constexpr int kMaxEncodeThreads = 8;
constexpr int kZstdLevel = 1;
constexpr int kZstdWindowLog = 22;

// ---- Little-endian fields ----

void putU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
}
void putU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void putU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint16_t getU16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// One record row of the payload (big-endian processors only).
[[maybe_unused]] void encodeRecord(const Record& r, char* p) {
  putU32(p, r.NameOff);
  putU32(p + 4, r.NameLen);
  putU32(p + 8, static_cast<uint32_t>(r.Parent));
  putU64(p + 12, static_cast<uint64_t>(r.Size));
  putU64(p + 20, static_cast<uint64_t>(r.Mtime));
  putU16(p + 28, r.Ext);
  p[30] = static_cast<char>(r.Flags);
  p[31] = 0;
  putU64(p + 32, r.FRN);
}

// Rows [from, to) of the record section starting at `out`.
void encodeRows(const chunkedVector<Record>& recs, size_t from, size_t to, char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    // A record lies as its row does.
    for (size_t i = from, n = 0; i < to; i += n) {
      const Record* run = recs.run(i, &n);
      n = std::min(n, to - i);
      std::memcpy(out + i * kSnapshotRecordBytes, run, n * kSnapshotRecordBytes);
    }
  } else {
    for (size_t i = from; i < to; ++i) encodeRecord(recs[i], out + i * kSnapshotRecordBytes);
  }
}

Record decodeRecord(const char* p) {
  Record r;
  r.NameOff = getU32(p);
  r.NameLen = getU32(p + 4);
  r.Parent = static_cast<int32_t>(getU32(p + 8));
  r.Size = static_cast<int64_t>(getU64(p + 12));
  r.Mtime = static_cast<int64_t>(getU64(p + 20));
  r.Ext = getU16(p + 28);
  r.Flags = static_cast<uint8_t>(p[30]);
  r.FRN = getU64(p + 32);
  return r;
}

// ---- Header ----

struct snapshotHeader {
  size_t length = 0;  // bytes in the file: 48 or 64
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t baseID = 0;
  uint64_t payload = 0;  // version 2 only
  int64_t built = 0;
  uint32_t records = 0;
  uint32_t arena = 0;
  uint32_t exts = 0;
  uint32_t roots = 0;
  uint32_t slots = 0;
  uint32_t deleted = 0;
  uint64_t checksum = 0;  // version 3 only

  bool zstd() const { return version >= kVersion2 && (flags & kSnapshotFlagZstd) != 0; }
  // The payload bytes the counts require; extensions have no fixed size.
  uint64_t minimumPayload() const {
    return uint64_t{records} * kSnapshotRecordBytes + arena + uint64_t{roots} * 4 + uint64_t{slots} * 4;
  }
};

// The header as written: the 64 bytes of version 2 with version 3, then
// the checksum.
void encodeHeader(const snapshotHeader& h, char* p) {
  std::memcpy(p, kSnapshotMagic, 8);
  putU32(p + 8, kVersion3);
  putU32(p + 12, h.flags);
  putU64(p + 16, h.baseID);
  putU64(p + 24, h.payload);
  putU64(p + 32, static_cast<uint64_t>(h.built));
  putU32(p + 40, h.records);
  putU32(p + 44, h.arena);
  putU32(p + 48, h.exts);
  putU32(p + 52, h.roots);
  putU32(p + 56, h.slots);
  putU32(p + 60, h.deleted);
  putU64(p + kSnapshotChecksumAt, h.checksum);
}

// ---- Checksum ----

// Version 3's checksum: XXH3-64 over the digests (8 bytes each,
// little-endian) of the consecutive 1 MiB blocks of the header's first 64
// bytes followed by every byte after the header, up to the end of the file.
// Blocks let a mapped file be checked on several threads.
constexpr size_t kChecksumBlock = size_t{1} << 20;

struct xxh3StateFree {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};

uint64_t combineDigests(const std::vector<uint64_t>& digests) {
  std::string bytes(digests.size() * 8, '\0');
  for (size_t i = 0; i < digests.size(); ++i) putU64(bytes.data() + i * 8, digests[i]);
  return XXH3_64bits(bytes.data(), bytes.size());
}

// The checksum of a stream fed in pieces of any size.
class checksumStream {
 public:
  checksumStream() : state_(XXH3_createState()) {
    if (state_ != nullptr) XXH3_64bits_reset(state_.get());
  }
  void update(const char* p, size_t n) {
    if (state_ == nullptr) return;  // out of memory: the digest cannot match
    while (n > 0) {
      const size_t k = std::min(n, kChecksumBlock - inBlock_);
      XXH3_64bits_update(state_.get(), p, k);
      inBlock_ += k;
      p += k;
      n -= k;
      if (inBlock_ == kChecksumBlock) closeBlock();
    }
  }
  uint64_t digest() {
    if (state_ == nullptr) return 0;
    if (inBlock_ > 0) closeBlock();
    return combineDigests(digests_);
  }

 private:
  void closeBlock() {
    digests_.push_back(XXH3_64bits_digest(state_.get()));
    XXH3_64bits_reset(state_.get());
    inBlock_ = 0;
  }

  std::unique_ptr<XXH3_state_t, xxh3StateFree> state_;
  size_t inBlock_ = 0;
  std::vector<uint64_t> digests_;
};

// The checksum of a whole file in memory (a version 3 header first), its
// blocks hashed on two threads when there are many.
uint64_t checksumOfFile(std::string_view file) {
  const std::string_view head = file.substr(0, kSnapshotChecksumAt);
  const std::string_view rest = file.substr(std::min(file.size(), kSnapshotHeaderV3));
  const size_t total = head.size() + rest.size();
  const size_t blocks = (total + kChecksumBlock - 1) / kChecksumBlock;
  std::vector<uint64_t> digests(blocks);
  // Block k covers stream bytes [k * B, (k + 1) * B); the stream is head
  // then rest, and only block 0 spans both.
  auto hashBlocks = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      if (k == 0) {
        std::string first(head);
        first.append(rest.substr(0, kChecksumBlock - head.size()));
        digests[0] = XXH3_64bits(first.data(), first.size());
        continue;
      }
      const size_t at = k * kChecksumBlock - head.size();
      digests[k] = XXH3_64bits(rest.data() + at, std::min(kChecksumBlock, rest.size() - at));
    }
  };
  constexpr size_t kSplitBlocks = 16;
  const size_t mid = blocks >= kSplitBlocks ? blocks / 2 : blocks;
  std::thread other;
  if (mid < blocks) other = std::thread(hashBlocks, mid, blocks);
  hashBlocks(0, mid);
  if (other.joinable()) other.join();
  return combineDigests(digests);
}

// The header's part of the info; the caller adds the sizes it knows.
SnapshotInfo infoOf(const snapshotHeader& h) {
  SnapshotInfo info;
  info.Version = h.version;
  info.HeaderFlags = h.flags;
  info.BaseID = h.baseID;
  info.BuiltAt = h.built;
  info.Records = h.records;
  info.NameBytes = h.arena;
  info.Exts = h.exts;
  info.Roots = h.roots;
  info.TableSlots = h.slots;
  info.Deleted = h.deleted;
  info.PayloadBytes = static_cast<int64_t>(h.payload);
  return info;
}

// ---- Reading ----

// A source of payload bytes.
class byteSource {
 public:
  virtual ~byteSource() = default;
  // Copies the next n bytes to p; false when fewer are left or reading
  // failed.
  virtual bool readFull(char* p, size_t n) = 0;
};

// Buffered reads from an open file. A read error reads as the end. Every
// byte read from the file goes into the checksum of a version 3 file
// (whatever the version turns out to be: the hash costs little).
class fileReader final : public byteSource {
 public:
  explicit fileReader(platform::File& file) : file_(file), buf_(new char[kReadBuffer]) {}
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;

  bool readFull(char* p, size_t n) override {
    while (n > 0) {
      if (pos_ == end_) {
        // Large reads skip the buffer.
        if (n >= kReadBuffer) {
          const size_t got = readSome(p, n);
          if (got == 0) return false;
          p += got;
          n -= got;
          continue;
        }
        if (!fill()) return false;
      }
      const size_t k = std::min(n, end_ - pos_);
      std::memcpy(p, buf_.get() + pos_, k);
      pos_ += k;
      p += k;
      n -= k;
    }
    return true;
  }

  // The buffered bytes, read from the file when there are none; false at
  // the end of the file or on an error.
  bool buffered(const char** data, size_t* len) {
    if (pos_ == end_ && !fill()) return false;
    *data = buf_.get() + pos_;
    *len = end_ - pos_;
    return true;
  }
  void skip(size_t n) { pos_ += std::min(n, end_ - pos_); }

  // Reads the rest of the file (for the checksum) and returns the checksum
  // of everything read.
  uint64_t checksumToEnd() {
    pos_ = end_;
    while (fill()) pos_ = end_;
    return sum_.digest();
  }

 private:
  // Bytes read; 0 at the end or on an error.
  size_t readSome(char* p, size_t n) {
    base::Result<size_t> got = file_.Read(p, n);
    const size_t k = got ? *got : 0;
    // The checksum field itself is left out.
    const uint64_t from = offset_, to = offset_ + k;
    if (from < kSnapshotChecksumAt) sum_.update(p, std::min<uint64_t>(to, kSnapshotChecksumAt) - from);
    if (to > kSnapshotHeaderV3) {
      const uint64_t skip = from < kSnapshotHeaderV3 ? kSnapshotHeaderV3 - from : 0;
      sum_.update(p + skip, k - skip);
    }
    offset_ = to;
    return k;
  }
  bool fill() {
    const size_t got = readSome(buf_.get(), kReadBuffer);
    if (got == 0) return false;
    pos_ = 0;
    end_ = got;
    return true;
  }

  platform::File& file_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;  // of the next byte read from the file
  checksumStream sum_;
};

struct dctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct cctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

base::Error zstdError(size_t code) {
  return base::Error::Wrap("snapshot zstd", base::Error::New(ZSTD_getErrorName(code)));
}

// The decompressed stream of the rest of a file. A damaged stream reads as
// its end.
class zstdReader final : public byteSource {
 public:
  explicit zstdReader(fileReader& in) : in_(in) {}

  base::Error init() {
    dctx_.reset(ZSTD_createDCtx());
    if (dctx_ == nullptr) return base::Error::Wrap("snapshot zstd", base::Error::New("cannot create a decoder"));
    out_.reset(new char[kReadBuffer]);
    return base::Error();
  }

  bool readFull(char* p, size_t n) override {
    while (n > 0) {
      if (pos_ == end_ && !refill()) return false;
      const size_t k = std::min(n, end_ - pos_);
      std::memcpy(p, out_.get() + pos_, k);
      pos_ += k;
      p += k;
      n -= k;
    }
    return true;
  }

 private:
  bool refill() {
    if (failed_) return false;
    for (;;) {
      // At the end of the file the decoder may still hold output of input
      // it has taken, so it is called once more with no input.
      const char* data = nullptr;
      size_t len = 0;
      const bool more = in_.buffered(&data, &len);
      ZSTD_inBuffer in{data, more ? len : 0, 0};
      ZSTD_outBuffer out{out_.get(), kReadBuffer, 0};
      const size_t r = ZSTD_decompressStream(dctx_.get(), &out, &in);
      in_.skip(in.pos);
      if (ZSTD_isError(r)) break;
      if (out.pos > 0) {
        pos_ = 0;
        end_ = out.pos;
        return true;
      }
      if (!more || in.pos == 0) break;
    }
    failed_ = true;
    return false;
  }

  fileReader& in_;
  std::unique_ptr<ZSTD_DCtx, dctxFree> dctx_;
  std::unique_ptr<char[]> out_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool failed_ = false;
};

// Counts the bytes read through it and reads no further than `limit`.
class countingSource final : public byteSource {
 public:
  countingSource(byteSource& in, uint64_t limit) : in_(in), limit_(limit) {}
  uint64_t consumed() const { return consumed_; }

  bool readFull(char* p, size_t n) override {
    if (n > limit_ - consumed_ || !in_.readFull(p, n)) return false;
    consumed_ += n;
    return true;
  }

 private:
  byteSource& in_;
  const uint64_t limit_;
  uint64_t consumed_ = 0;
};

// Bytes of a mapped file, read in place.
class memorySource final : public byteSource {
 public:
  explicit memorySource(std::string_view bytes) : bytes_(bytes) {}
  bool readFull(char* p, size_t n) override {
    if (n > bytes_.size()) return false;
    std::memcpy(p, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view bytes_;
};

// Both header versions end in the same six counts: records, arena length,
// extensions, roots, table slots and deleted records.
constexpr size_t kV1CountsAt = 24;
constexpr size_t kV2CountsAt = 40;
void decodeCounts(const char* p, snapshotHeader& h) {
  h.records = getU32(p);
  h.arena = getU32(p + 4);
  h.exts = getU32(p + 8);
  h.roots = getU32(p + 12);
  h.slots = getU32(p + 16);
  h.deleted = getU32(p + 20);
}

base::Result<snapshotHeader> readSnapshotHeader(byteSource& in) {
  char b[kSnapshotHeaderV3];
  if (!in.readFull(b, kSnapshotHeaderV1)) return base::Error::New("truncated index snapshot header");
  if (std::memcmp(b, kSnapshotMagic, 8) != 0) return base::Error::New("not a locator index snapshot");
  snapshotHeader h;
  h.version = getU32(b + 8);
  if (h.version == kVersion1) {
    h.length = kSnapshotHeaderV1;
    h.built = static_cast<int64_t>(getU64(b + 16));
    decodeCounts(b + kV1CountsAt, h);
    return h;
  }
  if (h.version != kVersion2 && h.version != kVersion3) {
    return base::Error::New(base::StrCat("unsupported snapshot version ", h.version));
  }
  h.length = h.version == kVersion3 ? kSnapshotHeaderV3 : kSnapshotHeaderV2;
  if (!in.readFull(b + kSnapshotHeaderV1, h.length - kSnapshotHeaderV1)) {
    return base::Error::New("truncated index snapshot header");
  }
  if (h.version == kVersion3) h.checksum = getU64(b + kSnapshotChecksumAt);
  h.flags = getU32(b + 12);
  h.baseID = getU64(b + 16);
  h.payload = getU64(b + 24);
  h.built = static_cast<int64_t>(getU64(b + 32));
  decodeCounts(b + kV2CountsAt, h);
  return h;
}

// Checks the header against itself and the file size before anything is
// allocated.
base::Error validate(size_t headerLen, int64_t fileSize, const snapshotHeader& h) {
  if (h.slots < 16 || (h.slots & (h.slots - 1)) != 0) {
    return base::Error::New("index snapshot has an invalid path table size");
  }
  const int64_t remaining = fileSize - static_cast<int64_t>(headerLen);
  if (remaining < 0) return base::Error::New("truncated index snapshot");
  const uint64_t minimum = h.minimumPayload();
  if (h.version >= kVersion2) {
    if (h.payload < minimum || h.payload > kMaxPayload) {
      return base::Error::New("index snapshot has an invalid payload size");
    }
    if (!h.zstd() && h.payload != static_cast<uint64_t>(remaining)) {
      return base::Error::New("index snapshot has an invalid payload size");
    }
    if (h.zstd() && remaining == 0) return base::Error::New("truncated index snapshot");
    return base::Error();
  }
  if (static_cast<uint64_t>(remaining) < minimum) return base::Error::New("truncated index snapshot");
  return base::Error();
}

// Grows a vector's capacity for `need` elements, at most to `limit` (what
// the header states), so the last growth lands on the exact size.
template <typename V>
void reserveFor(V& v, size_t need, size_t limit) {
  if (need <= v.capacity()) return;
  v.reserve(std::min(limit, std::max(need, v.capacity() + v.capacity() / 2)));
}

// The tables of a payload before they go into an index.
struct loadedTables {
  chunkedVector<Record> recs;
  chunkedVector<uint32_t> nameStarts;
  chunkedVector<uint16_t> extIds;
  chunkedVector<uint8_t> nameHeads;
  std::vector<uint64_t> suffixFree;
  largeVector<char> names;
  std::vector<std::string> exts;
  std::unordered_map<std::string, uint16_t> extIdx;
  std::vector<int32_t> roots;
  largeVector<int32_t> slots;
  int64_t count = 0;
  int64_t tombs = 0;
  // Names saved from an index lie in id order; a file from elsewhere need
  // not keep them so.
  bool namesInIdOrder = true;
};

// Reads `n` 32-bit values in batches, appending them to `out`.
template <typename V>
bool readValues(byteSource& in, uint32_t n, bool bounded, V& out) {
  if (bounded) out.reserve(n);
  std::vector<char> buf(std::min<size_t>(n, kValueBatch) * 4);
  for (size_t done = 0; done < n;) {
    const size_t k = std::min<size_t>(n - done, kValueBatch);
    if (!in.readFull(buf.data(), k * 4)) return false;
    reserveFor(out, done + k, n);
    for (size_t i = 0; i < k; ++i) out.push_back(static_cast<int32_t>(getU32(buf.data() + i * 4)));
    done += k;
  }
  return true;
}

// Decodes the payload sections from `in`. `bounded` says the header's
// counts were checked against the file size, so space may be reserved up
// front; otherwise every table grows only as its bytes arrive.
base::Error loadPayload(byteSource& in, const snapshotHeader& h, bool bounded, loadedTables& t) {
  {
    std::vector<char> buf(std::min<size_t>(h.records, kRecordBatch) * kSnapshotRecordBytes);
    uint64_t nameEnd = 0;  // where the previous record's name ends
    for (size_t done = 0; done < h.records;) {
      const size_t k = std::min<size_t>(h.records - done, kRecordBatch);
      if (!in.readFull(buf.data(), k * kSnapshotRecordBytes)) return base::Error::New("truncated index snapshot");
      for (size_t i = 0; i < k; ++i) {
        const Record r = decodeRecord(buf.data() + i * kSnapshotRecordBytes);
        if (uint64_t{r.NameOff} + r.NameLen > h.arena) return base::Error::New("index snapshot name out of range");
        if (r.NameOff < nameEnd) t.namesInIdOrder = false;
        nameEnd = uint64_t{r.NameOff} + r.NameLen;
        if (r.Parent >= 0 && static_cast<uint32_t>(r.Parent) >= h.records) {
          return base::Error::New("index snapshot parent out of range");
        }
        t.recs.push_back(r);
        t.nameStarts.push_back(r.NameOff);
        t.extIds.push_back(extColumnOf(r));
      }
      done += k;
    }
  }

  if (bounded) t.names.reserve(h.arena);
  for (size_t done = 0; done < h.arena;) {
    const size_t k = bounded ? h.arena - done : std::min<size_t>(h.arena - done, kArenaPiece);
    reserveFor(t.names, done + k, h.arena);
    t.names.resize(done + k);
    if (!in.readFull(t.names.data() + done, k)) return base::Error::New("truncated index snapshot");
    done += k;
  }
  nameColumnsOf(t.recs, std::string_view(t.names.data(), t.names.size()), &t.nameHeads, &t.suffixFree);

  // Each extension costs at least its two length bytes, so the count needs
  // no check of its own.
  for (uint32_t i = 0; i < h.exts; ++i) {
    char lenBytes[2];
    if (!in.readFull(lenBytes, 2)) return base::Error::New("truncated extension table");
    const uint16_t len = getU16(lenBytes);
    std::string text(len, '\0');
    if (!in.readFull(text.data(), len)) return base::Error::New("truncated extension table");
    t.extIdx[text] = static_cast<uint16_t>(i + 1);
    t.exts.push_back(std::move(text));
  }

  if (!readValues(in, h.roots, bounded, t.roots)) return base::Error::New("truncated index snapshot roots");
  if (!readValues(in, h.slots, bounded, t.slots)) {
    return base::Error::New("truncated index snapshot path table");
  }
  for (const int32_t v : t.slots) {
    if (v > 0) ++t.count;
    if (v < 0) ++t.tombs;
  }
  return base::Error();
}

// ---- Writing ----

// Writes the payload as one zstd frame through put(bytes, n).
template <typename Put>
base::Error writeZstd(Put&& put, const char* payload, size_t n) {
  std::unique_ptr<ZSTD_CCtx, cctxFree> cctx(ZSTD_createCCtx());
  if (cctx == nullptr) return base::Error::Wrap("snapshot zstd", base::Error::New("cannot create an encoder"));
  for (const auto& [param, value] : {std::pair{ZSTD_c_compressionLevel, kZstdLevel},
                                     std::pair{ZSTD_c_windowLog, kZstdWindowLog}}) {
    const size_t r = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(r)) return zstdError(r);
  }
  if (const size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), n); ZSTD_isError(r)) return zstdError(r);
  std::vector<char> out(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{payload, n, 0};
  for (;;) {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return zstdError(left);
    RETURN_IF_ERROR(put(out.data(), o.pos));
    if (left == 0) return base::Error();
  }
}

// Writes header and payload to `tmp`, then the checksum of what was
// written into the header (and into h.checksum).
base::Error writeSnapshotFile(const std::string& tmp, snapshotHeader& h, const char* payload, size_t n,
                              Compression c) {
  char header[kSnapshotHeaderV3];
  h.checksum = 0;
  encodeHeader(h, header);
  checksumStream sum;
  sum.update(header, kSnapshotChecksumAt);
  ASSIGN_OR_RETURN(platform::File file, platform::CreateReplacing(tmp));
  auto put = [&](const char* p, size_t k) {
    sum.update(p, k);
    return file.Write(p, k);
  };
  base::Error err = file.Write(header, kSnapshotHeaderV3);
  if (err.ok()) err = c == Compression::Zstd ? writeZstd(put, payload, n) : put(payload, n);
  if (err.ok()) {
    h.checksum = sum.digest();
    char field[8];
    putU64(field, h.checksum);
    err = file.WriteAt(field, sizeof(field), kSnapshotChecksumAt);
  }
  if (err.ok()) err = file.Sync();  // before the rename makes it the snapshot
  if (base::Error closed = file.Close(); err.ok()) err = closed;
  return err;
}

}  // namespace

// The encoded payload: one large block, freed as it was allocated.
class payloadBuffer {
 public:
  payloadBuffer() = default;
  ~payloadBuffer() { reset(); }
  payloadBuffer(const payloadBuffer&) = delete;
  payloadBuffer& operator=(const payloadBuffer&) = delete;

  void allocate(size_t n) {
    reset();
    p_ = static_cast<char*>(platform::AllocLarge(n));
    n_ = n;
  }
  void reset() {
    platform::FreeLarge(p_, n_);
    p_ = nullptr;
    n_ = 0;
  }
  char* get() const { return p_; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

// Reads and installs Index's private tables.
struct snapshotCodec {
  // The header fields and the payload of `ix`, under its read lock.
  static void encode(const Index& ix, snapshotHeader* h, payloadBuffer* payload) {
    base::ReaderLock lock(ix.mu());
    const chunkedVector<Record>& recs = ix.recs_;
    const largeVector<int32_t>& slots = ix.table_.slots();
    h->records = static_cast<uint32_t>(recs.size());
    h->arena = static_cast<uint32_t>(ix.names_.size());
    h->exts = static_cast<uint32_t>(ix.exts_.size());
    h->roots = static_cast<uint32_t>(ix.roots_.size());
    h->slots = static_cast<uint32_t>(slots.size());
    h->deleted = static_cast<uint32_t>(ix.nDelet_);
    h->built = ix.built_;
    uint64_t size = h->minimumPayload();
    for (const std::string& e : ix.exts_) size += 2 + e.size();
    h->payload = size;
    payload->allocate(size);
    char* p = payload->get();

    const size_t n = recs.size();
    const int workers = std::min(platform::NumCPU(), kMaxEncodeThreads);
    if (workers >= 2 && n >= kParallelRecords) {
      const size_t chunk = (n + static_cast<size_t>(workers) - 1) / static_cast<size_t>(workers);
      std::vector<std::thread> threads;
      for (size_t from = 0; from < n; from += chunk) {
        threads.emplace_back(encodeRows, std::cref(recs), from, std::min(n, from + chunk), p);
      }
      for (std::thread& t : threads) t.join();
    } else {
      encodeRows(recs, 0, n, p);
    }
    p += n * kSnapshotRecordBytes;

    if (!ix.names_.empty()) std::memcpy(p, ix.names_.data(), ix.names_.size());
    p += ix.names_.size();
    for (const std::string& e : ix.exts_) {
      putU16(p, static_cast<uint16_t>(e.size()));
      std::memcpy(p + 2, e.data(), e.size());
      p += 2 + e.size();
    }
    for (const int32_t v : ix.roots_) {
      putU32(p, static_cast<uint32_t>(v));
      p += 4;
    }
    for (const int32_t v : slots) {
      putU32(p, static_cast<uint32_t>(v));
      p += 4;
    }
  }

  // Moves loaded tables into a new index.
  static void install(Index& ix, loadedTables& t, const snapshotHeader& h) {
    base::WriterLock lock(ix.mu());
    ix.recs_ = std::move(t.recs);
    ix.nameStarts_ = std::move(t.nameStarts);
    ix.extIds_ = std::move(t.extIds);
    ix.nameHeads_ = std::move(t.nameHeads);
    ix.suffixFree_ = std::move(t.suffixFree);
    ix.names_ = std::move(t.names);
    ix.exts_ = std::move(t.exts);
    ix.extIdx_ = std::move(t.extIdx);
    ix.roots_ = std::move(t.roots);
    ix.table_.reset(std::move(t.slots));
    ix.table_.count = t.count;
    ix.table_.tombs = t.tombs;
    ix.nDelet_ = h.deleted;
    ix.built_ = h.built;
    ix.namesInIdOrder_ = t.namesInIdOrder;
  }

  // Points a new index at a mapped snapshot's rows and arena.
  static void installBorrowed(Index& ix, const Record* rows, const snapshotHeader& h, std::string_view arena,
                              std::vector<std::string> exts, std::vector<int32_t> roots, bool namesInIdOrder) {
    base::WriterLock lock(ix.mu());
    ix.recs_ = chunkedVector<Record>::borrow(rows, h.records);
    ix.borrowed_ = true;
    ix.borrowedNames_ = arena;
    for (size_t i = 0; i < exts.size(); ++i) ix.extIdx_[exts[i]] = static_cast<uint16_t>(i + 1);
    ix.exts_ = std::move(exts);
    ix.roots_ = std::move(roots);
    ix.nDelet_ = h.deleted;
    ix.built_ = h.built;
    ix.namesInIdOrder_ = namesInIdOrder;
  }
};

const char* CompressionName(Compression c) { return c == Compression::Zstd ? "zstd" : "none"; }

base::Result<Compression> ParseCompression(std::string_view text) {
  const std::string v = lowerText(trimSpace(text));
  if (v.empty() || v == "none") return Compression::None;
  if (v == "zstd") return Compression::Zstd;
  return base::Error::New(
      base::StrCat("unsupported snapshot compression ", base::Quote(text), " (want none or zstd)"));
}

uint64_t newBaseID() {
  static std::atomic<uint64_t> counter{0};
  for (;;) {
    const uint64_t id = static_cast<uint64_t>(base::NowNanos()) + counter.fetch_add(1) + 1;
    if (id != 0) return id;
  }
}

base::Result<SnapshotInfo> SaveBase(const Index& ix, const std::string& path, Compression c, uint64_t baseID) {
  if (baseID == 0) baseID = newBaseID();
  snapshotHeader h;
  h.version = kVersion3;
  h.length = kSnapshotHeaderV3;
  h.flags = c == Compression::Zstd ? kSnapshotFlagZstd : 0;
  h.baseID = baseID;
  payloadBuffer payload;
  snapshotCodec::encode(ix, &h, &payload);

  const PathStyle style = platform::NativePathStyle();
  RETURN_IF_ERROR(platform::MkdirAll(platform::Dir(style, path), 0755));
  const std::string tmp = path + ".tmp";
  if (base::Error err = writeSnapshotFile(tmp, h, payload.get(), h.payload, c); !err.ok()) {
    (void)platform::RemoveFile(tmp);
    return err;
  }
  payload.reset();
  if (base::Error err = platform::Rename(tmp, path); !err.ok()) {
    (void)platform::RemoveFile(tmp);
    return err;
  }
  RETURN_IF_ERROR(platform::SyncDir(platform::Dir(style, path)));
  SnapshotInfo info = infoOf(h);
  if (base::Result<platform::FileStat> st = platform::Stat(path)) info.FileBytes = st->size;
  return info;
}

base::Result<SnapshotInfo> ReadSnapshotInfo(const std::string& path) {
  ASSIGN_OR_RETURN(platform::File f, platform::OpenRegular(path));
  fileReader in(f);
  ASSIGN_OR_RETURN(const snapshotHeader h, readSnapshotHeader(in));
  SnapshotInfo info = infoOf(h);
  ASSIGN_OR_RETURN(info.FileBytes, f.Size());
  return info;
}

base::Result<LoadedSnapshot> LoadWithInfo(const std::string& path, SnapshotInfo* infoOnError, PathStyle style) {
  SnapshotInfo info;
  auto fail = [&](base::Error err) -> base::Result<LoadedSnapshot> {
    if (infoOnError != nullptr) *infoOnError = info;
    return err;
  };
  base::Result<platform::File> opened = platform::OpenRegular(path);
  if (!opened) return fail(opened.error());
  fileReader file(*opened);
  auto header = readSnapshotHeader(file);
  if (!header.has_value()) return fail(header.error());
  const snapshotHeader& h = *header;
  info = infoOf(h);
  base::Result<int64_t> size = opened->Size();
  if (!size) return fail(size.error());
  info.FileBytes = *size;
  if (h.version < kVersion2) info.PayloadBytes = std::max<int64_t>(0, info.FileBytes - static_cast<int64_t>(h.length));
  if (base::Error err = validate(h.length, info.FileBytes, h); !err.ok()) return fail(err);

  auto ix = std::make_unique<Index>(style);
  {
    base::WriterLock lock(ix->mu());
    ix->setDeferDerivedLocked(true);
  }
  // A version 2 payload is read no further than its stated size.
  const uint64_t limit = h.version >= kVersion2 ? h.payload : UINT64_MAX;
  loadedTables tables;
  uint64_t consumed = 0;
  if (h.zstd()) {
    zstdReader z(file);
    if (base::Error err = z.init(); !err.ok()) return fail(err);
    countingSource in(z, limit);
    if (base::Error err = loadPayload(in, h, false, tables); !err.ok()) return fail(err);
    consumed = in.consumed();
  } else {
    countingSource in(file, limit);
    if (base::Error err = loadPayload(in, h, true, tables); !err.ok()) return fail(err);
    consumed = in.consumed();
  }
  if (h.version >= kVersion2 && consumed != h.payload) {
    return fail(base::Error::New("index snapshot payload size mismatch"));
  }
  // Checked once the payload has decoded, so that a file damaged in its
  // structure says where; a checksum that differs means damage the
  // structure does not show.
  if (h.version == kVersion3 && file.checksumToEnd() != h.checksum) {
    return fail(base::Error::New("index snapshot checksum mismatch"));
  }
  snapshotCodec::install(*ix, tables, h);

  if (h.version >= kVersion2) {
    // File names follow the platform, whatever the index's own style.
    const PathStyle native = platform::NativePathStyle();
    const std::string journal = platform::Join(native, platform::Dir(native, path), "index.journal");
    auto replay = loadJournal(journal, *ix, h.baseID);
    if (replay.has_value()) {
      info.JournalEntries = replay->entries;
      info.JournalBytes = replay->bytes;
      info.JournalReplayed = replay->replayed;
      info.JournalTorn = replay->torn;
    } else if (!platform::IsNotExist(replay.error())) {
      info.JournalIgnored = true;
    }
  }
  {
    base::WriterLock lock(ix->mu());
    ix->setDeferDerivedLocked(false);
    ix->buildDerivedLocked();
  }
  return LoadedSnapshot{std::move(ix), info};
}

namespace {

// Checks every row of a mapped snapshot as loadPayload does (names within
// the arena, parents within the records) and whether the names lie in id
// order; false when a row is out of range.
bool checkRows(const Record* rows, uint32_t n, uint64_t arena, bool* namesInIdOrder) {
  // Split in two from this many rows: the pass is bound by first touches
  // of the mapped pages, which two threads take in parallel.
  constexpr uint32_t kSplitRows = 1 << 18;
  struct part {
    bool ok = true;
    bool ordered = true;
    uint64_t firstOff = 0;  // where the part's first name starts
    uint64_t lastEnd = 0;   // where its last name ends
  };
  auto check = [&](uint32_t from, uint32_t to, part* out) {
    uint64_t end = 0;
    bool ok = true, ordered = true;
    for (uint32_t i = from; i < to; ++i) {
      const Record& r = rows[i];
      const uint64_t off = r.NameOff, stop = off + r.NameLen;
      ok &= stop <= arena && (r.Parent < 0 || static_cast<uint32_t>(r.Parent) < n);
      ordered &= i == from || off >= end;
      end = stop;
    }
    *out = part{ok, ordered, from < to ? uint64_t{rows[from].NameOff} : 0, end};
  };
  part a, b;
  const uint32_t mid = n >= kSplitRows ? n / 2 : n;
  std::thread other;
  if (mid < n) other = std::thread(check, mid, n, &b);
  check(0, mid, &a);
  if (other.joinable()) other.join();
  *namesInIdOrder = a.ordered && b.ordered && (mid == 0 || mid == n || b.firstOff >= a.lastEnd);
  return a.ok && b.ok;
}

// A mapped snapshot as an index that borrows its rows and arena, or
// nothing when the file is not one that can be searched in place: it
// cannot be mapped, it is compressed, a change journal beside it waits to
// be replayed, or anything in it is out of order (the loader then reports
// what). Records map in place only on little-endian processors.
std::optional<std::unique_ptr<Index>> openBorrowed(const platform::MappedFile& map, const std::string& path,
                                                   PathStyle style) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  const std::string_view bytes = map.bytes();
  memorySource in(bytes);
  base::Result<snapshotHeader> header = readSnapshotHeader(in);
  if (!header) return std::nullopt;
  const snapshotHeader& h = *header;
  if (h.zstd() || !validate(h.length, static_cast<int64_t>(bytes.size()), h).ok()) return std::nullopt;
  if (h.version >= kVersion2) {
    const PathStyle native = platform::NativePathStyle();
    const std::string journal = platform::Join(native, platform::Dir(native, path), "index.journal");
    base::Result<platform::FileStat> st = platform::Stat(journal);
    if (st || !platform::IsNotExist(st.error())) return std::nullopt;
  }
  // Sections in order: rows, arena, extensions, roots, slots.
  const char* p = bytes.data() + h.length;
  const char* const end = bytes.data() + bytes.size();
  if (reinterpret_cast<uintptr_t>(p) % alignof(Record) != 0) return std::nullopt;
  const auto* rows = reinterpret_cast<const Record*>(p);
  p += uint64_t{h.records} * kSnapshotRecordBytes;
  const std::string_view arena(p, h.arena);
  p += h.arena;
  std::vector<std::string> exts;
  exts.reserve(h.exts);
  for (uint32_t i = 0; i < h.exts; ++i) {
    if (end - p < 2) return std::nullopt;
    const uint16_t len = getU16(p);
    if (end - p - 2 < len) return std::nullopt;
    exts.emplace_back(p + 2, len);
    p += 2 + len;
  }
  if (static_cast<uint64_t>(end - p) < (uint64_t{h.roots} + h.slots) * 4) return std::nullopt;
  std::vector<int32_t> roots(h.roots);
  for (uint32_t i = 0; i < h.roots; ++i) roots[i] = static_cast<int32_t>(getU32(p + i * 4));
  p += uint64_t{h.roots} * 4 + uint64_t{h.slots} * 4;
  if (h.version >= kVersion2 && static_cast<uint64_t>(p - bytes.data()) != h.length + h.payload) return std::nullopt;
  bool namesInIdOrder = true;
  if (!checkRows(rows, h.records, h.arena, &namesInIdOrder)) return std::nullopt;
  if (h.version == kVersion3 && checksumOfFile(bytes) != h.checksum) return std::nullopt;
  auto ix = std::make_unique<Index>(style);
  snapshotCodec::installBorrowed(*ix, rows, h, arena, std::move(exts), std::move(roots), namesInIdOrder);
  return ix;
}

}  // namespace

SnapshotSearcher::SnapshotSearcher(SnapshotSearcher&&) noexcept = default;
SnapshotSearcher& SnapshotSearcher::operator=(SnapshotSearcher&&) noexcept = default;
SnapshotSearcher::~SnapshotSearcher() = default;

base::Result<index::Result> SnapshotSearcher::Search(const Query& q) const {
  // Folded names and pinyin keys count only for name terms and path
  // fragments matched ignoring case; a borrowed index builds them the first
  // time a query has such terms (reading every name to find the non-ASCII
  // ones is most of their cost).
  // Resolved here, so that the terms of a query that carries only its text
  // count; the search takes it as it is.
  ASSIGN_OR_RETURN(const Query resolved, ResolveQuery(q));
  if (map_ != nullptr && !resolved.Case && (!resolved.Terms.empty() || !resolved.PathTerms.empty())) {
    std::call_once(*derived_, [this] {
      base::WriterLock lock(ix_->mu());
      ix_->buildDerivedLocked();
    });
  }
  return ix_->Search(resolved);
}

base::Result<SnapshotSearcher> OpenForSearch(const std::string& path, PathStyle style) {
  SnapshotSearcher out;
  if (base::Result<platform::MappedFile> map = platform::MapReadOnly(path)) {
    if (std::optional<std::unique_ptr<Index>> ix = openBorrowed(*map, path, style)) {
      out.map_ = std::make_unique<platform::MappedFile>(std::move(*map));
      out.derived_ = std::make_unique<std::once_flag>();
      out.ix_ = std::move(*ix);
      return out;
    }
  }
  ASSIGN_OR_RETURN(LoadedSnapshot loaded, LoadWithInfo(path, nullptr, style));
  out.ix_ = std::move(loaded.index);
  out.info_ = loaded.info;
  return out;
}

base::Result<std::unique_ptr<Index>> Load(const std::string& path, PathStyle style) {
  ASSIGN_OR_RETURN(LoadedSnapshot loaded, LoadWithInfo(path, nullptr, style));
  return std::move(loaded.index);
}

}  // namespace trawld::index
