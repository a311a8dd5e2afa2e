/*
 * Records index edits in memory, writes them to a checksummed binary file tied to one base
 * snapshot, and replays that file onto an index. Put, delete and add-root edits pass through
 * recordLocked, which feeds a running compaction's capture list as well as the journal. Each
 * journalled edit takes the next sequence number, and a marker is a point in that sequence:
 * WriteJournalTo writes the entries after it, and JournalResetAfter drops those up to it. The
 * methods ending in Locked work on state guarded by mu_, so the caller must already hold it.
 */
#include "index/journal.h"

#include <zlib.h>

#include <cstring>

#include "base/text.h"
#include "index/index.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/path.h"

namespace trawld::index {

namespace {

// Writes the low byte first whatever the host's byte order, so 0x1234 goes out as 34 12; getLE
// reads it back.
void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Walks from the last byte down, so 34 12 builds 0x12 and then 0x1234. The cast to uint8_t
// matters: where char is signed, a byte such as 0xFF would otherwise sign-extend and overwrite the
// higher bits.
uint64_t getLE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

uint32_t crcOf(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

// Layout: one operation byte, a two-byte path length, the path, and for a put 25 more bytes (size,
// mtime and frn at eight each, flags at one). The length field has 16 bits, so a path over 65535
// bytes would not survive the round trip. Any change here needs the same change in
// decodeJournalPayload.
void encodeJournalPayload(const journalEntry& e, std::string& out) {
  out.push_back(static_cast<char>(e.op));
  putU16(out, static_cast<uint16_t>(e.path.size()));
  out.append(e.path);
  if (e.op == opPut) {
    putU64(out, static_cast<uint64_t>(e.size));
    putU64(out, static_cast<uint64_t>(e.mtime));
    putU64(out, e.frn);
    out.push_back(static_cast<char>(e.flags));
  }
}

// Checks the length before each read, so a short payload gives an error and never a read past its
// end. Bytes beyond the expected fields are ignored.
base::Result<journalEntry> decodeJournalPayload(std::string_view p) {
  if (p.size() < 3) return base::Error::New("short journal entry");
  journalEntry e;
  e.op = static_cast<uint8_t>(p[0]);
  const size_t len = getLE(p.data() + 1, 2);
  if (p.size() < 3 + len) return base::Error::New("short journal entry path");
  e.path.assign(p.data() + 3, len);
  switch (e.op) {
    case opPut: {
      // 28 is the three bytes before the path plus the 25 after it; with a 10-byte path, a put
      // needs at least 38 bytes.
      if (p.size() < 28 + len) return base::Error::New("short journal put entry");
      const char* q = p.data() + 3 + len;
      e.size = static_cast<int64_t>(getLE(q, 8));
      e.mtime = static_cast<int64_t>(getLE(q + 8, 8));
      e.frn = getLE(q + 16, 8);
      e.flags = static_cast<uint8_t>(q[24]);
      return e;
    }
    case opDelete:
    case opAddRoot:
      return e;
    default:
      return base::Error::New(base::StrCat("unknown journal operation ", static_cast<int>(e.op)));
  }
}

// ---- Recording ----

bool Index::journalEnabledLocked() const { return journal_ && journal_->enabled; }

// An overflowed journal stays enabled but takes no more entries until the overflow flag is
// cleared.
bool Index::journalActiveLocked() const { return journal_ && journal_->enabled && !journal_->overflow; }

void Index::journalAppendLocked(journalEntry e) {
  journalState& j = *journal_;
  const int64_t size = e.encodedSize();
  if (e.path.size() > kJournalMaxPath || j.entries.size() + 1 > kJournalMaxEntries ||
      j.bytes + size > kJournalMaxMemoryBytes) {
    // Over budget: the next save must write a whole snapshot anyway.
    j.overflow = true;
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<journalEntry>().swap(j.entries);
    j.bytes = 0;
    // The dropped edit still uses up a number, which lets JournalResetAfter tell whether the loss
    // came before or after its marker.
    j.lastDropped = j.nextSeq++;
    return;
  }
  e.seq = j.nextSeq++;
  j.bytes += size;
  j.entries.push_back(std::move(e));
}

// The capture list must be served first because it copies the entry, while the journal then moves
// from it.
void Index::recordLocked(journalEntry e) {
  if (capture_ != nullptr && !captureOverflow_) {
    // A compaction's edits stay few while it runs (about a second); a flood
    // makes it give up rather than hold them all.
    constexpr size_t kMaxCaptured = size_t{1} << 20;
    if (capture_->size() < kMaxCaptured) {
      capture_->push_back(e);
    } else {
      captureOverflow_ = true;
      std::vector<journalEntry>().swap(*capture_);
    }
  }
  if (journalActiveLocked()) {
    journalAppendLocked(std::move(e));
  } else if (journal_ && journal_->enabled) {
    journal_->lastDropped = journal_->nextSeq++;  // overflowed: counted, not kept
  }
}

void Index::journalPutLocked(std::string_view path, const Record& rec) {
  if (!recordingLocked()) return;
  journalEntry e;
  e.op = opPut;
  e.path.assign(path);
  e.size = rec.Size;
  e.mtime = rec.Mtime;
  e.frn = rec.FRN;
  e.flags = rec.Flags;
  recordLocked(std::move(e));
}

void Index::journalDeleteLocked(std::string_view path) {
  if (!recordingLocked()) return;
  journalEntry e;
  e.op = opDelete;
  e.path.assign(path);
  recordLocked(std::move(e));
}

void Index::journalAddRootLocked(std::string_view path) {
  if (!recordingLocked()) return;
  journalEntry e;
  e.op = opAddRoot;
  e.path.assign(path);
  recordLocked(std::move(e));
}

// Switching off keeps the journal object with its entries and counters, so switching on again
// continues the same sequence.
void Index::SetJournalEnabled(bool on) {
  base::WriterLock lock(mu_);
  if (on) {
    if (!journal_) journal_ = std::make_unique<journalState>();
    journal_->enabled = true;
  } else if (journal_) {
    journal_->enabled = false;
  }
}

bool Index::JournalEnabled() const {
  base::ReaderLock lock(mu_);
  return journal_ && journal_->enabled;
}

Index::JournalStatsResult Index::JournalStats() const {
  base::ReaderLock lock(mu_);
  if (!journal_) return {};
  return {static_cast<int64_t>(journal_->entries.size()), journal_->bytes, journal_->overflow};
}

bool Index::JournalOverflowed() const {
  base::ReaderLock lock(mu_);
  return journal_ && journal_->overflow;
}

// The last number handed out, or 0 without a journal. Edits recorded later get higher numbers.
uint64_t Index::JournalMarker() const {
  base::ReaderLock lock(mu_);
  return journal_ ? journal_->nextSeq - 1 : 0;
}

// Lets entries be kept again after an overflow, without bringing back the dropped ones. Returns
// true only if there was an overflow to lift.
bool Index::JournalReopen() {
  base::WriterLock lock(mu_);
  if (!journal_ || !journal_->overflow) return false;
  journal_->overflow = false;
  return true;
}

// Call this once a base holding every edit up to the marker is in place. With marker 10, an
// overflow whose last drop was number 9 is cleared, since the base covers it; a last drop of 12
// keeps the overflow and empties the journal.
void Index::JournalResetAfter(uint64_t marker) {
  base::WriterLock lock(mu_);
  if (!journal_) return;
  // Edits dropped after the marker are in neither the new base nor the
  // entries kept: the overflow stands, and the next save is full again.
  const bool droppedSince = journal_->overflow && journal_->lastDropped > marker;
  std::vector<journalEntry> kept;
  int64_t bytes = 0;
  for (journalEntry& e : journal_->entries) {
    if (e.seq <= marker) continue;
    bytes += e.encodedSize();
    kept.push_back(std::move(e));
  }
  journal_->entries.swap(kept);
  journal_->bytes = bytes;
  journal_->overflow = droppedSince;
  if (droppedSince) {
    std::vector<journalEntry>().swap(journal_->entries);
    journal_->bytes = 0;
  }
}

// ---- The file ----

base::Result<Index::JournalWrite> Index::WriteJournalTo(const std::string& path, uint64_t baseID,
                                                       uint64_t marker) const {
  // Entries are copied under the reader lock, so encoding and disk work run without holding up
  // writers.
  std::vector<journalEntry> entries;
  {
    base::ReaderLock lock(mu_);
    if (journal_) {
      for (const journalEntry& e : journal_->entries) {
        if (e.seq > marker) entries.push_back(e);
      }
    }
  }
  // With nothing after the marker, the journal file is removed, so old entries are not left to be
  // replayed.
  if (entries.empty()) {
    RETURN_IF_ERROR(platform::RemoveFile(path));
    return JournalWrite{};
  }
  int64_t size = static_cast<int64_t>(kJournalHeaderBytes);
  for (const journalEntry& e : entries) size += e.encodedSize();
  if (entries.size() > kJournalMaxEntries || size > kJournalMaxFileBytes) {
    return base::Error::New("journal exceeds its size budget; a full base snapshot is required");
  }
  std::string out;
  out.reserve(static_cast<size_t>(size));
  // The header is magic (8 bytes), base ID (8), entry count (4) and a zero word (4). loadJournal
  // reads the ID at offset 8 and the count at 16, so these positions must stay in step. Each frame
  // then starts with its payload length and CRC, four bytes apiece.
  out.append(kJournalMagic, 8);
  putU64(out, baseID);
  putU32(out, static_cast<uint32_t>(entries.size()));
  putU32(out, 0);
  std::string payload;
  for (const journalEntry& e : entries) {
    payload.clear();
    encodeJournalPayload(e, payload);
    putU32(out, static_cast<uint32_t>(payload.size()));
    putU32(out, crcOf(payload));
    out.append(payload);
  }
  RETURN_IF_ERROR(platform::MkdirAll(platform::Dir(platform::NativePathStyle(), path)));
  RETURN_IF_ERROR(platform::WriteFileAtomic(path, out));
  return JournalWrite{size, static_cast<int64_t>(entries.size())};
}

void Index::applyJournalEntryLocked(const journalEntry& e) {
  switch (e.op) {
    case opPut:
      addOrUpdateLocked(e.path, e.size, e.mtime, modeFromFlags(e.flags), e.frn);
      break;
    case opDelete: {
      // Only this record goes; records below it keep their paths.
      const int32_t id = table_.remove(*this, cleanPath(style_, e.path));
      if (id >= 0) markDeletedLocked(id);
      break;
    }
    case opAddRoot: {
      int32_t id = table_.get(*this, cleanPath(style_, e.path));
      // A root that has no record yet gets a placeholder directory record, because roots_ holds
      // record ids and not paths.
      if (id < 0) id = addOrUpdateLocked(e.path, 0, 0, kModeDir | 0755, 0).first;
      // Replaying the same root twice must not list it twice.
      if (!isRootLocked(id)) roots_.push_back(id);
      break;
    }
    default:
      break;
  }
}

// Header problems return an error before the index is touched. Frame damage is no error: the good
// entries are applied and torn is set. If the third of five frames fails its CRC, two entries are
// replayed and nextSeq becomes 3.
base::Result<journalLoad> loadJournal(const std::string& path, Index& ix, uint64_t baseID) NO_THREAD_SAFETY_ANALYSIS {
  base::Result<std::string> read = platform::ReadFile(path, kJournalMaxFileBytes);
  if (!read) {
    if (read.error().Is(platform::kErrFileTooLarge)) return base::Error::New("journal file too large");
    return read.error();  // the open error stays recognisable
  }
  const std::string& data = *read;
  if (data.size() < kJournalHeaderBytes) return base::Error::New("truncated journal header");
  if (std::memcmp(data.data(), kJournalMagic, 8) != 0) return base::Error::New("not a locator journal");
  if (getLE(data.data() + 8, 8) != baseID) return base::Error::Of(kErrJournalOtherBase);
  const uint64_t stated = getLE(data.data() + 16, 4);

  // Accept frames until the stated count; the first damaged one ends the
  // replay (a torn tail), keeping the intact prefix.
  journalLoad res;
  std::vector<journalEntry> entries;
  int64_t sum = 0;
  size_t pos = kJournalHeaderBytes;
  while (entries.size() < stated) {
    // pos never passes the end of the data, so this unsigned subtraction cannot wrap. Comparing
    // what remains, instead of adding n to pos, keeps the later length check free of overflow too.
    if (data.size() - pos < kJournalFrameHeaderBytes) {
      res.torn = true;
      break;
    }
    const size_t n = getLE(data.data() + pos, 4);
    const uint32_t crc = static_cast<uint32_t>(getLE(data.data() + pos + 4, 4));
    if (n == 0 || n > kJournalMaxPayload || data.size() - pos - kJournalFrameHeaderBytes < n) {
      res.torn = true;
      break;
    }
    const std::string_view payload(data.data() + pos + kJournalFrameHeaderBytes, n);
    if (crcOf(payload) != crc) {
      res.torn = true;
      break;
    }
    auto e = decodeJournalPayload(payload);
    if (!e) {
      res.torn = true;
      break;
    }
    // Numbering restarts at 1 for the loaded entries, in file order.
    e->seq = entries.size() + 1;
    sum += e->encodedSize();
    entries.push_back(std::move(*e));
    pos += kJournalFrameHeaderBytes + n;
  }

  if (!entries.empty()) {
    base::WriterLock lock(ix.mu_);
    // Replay with no journal attached, so nothing is recorded again.
    std::unique_ptr<journalState> saved = std::move(ix.journal_);
    for (const journalEntry& e : entries) ix.applyJournalEntryLocked(e);
    ix.journal_ = std::move(saved);
    // A replayed delete may have removed a root's record, so ids that are out of range or marked
    // deleted are filtered out.
    std::vector<int32_t> kept;
    for (const int32_t id : ix.roots_) {
      if (id >= 0 && static_cast<size_t>(id) < ix.recs_.size() && !ix.recs_[static_cast<size_t>(id)].Deleted()) {
        kept.push_back(id);
      }
    }
    ix.roots_.swap(kept);
  }
  {
    base::WriterLock lock(ix.mu_);
    if (!ix.journal_) ix.journal_ = std::make_unique<journalState>();
    journalState& j = *ix.journal_;
    // The loaded entries become the current journal, so a later save with marker 0 writes them
    // again with newer edits. Past the memory budget they are still held, but the flag stops
    // further appends.
    j.overflow = entries.size() > kJournalMaxEntries || sum > kJournalMaxMemoryBytes;
    j.entries = std::move(entries);
    j.bytes = sum;
    j.nextSeq = j.entries.size() + 1;
    res.entries = static_cast<int64_t>(j.entries.size());
  }
  // Counts the header and the accepted frames only, not a torn tail.
  res.bytes = sum + static_cast<int64_t>(kJournalHeaderBytes);
  res.replayed = res.entries > 0;
  return res;
}

}  // namespace trawld::index
