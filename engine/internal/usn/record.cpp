/*
 * Turns device control calls on a volume into decoded records. OpenVolume yields a Volume that
 * owns its handle; Journal reads the journal's state, whose id and next USN then feed Enumerate
 * and ReadJournal. Both of these fill in a request structure and hand it to readAll, which repeats
 * the call, decodes each buffer with ParseRecords and parseV2, passes the records to the visitor
 * and lets a callback move the request forward. All control calls go through deviceIoControl,
 * which refuses a closed volume.
 */
#include "usn/record.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/text.h"
#include "platform/utf16.h"

namespace trawld::usn {

static_assert(std::endian::native == std::endian::little, "the wire structures are read in place");

namespace {

// Copies the bytes instead of casting the pointer, since a field may lie at an unaligned address.
// It checks no bounds: the caller must know that off + sizeof(T) fits.
template <typename T>
T at(std::span<const uint8_t> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

// The width written is that of T, so callers name the type to match the field.
template <typename T>
void put(std::span<uint8_t> b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof(T));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// White space around, then trailing backslashes.
std::string_view trimVolume(std::string_view v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  while (!v.empty() && v.back() == '\\') v.remove_suffix(1);
  return v;
}

bool isDrive(std::string_view v) { return v.size() == 2 && v[1] == ':'; }

constexpr std::string_view kDevicePrefix = "\\\\.\\";

}  // namespace

std::string NormalizeVolume(std::string_view volume) {
  const std::string_view v = trimVolume(volume);
  if (isDrive(v)) return base::StrCat(kDevicePrefix, v);
  return std::string(v);
}

std::string volumeRoot(std::string_view volume) {
  std::string_view v = trimVolume(volume);
  if (v.starts_with(kDevicePrefix)) v.remove_prefix(kDevicePrefix.size());
  if (isDrive(v)) return base::StrCat(v, "\\");
  return std::string(v);
}

base::Result<Volume> OpenVolume(std::string_view volume, std::shared_ptr<platform::VolumeDevice> device) {
  const std::string name = NormalizeVolume(volume);
  base::Result<platform::VolumeDevice::Handle> h = device->Open(name);
  if (!h) {
    // Wrapping keeps the system error code, so callers can still ask HasCode for access denied.
    return base::Error::Wrap(base::StrCat("open ", name, " (administrator rights are required for USN)"), h.error());
  }
  Volume v;
  v.device_ = std::move(device);
  v.handle_ = *h;
  v.name_ = name;
  return v;
}

// Closes its own handle before taking the other's, which would otherwise leak. The move
// constructor comes through here too, with handle 0, where Close does nothing.
Volume& Volume::operator=(Volume&& other) noexcept {
  if (this != &other) {
    (void)Close();
    device_ = std::move(other.device_);
    // The source is left with 0, so its destructor can't close the handle that now belongs here.
    handle_ = std::exchange(other.handle_, 0);
    name_ = std::move(other.name_);
  }
  return *this;
}

base::Error Volume::Close() {
  if (handle_ == 0) return base::Error();
  // The member is zeroed before the device is called, which makes a second Close, or the
  // destructor after it, a no-op.
  device_->Close(std::exchange(handle_, 0));
  return base::Error();
}

base::Error Volume::deviceIoControl(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                    uint32_t* returned) {
  *returned = 0;
  // A default-constructed Volume has a null device as well as handle 0, so this check also keeps
  // the call below from dereferencing null.
  if (handle_ == 0) return base::Error::New("usn: volume is closed");
  return device_->Control(handle_, code, in, out, returned);
}

base::Result<Journal> Volume::Journal() {
  std::array<uint8_t, kJournalDataSize> out{};
  uint32_t n = 0;
  const base::Error err = deviceIoControl(kFsctlQueryUSNJournal, {}, out, &n);
  if (!err.ok()) return base::Error::Wrap("query USN journal", err);
  const std::span<const uint8_t> b(out);
  // Qualified because inside the class the plain name Journal means this method.
  usn::Journal j;
  j.ID = at<uint64_t>(b, 0);
  j.FirstUSN = at<int64_t>(b, 8);
  j.NextUSN = at<int64_t>(b, 16);
  j.LowestValidUSN = at<int64_t>(b, 24);
  j.MaxUSN = at<int64_t>(b, 32);
  j.MaximumSize = at<uint64_t>(b, 40);
  j.AllocationDelta = at<uint64_t>(b, 48);
  return j;
}

// `input` views the caller's own array, which `advance` rewrites in place; that is how the next
// call gets its new position. The return value counts accepted records only.
std::pair<int64_t, base::Error> Volume::readAll(uint32_t code, std::span<uint8_t> input, std::string_view what,
                                                const Visitor& visit, const std::function<bool(uint64_t)>& advance,
                                                bool* endedInvalid) {
  std::vector<uint8_t> buf(kReadBufferSize);
  int64_t count = 0;
  for (;;) {
    uint32_t n = 0;
    const base::Error err = deviceIoControl(code, input, buf, &n);
    if (!err.ok()) {
      // The normal end of the data.
      if (err.HasCode(platform::kErrorHandleEOF)) return {count, base::Error()};
      if (err.HasCode(platform::kErrorInvalidParameter)) {
        if (endedInvalid != nullptr) *endedInvalid = true;
        return {count, base::Error()};
      }
      return {count, base::Error::Wrap(what, err)};
    }
    // Each answer opens with an 8-byte continuation value, so fewer than 9 bytes mean that no
    // records follow and the data has ended.
    if (n < 9) return {count, base::Error()};
    const std::span<const uint8_t> out(buf.data(), std::min<size_t>(n, buf.size()));
    const uint64_t next = at<uint64_t>(out, 0);
    auto [records, perr] = ParseRecords(out.subspan(8));
    for (const Record& r : records) {
      // Tested before counting, so the record that the visitor refuses is left out of the count.
      // Stopping early is not an error.
      if (!visit(r)) return {count, base::Error()};
      ++count;
    }
    // A decoding error ends the walk only when the buffer gave no record at all; two good records
    // beside one of version 3 are visited and the loop goes on.
    if (!perr.ok() && records.empty()) return {count, perr};
    if (!advance(next)) return {count, base::Error()};
  }
}

std::pair<int64_t, base::Error> Volume::Enumerate(const usn::Journal& journal, const Visitor& visit) {
  std::array<uint8_t, kEnumDataSize> in{};
  put<uint64_t>(in, 0, 0);                // StartFileReferenceNumber
  put<int64_t>(in, 8, 0);                 // LowUsn
  put<int64_t>(in, 16, journal.NextUSN);  // HighUsn
  return readAll(
      kFsctlEnumUSNData, in, "enumerate MFT", visit,
      [&](uint64_t next) {
        // The continuation value is the file reference number to start the next call from; 0 would
        // begin the walk again.
        if (next == 0) return false;
        put<uint64_t>(in, 0, next);
        return true;
      },
      nullptr);
}

std::pair<int64_t, base::Error> Volume::ReadJournal(const usn::Journal& journal, int64_t start, const Visitor& visit) {
  std::array<uint8_t, kReadJournalDataSize> in{};
  put<int64_t>(in, 0, start);            // StartUsn
  put<uint32_t>(in, 8, 0xFFFFFFFF);      // ReasonMask: every reason
  put<uint32_t>(in, 12, 0);              // ReturnOnlyOnClose
  put<uint64_t>(in, 16, 0);              // Timeout
  put<uint64_t>(in, 24, 0);              // BytesToWaitFor
  put<uint64_t>(in, 32, journal.ID);     // UsnJournalID
  bool endedInvalid = false;
  auto [count, err] = readAll(
      kFsctlReadUSNJournal, in, "read USN journal", visit,
      [&](uint64_t nextValue) {
        const auto next = static_cast<int64_t>(nextValue);
        // At the end of the journal a read answers with the position it was given. Requiring a
        // strictly higher USN keeps the loop from repeating that read for ever.
        if (at<int64_t>(in, 0) >= next) return false;
        put<int64_t>(in, 0, next);
        return true;
      },
      &endedInvalid);
  if (err.ok() && endedInvalid) {
    // A journal deleted and made again answers a read under the old id as
    // it answers the end of the data; only its new id tells them apart, and
    // the records of the old one are gone.
    base::Result<usn::Journal> now = Journal();
    // If this query itself fails, the read still counts as ended normally.
    if (now && now->ID != journal.ID) {
      return {count, base::Error::New(base::StrCat("read USN journal: the journal was replaced (id ", journal.ID,
                                                   ", now ", now->ID, ")"))};
    }
  }
  return {count, err};
}

std::pair<std::vector<Record>, base::Error> ParseRecords(std::span<const uint8_t> buf) {
  std::vector<Record> out;
  int64_t skipped = 0;
  size_t off = 0;
  // `off` never passes buf.size(), because each length is checked against the rest, so the
  // subtraction can't wrap. A remainder under 8 bytes is ignored.
  while (buf.size() - off >= 8) {
    const uint32_t len = at<uint32_t>(buf, off);
    if (len == 0) break;
    // The lower bound makes the version field at offset 4 readable and every step move forward.
    // The upper one rejects, say, length 72 at offset 64 of a 128-byte buffer.
    if (len < 8 || len > buf.size() - off) {
      return {std::move(out), base::Error::New(base::StrCat("usn: record length ", len, " exceeds buffer at offset ",
                                                            off))};
    }
    const std::span<const uint8_t> rec = buf.subspan(off, len);
    if (at<uint16_t>(rec, 4) == 2) {
      base::Result<Record> r = parseV2(rec);
      if (!r) return {std::move(out), r.error()};
      out.push_back(std::move(*r));
    } else {
      ++skipped;
    }
    off += len;
  }
  // Reported only after the whole buffer is walked, so the version 2 records behind a skipped one
  // are still returned.
  if (skipped > 0) {
    return {std::move(out),
            base::Error::New(base::StrCat("usn: skipped ", skipped, " record(s) with an unsupported major version"))};
  }
  return {std::move(out), base::Error()};
}

base::Result<Record> parseV2(std::span<const uint8_t> rec) {
  // Must come first: the name's length and offset are read from bytes 56 to 59.
  if (rec.size() < kRecordV2FixedSize) return base::Error::New("usn: short record");
  const size_t nameLen = at<uint16_t>(rec, 56);
  const size_t nameOff = at<uint16_t>(rec, 58);
  // Both values come from 16-bit fields, so their sum can't overflow. In a 72-byte record, offset
  // 60 with length 14 ends at 74 and is refused.
  if (nameOff < kRecordV2FixedSize || nameOff + nameLen > rec.size()) {
    return base::Error::New("usn: file name out of range");
  }
  Record r;
  r.FRN = at<uint64_t>(rec, 8);
  r.ParentFRN = at<uint64_t>(rec, 16);
  r.USN = at<int64_t>(rec, 24);
  r.Timestamp = at<int64_t>(rec, 32);
  r.Reason = at<uint32_t>(rec, 40);
  r.Attributes = at<uint32_t>(rec, 52);
  // The name's units, copied out of the (possibly unaligned) record; names
  // are short, so most fit the stack.
  const size_t units = nameLen / 2;
  std::array<char16_t, 256> small;
  std::u16string large;
  char16_t* u = small.data();
  // Names of up to 256 units stay in the stack array; longer ones use the heap string, which must
  // outlive `u`.
  if (units > small.size()) {
    large.resize(units);
    u = large.data();
  }
  std::memcpy(u, rec.data() + nameOff, units * 2);
  platform::AppendUTF8(r.Name, u, units);
  return r;
}

}  // namespace trawld::usn
