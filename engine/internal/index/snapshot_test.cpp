#include "index/snapshot.h"

#include <gtest/gtest.h>
#include <zstd.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "error_texts.h"
#include "index/index.h"
#include "index/query.h"
#include "index/search.h"
#include "platform/file.h"
#include "platform/fileinfo.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "special_files.h"
#include "temp_dir.h"

namespace trawld::index {
namespace {

constexpr PathStyle kPosix = PathStyle::Posix;
constexpr PathStyle kWin = PathStyle::Windows;
const FileInfo kDir{0, 1'000'000'000, kModeDir | 0755};

FileInfo fileOf(int64_t size) { return {size, 2'000'000'000 + size * 1000, 0644}; }

// A fresh directory under the temporary directory, removed with its
// contents at the end of the test.
using tempDir = testutil::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
uint32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Version 2 header offsets.
constexpr size_t kOffFlags = 12, kOffPayload = 24, kOffRecords = 40, kOffArena = 44, kOffExts = 48,
                 kOffRoots = 52, kOffSlots = 56;

std::string zstdFrame(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// An uncompressed snapshot split into its parts, with the section offsets
// within the payload. The header is a version 2 one (a version 3 file loses
// its checksum), so that a test can change any part of the file and see
// how the loader reads it.
struct parts {
  std::string header;
  std::string payload;
  size_t arena = 0, exts = 0, roots = 0, slots = 0;  // where each section starts

  explicit parts(const std::string& file)
      : header(file.substr(0, kSnapshotHeaderV2)),
        payload(file.substr(get32(file, 8) == 3 ? kSnapshotHeaderV3 : kSnapshotHeaderV2)) {
    put32(header, 8, 2);
    arena = get32(header, kOffRecords) * kSnapshotRecordBytes;
    exts = arena + get32(header, kOffArena);
    roots = exts;
    for (uint32_t i = 0; i < get32(header, kOffExts); ++i) roots += 2 + get16(payload, roots);
    slots = roots + get32(header, kOffRoots) * 4;
  }
  std::string file() const { return header + payload; }
  // The same header with the zstd flag, followed by `stream` compressed.
  std::string zstdFile(const std::string& stream) const {
    std::string h = header;
    put32(h, kOffFlags, kSnapshotFlagZstd);
    return h + zstdFrame(stream);
  }
  std::vector<int32_t> slotValues() const {
    std::vector<int32_t> out;
    for (size_t at = slots; at + 4 <= payload.size(); at += 4) out.push_back(static_cast<int32_t>(get32(payload, at)));
    return out;
  }
};

// Posix spelling of the sample tree; Windows moves it to drives.
std::string spell(PathStyle style, std::string p) {
  if (style == kPosix) return p;
  const std::pair<std::string, std::string> drives[] = {
      {"/data", "C:\\Data"}, {"/srv", "D:\\Srv"}, {"/elsewhere", "E:\\Elsewhere"}};
  for (const auto& [from, to] : drives) {
    if (p.compare(0, from.size(), from) == 0) p = to + p.substr(from.size());
  }
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// An index with two roots, an anchor, Han and other non-ASCII names,
// extensions, FRNs, `bulk` files in one directory and removed records whose
// tombstones stay in the path table.
std::unique_ptr<Index> sampleIndex(PathStyle style, int bulk) {
  auto ix = std::make_unique<Index>(style);
  auto s = [style](const std::string& p) { return spell(style, p); };
  ix->AddRoot(s("/data"));
  ix->AddRoot(s("/srv"));
  for (const char* d : {"/data/docs", "/data/\xE4\xB8\xAD\xE6\x96\x87", "/data/Caf\xC3\xA9", "/srv/logs",
                        "/srv/logs/bulk"}) {
    ix->AddPath(s(d), kDir);
  }
  int64_t size = 1;
  for (const char* f : {"/data/docs/report.PDF", "/data/docs/notes.txt", "/data/docs/gone.tmp",
                        "/data/\xE4\xB8\xAD\xE6\x96\x87/\xE6\x8A\xA5\xE5\x91\x8A.docx",  // 报告.docx
                        "/data/\xE4\xB8\xAD\xE6\x96\x87/\xE4\xB8\xAD\xE6\x96\x87.txt",   // 中文.txt
                        "/data/Caf\xC3\xA9/R\xC3\x89SUM\xC3\x89.pdf", "/data/Caf\xC3\xA9/na\xC3\xAFve.md",
                        "/srv/logs/a.log", "/srv/logs/old.log", "/elsewhere/loose.TXT"}) {
    ix->AddPathFRN(s(f), fileOf(size), static_cast<uint64_t>(size * 7));
    ++size;
  }
  std::vector<AddItem> items;
  for (int i = 0; i < bulk; ++i) items.push_back({s("/srv/logs/bulk/f" + std::to_string(i) + ".dat"), fileOf(i), 0});
  ix->AddBatch(items);
  ix->RemovePath(s("/srv/logs/old.log"));
  ix->RemovePath(s("/data/docs/gone.tmp"));
  for (int i = 0; i < bulk; i += 97) ix->RemovePath(s("/srv/logs/bulk/f" + std::to_string(i) + ".dat"));
  return ix;
}

std::string saveToBytes(const Index& ix, const std::string& path, Compression c = Compression::None) {
  const auto info = SaveBase(ix, path, c, 0);
  EXPECT_TRUE(info.has_value()) << info.error().message();
  return readFile(path);
}

// The answers of two searchable forms of one snapshot, side by side: every
// field of every hit, the total and the paging, or the same error.
void expectSameAnswers(const SnapshotSearcher& got, const Index& want, const std::string& label) {
  struct Ask {
    std::string text;
    bool regex = false;
    std::string sort = "name";
    bool desc = false;
    int64_t limit = 50, offset = 0;
    bool caseSens = false, wholeWord = false, files = false, folders = false;
  };
  // Queries without name terms or fragments matched ignoring case come
  // first: a mapped snapshot derives folded names and pinyin keys only
  // once a query needs them.
  std::vector<Ask> asks = {
      {"ext:log"},
      {"ext:pdf;txt"},
      {"!ext:dat"},
      {"file:"},
      {"folder:"},
      {"size:>100"},
      {"dm:2025"},
      {"^f[0-9]+\\.dat$", true},
      {"(?i)report", true},
      {"([", true},
      {"", false, "path"},
      {"Report", false, "name", false, 50, 0, true},
      {"r\xC3\xA9sum\xC3\xA9", false, "path", false, 50, 0, true},
  };
  for (const char* sort : {"name", "path", "size", "mtime", "ext"}) {
    for (const bool desc : {false, true}) asks.push_back({"", false, sort, desc, 20, 100});
  }
  for (const char* text : {"f1",
                           "report",
                           "REPORT",
                           "rep*",
                           "*.pdf",
                           "*ULTIMATE*",
                           "f?.dat",
                           "caf\xC3\xA9",
                           "resume",
                           "r\xC3\xA9sum\xC3\xA9",
                           "bg",
                           "baogao",
                           "zw",
                           "\xE4\xB8\xAD",
                           "path:logs f2",
                           "path:data/docs",
                           "path:bulk !f1",
                           "loose",
                           "data",
                           "\"notes.txt\"",
                           "f1 ww:yes"}) {
    asks.push_back({text});
  }
  for (const char* sort : {"name", "path", "size", "mtime", "ext"}) {
    for (const bool desc : {false, true}) asks.push_back({"f", false, sort, desc, 7, 3});
  }
  asks.push_back({"f1", false, "size", true, 5, 0, false, false, true});
  asks.push_back({"o", false, "name", false, 50, 0, false, false, false, true});
  for (const Ask& a : asks) {
    const std::string what = label + ": " + a.text + " by " + a.sort + (a.desc ? " desc" : "");
    const auto q = MakeQuery(
        SearchRequest{a.text, a.regex, a.limit, a.offset, a.sort, a.desc, a.caseSens, a.wholeWord, a.files, a.folders});
    if (!q) {
      ADD_FAILURE() << what << ": " << q.error().message();
      continue;
    }
    auto g = got.Search(*q);
    auto w = want.Search(*q);
    ASSERT_EQ(g.has_value(), w.has_value()) << what;
    if (!w) {
      EXPECT_EQ(g.error().message(), w.error().message()) << what;
      continue;
    }
    EXPECT_EQ(g->Total, w->Total) << what;
    EXPECT_EQ(g->Returned, w->Returned) << what;
    EXPECT_EQ(g->Offset, w->Offset) << what;
    EXPECT_EQ(g->Truncated, w->Truncated) << what;
    ASSERT_EQ(g->Hits.size(), w->Hits.size()) << what;
    for (size_t i = 0; i < w->Hits.size(); ++i) {
      const Hit &x = g->Hits[i], &y = w->Hits[i];
      EXPECT_EQ(std::tie(x.Path, x.Name, x.Size, x.Mtime, x.Ext, x.Dir),
                std::tie(y.Path, y.Name, y.Size, y.Mtime, y.Ext, y.Dir))
          << what << " hit " << i;
    }
  }
}

// Records, arena, extensions, derived keys and statistics of two indexes
// agree; paths agree up to the separator the style joins with.
void expectSameIndex(const Index& want, const Index& got) {
  Stats a = want.Stats(), b = got.Stats();
  EXPECT_EQ(a.Entries, b.Entries);
  EXPECT_EQ(a.Files, b.Files);
  EXPECT_EQ(a.Dirs, b.Dirs);
  EXPECT_EQ(a.Roots, b.Roots);
  EXPECT_EQ(a.NameBytes, b.NameBytes);
  EXPECT_EQ(a.Records, b.Records);
  EXPECT_EQ(a.Deleted, b.Deleted);
  EXPECT_EQ(a.BuiltAt, b.BuiltAt);
  EXPECT_EQ(want.Len(), got.Len());
  ASSERT_EQ(want.style(), got.style());
  EXPECT_EQ(want.Roots(), got.Roots());

  base::ReaderLock la(want.mu());
  base::ReaderLock lb(got.mu());
  ASSERT_EQ(want.recordCountLocked(), got.recordCountLocked());
  ASSERT_EQ(got.nameStartsLocked().size(), static_cast<size_t>(got.recordCountLocked()));
  ASSERT_EQ(got.nameHeadsLocked().size(), static_cast<size_t>(got.recordCountLocked()));
  ASSERT_GE(got.suffixFreeLocked().size() * 64, static_cast<size_t>(got.recordCountLocked()));
  EXPECT_EQ(want.arenaLocked(), got.arenaLocked());
  ASSERT_EQ(want.extCountLocked(), got.extCountLocked());
  for (size_t e = 1; e <= want.extCountLocked(); ++e) {
    const auto id = static_cast<uint16_t>(e);
    EXPECT_EQ(want.extOfID(id), got.extOfID(id));
    EXPECT_EQ(got.extIDLocked(std::string(got.extOfID(id))), id);
  }
  for (int32_t id = 0; id < want.recordCountLocked(); ++id) {
    const Record& r = want.recLocked(id);
    EXPECT_EQ(got.nameStartsLocked()[static_cast<size_t>(id)], got.recLocked(id).NameOff) << id;
    EXPECT_EQ(got.extIdsLocked()[static_cast<size_t>(id)], extColumnOf(got.recLocked(id))) << id;
    EXPECT_EQ(got.nameHeadsLocked()[static_cast<size_t>(id)], nameHeadOf(got.recLocked(id), got.arenaLocked())) << id;
    EXPECT_EQ(bitsTest(got.suffixFreeLocked(), id), suffixFreeOf(got.recLocked(id), got.arenaLocked())) << id;
    const Record& l = got.recLocked(id);
    EXPECT_EQ(r.NameOff, l.NameOff);
    EXPECT_EQ(r.NameLen, l.NameLen);
    EXPECT_EQ(r.Parent, l.Parent);
    EXPECT_EQ(int64_t{r.Size}, int64_t{l.Size});  // copies: packed fields bind no references
    EXPECT_EQ(int64_t{r.Mtime}, int64_t{l.Mtime});
    EXPECT_EQ(r.Ext, l.Ext);
    EXPECT_EQ(r.Flags, l.Flags);
    EXPECT_EQ(r.FRN, l.FRN);
    EXPECT_EQ(want.pathLocked(id), got.pathLocked(id));
    std::string_view f1, f2, p1, p2, i1, i2;
    EXPECT_EQ(want.foldedNameLocked(id, &f1), got.foldedNameLocked(id, &f2));
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(want.pinyinOfLocked(id, &p1, &i1), got.pinyinOfLocked(id, &p2, &i2));
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(i1, i2);
  }
}

TEST(SnapshotTest, RoundTrips) {
  struct Case {
    PathStyle style;
    Compression c;
    int bulk;
  };
  // 9000 bulk records make the encoder use several threads.
  const Case cases[] = {{kPosix, Compression::None, 9000},
                        {kPosix, Compression::Zstd, 9000},
                        {kWin, Compression::None, 300},
                        {kWin, Compression::Zstd, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.style == kPosix ? "posix " : "windows ") + CompressionName(c.c));
    tempDir dir;
    ASSERT_TRUE(dir.ok());
    const auto ix = sampleIndex(c.style, c.bulk);
    // The directory of the snapshot is created as needed.
    const std::string path = dir.path("state/sub/index.snapshot");
    const auto saved = SaveBase(*ix, path, c.c, 0);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_EQ(saved->Version, 3u);
    EXPECT_EQ(saved->Compression(), c.c);
    EXPECT_NE(saved->BaseID, 0u);
    EXPECT_EQ(saved->FileBytes, static_cast<int64_t>(readFile(path).size()));
    EXPECT_EQ(saved->Records, ix->Stats().Records);
    EXPECT_EQ(saved->Deleted, ix->Stats().Deleted);

    SnapshotInfo onError;
    auto loaded = LoadWithInfo(path, &onError, c.style);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    const Index& got = *loaded->index;
    const SnapshotInfo& info = loaded->info;
    EXPECT_EQ(info.BaseID, saved->BaseID);
    EXPECT_EQ(info.HeaderFlags, saved->HeaderFlags);
    EXPECT_EQ(info.PayloadBytes, saved->PayloadBytes);
    EXPECT_EQ(info.FileBytes, saved->FileBytes);
    EXPECT_EQ(info.TableSlots, saved->TableSlots);
    EXPECT_FALSE(info.JournalReplayed);
    EXPECT_FALSE(info.JournalIgnored);
    expectSameIndex(*ix, got);

    // The path table comes back slot for slot, tombstones included: saving
    // the loaded index gives the same payload.
    const parts want(saveToBytes(*ix, dir.path("a")));
    const parts again(saveToBytes(got, dir.path("b")));
    EXPECT_EQ(want.payload, again.payload);
    const std::vector<int32_t> slots = want.slotValues();
    EXPECT_GT(std::count_if(slots.begin(), slots.end(), [](int32_t v) { return v < 0; }), 0);

    {
      base::ReaderLock lock(ix->mu());
      for (int32_t id = 0; id < ix->recordCountLocked(); ++id) {
        const std::string p = ix->pathLocked(id);
        const auto [found, ok] = got.Lookup(p);
        if (ix->recLocked(id).Deleted()) {
          EXPECT_FALSE(ok) << p;
        } else {
          EXPECT_TRUE(ok) << p;
          EXPECT_EQ(found, id) << p;
        }
      }
      // Derived keys were rebuilt: pinyin initials and folded names match.
      auto names = [&](const std::string& text) {
        std::set<std::string> out;
        const auto r = got.Search(*ParseQuery(text));
        EXPECT_TRUE(r.has_value());
        for (const Hit& h : r->Hits) out.insert(h.Name);
        return out;
      };
      EXPECT_EQ(names("zw"), (std::set<std::string>{"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87.txt"}));
      EXPECT_EQ(names("baogao"), (std::set<std::string>{"\xE6\x8A\xA5\xE5\x91\x8A.docx"}));
      EXPECT_EQ(names("r\xC3\xA9sum\xC3\xA9"), (std::set<std::string>{"R\xC3\x89SUM\xC3\x89.pdf"}));
      if (c.style == kPosix) {
        EXPECT_TRUE(got.IsDir("/data/Caf\xC3\xA9"));
      }
    }
  }
}

// The loaded table's counters match its slots: it grows and rehashes after
// exactly the edits the original needs.
TEST(SnapshotTest, LoadedTableCounters) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  Index ix(kPosix);
  ix.AddRoot("/r");
  std::vector<AddItem> items;
  for (int i = 0; i < 1000; ++i) items.push_back({"/r/f" + std::to_string(i), fileOf(i), 0});
  ix.AddBatch(items);
  for (int i = 0; i < 100; ++i) ix.RemovePath("/r/f" + std::to_string(i));
  const std::string path = dir.path("index.snapshot");
  const std::vector<int32_t> slots = parts(saveToBytes(ix, path)).slotValues();
  const auto len = static_cast<int64_t>(slots.size());
  const auto count = std::count_if(slots.begin(), slots.end(), [](int32_t v) { return v > 0; });
  const auto tombs = std::count_if(slots.begin(), slots.end(), [](int32_t v) { return v < 0; });
  ASSERT_EQ(len, 2048);
  ASSERT_EQ(count, 901);
  ASSERT_EQ(tombs, 100);

  auto slotsAfter = [&](const Index& x) { return parts(saveToBytes(x, dir.path("probe"))).slotValues(); };
  // An insert grows the table when it finds count*10+10 >= len*7.
  const int64_t growAt = (len * 7 - 10 + 9) / 10;
  auto a = Load(path, kPosix);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  for (int64_t i = count; i < growAt; ++i) (*a)->AddPath("/r/n" + std::to_string(i), fileOf(1));
  EXPECT_EQ(static_cast<int64_t>(slotsAfter(**a).size()), len);
  (*a)->AddPath("/r/last", fileOf(1));
  EXPECT_EQ(static_cast<int64_t>(slotsAfter(**a).size()), 2 * len);

  // A removal rehashes the table once tombs*4 > len.
  auto b = Load(path, kPosix);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  int next = 100;
  for (int64_t t = tombs; t < len / 4; ++t) ASSERT_TRUE((*b)->RemovePath("/r/f" + std::to_string(next++)));
  auto negatives = [](const std::vector<int32_t>& v) {
    return std::count_if(v.begin(), v.end(), [](int32_t x) { return x < 0; });
  };
  EXPECT_EQ(negatives(slotsAfter(**b)), len / 4);
  ASSERT_TRUE((*b)->RemovePath("/r/f" + std::to_string(next)));
  EXPECT_EQ(negatives(slotsAfter(**b)), 0);
}

// Saving takes only the read lock while encoding; edits go on around it
// and every file holds one consistent state.
TEST(SnapshotTest, SaveWhileEditing) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  Index ix(kPosix);
  ix.AddRoot("/r");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop; ++i) ix.AddPath("/r/f" + std::to_string(i), fileOf(i));
  });
  int64_t last = 0;
  for (int round = 0; round < 5; ++round) {
    const std::string path = dir.path("s" + std::to_string(round));
    ASSERT_TRUE(SaveBase(ix, path, round % 2 == 0 ? Compression::None : Compression::Zstd, 0).has_value());
    const auto loaded = Load(path, kPosix);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    const int64_t n = (*loaded)->Len();
    EXPECT_GE(n, last);
    last = n;
    EXPECT_TRUE((*loaded)->Lookup("/r/f" + std::to_string(n - 2)).second || n < 2);
  }
  stop = true;
  writer.join();
}

TEST(SnapshotTest, BaseIDsAndInfo) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto ix = sampleIndex(kPosix, 10);
  const std::string path = dir.path("index.snapshot");
  const auto first = SaveBase(*ix, path, Compression::None, 0);
  const auto second = SaveBase(*ix, path, Compression::Zstd, 0);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->BaseID, second->BaseID);
  const auto fixed = SaveBase(*ix, path, Compression::None, 12345);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->BaseID, 12345u);
  EXPECT_TRUE(fixed->SupportsJournal());

  const auto info = ReadSnapshotInfo(path);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->BaseID, 12345u);
  EXPECT_EQ(info->Version, 3u);
  EXPECT_EQ(info->Records, fixed->Records);
  EXPECT_EQ(info->NameBytes, fixed->NameBytes);
  EXPECT_EQ(info->Exts, fixed->Exts);
  EXPECT_EQ(info->Roots, 2);
  EXPECT_EQ(info->TableSlots, fixed->TableSlots);
  EXPECT_EQ(info->Deleted, fixed->Deleted);
  EXPECT_EQ(info->PayloadBytes, fixed->PayloadBytes);
  EXPECT_EQ(info->FileBytes, fixed->FileBytes);
  EXPECT_EQ(info->BuiltAt, ix->Stats().BuiltAt);

  std::set<uint64_t> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(newBaseID());
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids.count(0), 0u);
}

TEST(SnapshotTest, ParseCompression) {
  struct Case {
    std::string text;
    Compression want;
    std::string err;
  };
  const Case cases[] = {
      {"", Compression::None, ""},
      {"none", Compression::None, ""},
      {"  None\t", Compression::None, ""},
      {"zstd", Compression::Zstd, ""},
      {" ZSTD ", Compression::Zstd, ""},
      {"gzip", Compression::None, "unsupported snapshot compression \"gzip\" (want none or zstd)"},
      {" lz4\n", Compression::None, "unsupported snapshot compression \" lz4\\n\" (want none or zstd)"},
  };
  for (const Case& c : cases) {
    const auto got = ParseCompression(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_STREQ(CompressionName(Compression::None), "none");
  EXPECT_STREQ(CompressionName(Compression::Zstd), "zstd");
}

TEST(SnapshotTest, MissingFiles) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("absent/index.snapshot");
  const auto info = ReadSnapshotInfo(path);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(platform::IsNotExist(info.error()));
  EXPECT_EQ(info.error().message(), "open " + path + ": " + testutil::ErrorText(testutil::FsError::noSuchPath));
  SnapshotInfo onError;
  onError.Records = 99;
  const auto loaded = LoadWithInfo(path, &onError);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(platform::IsNotExist(loaded.error()));
  EXPECT_EQ(onError.Records, 0);
  EXPECT_TRUE(platform::IsNotExist(Load(path, kPosix).error()));
}

TEST(SnapshotTest, FailedSaveKeepsThePreviousFile) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto ix = sampleIndex(kPosix, 10);

  // Below a regular file: the directory cannot be made.
  writeFile(dir.path("plain"), "keep");
  const auto under = SaveBase(*ix, dir.path("plain/index.snapshot"), Compression::None, 0);
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(readFile(dir.path("plain")), "keep");

  // A rename onto a directory fails: the .tmp goes.
  const std::string target = dir.path("taken");
  std::filesystem::create_directories(target + "/child");
  const auto taken = SaveBase(*ix, target, Compression::None, 0);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message().rfind("rename " + target + ".tmp " + target + ": ", 0), 0u)
      << taken.error().message();
  EXPECT_FALSE(exists(target + ".tmp"));
  EXPECT_TRUE(exists(target + "/child"));
}

TEST(SnapshotTest, AFailedWriteKeepsThePreviousFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "the write is made to fail by a file size limit (setrlimit), which Windows does not have";
#else
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto ix = sampleIndex(kPosix, 10);

  // A write that fails (a file size limit the snapshot exceeds): the old
  // snapshot stays and the .tmp goes.
  const std::string path = dir.path("index.snapshot");
  ASSERT_TRUE(SaveBase(*ix, path, Compression::None, 0).has_value());
  const std::string before = readFile(path);
  {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 16;
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<base::Result<SnapshotInfo>> failed;
    for (Compression c : {Compression::None, Compression::Zstd}) failed.push_back(SaveBase(*ix, path, c, 0));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);
    for (const auto& full : failed) {
      ASSERT_FALSE(full.has_value());
      EXPECT_EQ(full.error().message(), "write " + path + ".tmp: file too large");
      EXPECT_FALSE(exists(path + ".tmp"));
      EXPECT_EQ(readFile(path), before);
    }
  }
#endif
}

class SnapshotSpecialFileTest : public testing::TestWithParam<testutil::SpecialKind> {};

TEST_P(SnapshotSpecialFileTest, ReadersRefuseWhatIsNotARegularFile) {
  const testutil::SpecialKind kind = GetParam();
  if (const char* why = testutil::WhyNoSpecial(kind)) GTEST_SKIP() << why;
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("index.snapshot");
  ASSERT_TRUE(testutil::MakeSpecial(path, kind));
  base::Error infoErr, loadErr;
  EXPECT_TRUE(testutil::FinishesWithin(
      std::chrono::seconds(5),
      [&] {
        infoErr = ReadSnapshotInfo(path).error();
        loadErr = LoadWithInfo(path, nullptr).error();
      },
      [&] { testutil::ReleaseFifo(path); }));
  for (const base::Error& err : {infoErr, loadErr}) {
    EXPECT_EQ(err.message(), "open " + path + ": not a regular file");
    EXPECT_FALSE(platform::IsNotExist(err));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SnapshotSpecialFileTest, testing::ValuesIn(testutil::kSpecialKinds),
                         [](const testing::TestParamInfo<testutil::SpecialKind>& info) {
                           return testutil::SpecialTestName(info.param);
                         });

// A small valid snapshot to damage: 5 records, 2 extensions, 1 root.
std::string smallSnapshot(const tempDir& dir) {
  Index ix(kPosix);
  ix.AddRoot("/r");
  ix.AddPath("/r/a.txt", fileOf(1));
  ix.AddPath("/r/b.md", fileOf(2));
  ix.AddPath("/r/d", kDir);
  ix.AddPath("/r/d/c.txt", fileOf(3));
  return saveToBytes(ix, dir.path("small"));
}

TEST(SnapshotTest, LoadErrors) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const parts good(smallSnapshot(dir));
  ASSERT_EQ(get32(good.header, kOffRecords), 5u);
  ASSERT_EQ(get32(good.header, kOffExts), 2u);
  const size_t lastExt = good.roots - 4;  // "md": length 2 and 2 bytes
  ASSERT_EQ(good.payload.substr(lastExt + 2, 2), "md");

  auto withHeader = [&](size_t at, uint32_t v) {
    parts p = good;
    put32(p.header, at, v);
    return p;
  };
  auto withPayload64 = [&](uint64_t v) {
    parts p = good;
    put64(p.header, kOffPayload, v);
    return p;
  };
  auto withRecord = [&](int row, size_t field, uint32_t v) {
    parts p = good;
    put32(p.payload, static_cast<size_t>(row) * kSnapshotRecordBytes + field, v);
    return p.file();
  };
  auto withLastExtLen = [&](uint16_t len) {
    parts p = good;
    put16(p.payload, lastExt, len);
    return p.file();
  };
  const std::string file = good.file();
  std::string badMagic = file;
  badMagic[0] = 'X';
  const uint64_t minimum = good.payload.size() - (good.roots - good.exts);  // extensions not counted
  parts mismatch = good;
  mismatch.payload += "x";
  put64(mismatch.header, kOffPayload, mismatch.payload.size());
  // A row that is wrong twice reports its name first.
  parts both = good;
  put32(both.payload, kSnapshotRecordBytes + 4, 1000);
  put32(both.payload, kSnapshotRecordBytes + 8, 5);
  const std::string cut = good.payload;

  struct Case {
    std::string name;
    std::string bytes;
    std::string err;
  };
  const Case cases[] = {
      {"empty", "", "truncated index snapshot header"},
      {"47 bytes", file.substr(0, 47), "truncated index snapshot header"},
      {"v2 of 50 bytes", file.substr(0, 50), "truncated index snapshot header"},
      {"bad magic", badMagic, "not a locator index snapshot"},
      {"version 4", withHeader(8, 4).file(), "unsupported snapshot version 4"},
      {"version 0", withHeader(8, 0).file(), "unsupported snapshot version 0"},
      {"huge version", withHeader(8, 0xFFFFFFFFu).file(), "unsupported snapshot version 4294967295"},
      {"24 slots", withHeader(kOffSlots, 24).file(), "index snapshot has an invalid path table size"},
      {"8 slots", withHeader(kOffSlots, 8).file(), "index snapshot has an invalid path table size"},
      {"one extra byte", file + "x", "index snapshot has an invalid payload size"},
      {"payload below minimum", withPayload64(minimum - 1).file(), "index snapshot has an invalid payload size"},
      {"payload above 16 GiB", withPayload64((uint64_t{16} << 30) + 1).zstdFile(good.payload),
       "index snapshot has an invalid payload size"},
      {"2^32-1 records", withHeader(kOffRecords, 0xFFFFFFFFu).zstdFile(good.payload),
       "index snapshot has an invalid payload size"},
      {"payload size mismatch", mismatch.file(), "index snapshot payload size mismatch"},
      {"parent == records", withRecord(1, 8, 5), "index snapshot parent out of range"},
      {"name past the arena", withRecord(2, 4, static_cast<uint32_t>(good.exts - good.arena)),
       "index snapshot name out of range"},
      {"name offset past the arena", withRecord(2, 0, 0xFFFFFFF0u), "index snapshot name out of range"},
      {"name before parent", both.file(), "index snapshot name out of range"},
      {"zstd without payload", good.zstdFile("").substr(0, kSnapshotHeaderV2), "truncated index snapshot"},
      // Uncompressed sections that validation cannot see short: an
      // extension that runs into the roots and slots.
      {"extension count", withHeader(kOffExts, 100000).file(), "truncated extension table"},
      {"extension too long", withLastExtLen(static_cast<uint16_t>(cut.size() - lastExt)),
       "truncated extension table"},
      {"roots short", withLastExtLen(static_cast<uint16_t>(cut.size() - lastExt - 4)),
       "truncated index snapshot roots"},
      {"slots short", withLastExtLen(2 + 4), "truncated index snapshot path table"},
      // A zstd stream that ends inside each section.
      {"zstd records", good.zstdFile(cut.substr(0, 2 * kSnapshotRecordBytes + 7)), "truncated index snapshot"},
      {"zstd arena", good.zstdFile(cut.substr(0, good.arena + 3)), "truncated index snapshot"},
      {"zstd extension length", good.zstdFile(cut.substr(0, good.exts + 1)), "truncated extension table"},
      {"zstd extension text", good.zstdFile(cut.substr(0, good.exts + 3)), "truncated extension table"},
      {"zstd roots", good.zstdFile(cut.substr(0, good.roots + 2)), "truncated index snapshot roots"},
      {"zstd slots", good.zstdFile(cut.substr(0, cut.size() - 1)), "truncated index snapshot path table"},
      {"zstd damaged", good.zstdFile(cut).substr(0, kSnapshotHeaderV2) + std::string(100, '\x55'),
       "truncated index snapshot"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path("case.snapshot");
    writeFile(path, c.bytes);
    SnapshotInfo info;
    const auto got = LoadWithInfo(path, &info);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.err) << c.name;
    // A one-shot search falls back to the loader and so fails alike.
    const auto searched = OpenForSearch(path);
    ASSERT_FALSE(searched.has_value()) << c.name;
    EXPECT_EQ(searched.error().message(), c.err) << c.name;
    if (c.bytes.size() >= kSnapshotHeaderV2 && c.bytes[0] == 'O' && c.err.find("version") == std::string::npos) {
      EXPECT_EQ(info.FileBytes, static_cast<int64_t>(c.bytes.size())) << c.name;
      EXPECT_EQ(info.Version, 2u) << c.name;
      EXPECT_EQ(info.Records, get32(c.bytes, kOffRecords)) << c.name;
    }
  }
}

TEST(SnapshotTest, LoadsUnusualButValidFiles) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const parts good(smallSnapshot(dir));
  const std::string path = dir.path("case.snapshot");

  // A negative parent other than -1 is an anchor.
  parts anchor = good;
  put32(anchor.payload, 1 * kSnapshotRecordBytes + 8, static_cast<uint32_t>(-5));
  writeFile(path, anchor.file());
  auto a = Load(path, kPosix);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  {
    base::ReaderLock lock((*a)->mu());
    EXPECT_EQ((*a)->recLocked(1).Parent, -5);
    EXPECT_EQ((*a)->pathLocked(1), "a.txt");
  }

  // Names out of id order (rows 1 and 4 trade names): searches still find
  // each under its own record.
  parts swapped = good;
  const uint32_t off1 = get32(good.payload, 1 * kSnapshotRecordBytes);
  put32(swapped.payload, 1 * kSnapshotRecordBytes, get32(good.payload, 4 * kSnapshotRecordBytes));
  put32(swapped.payload, 4 * kSnapshotRecordBytes, off1);
  writeFile(path, swapped.file());
  auto s = Load(path, kPosix);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  {
    // Closed before the file is rewritten (Windows keeps a mapped file).
    auto inPlace = OpenForSearch(path, kPosix);
    ASSERT_TRUE(inPlace.has_value()) << inPlace.error().message();
    EXPECT_TRUE(inPlace->mapped());
    expectSameAnswers(*inPlace, **s, "names out of id order");
  }
  for (const auto& [text, want] : {std::pair{"a.txt", "/r/d/a.txt"}, std::pair{"c.txt", "/r/c.txt"}}) {
    auto q = ParseQuery(text);
    ASSERT_TRUE(q.has_value());
    auto res = (*s)->Search(*q);
    ASSERT_TRUE(res.has_value());
    ASSERT_EQ(res->Hits.size(), 1u) << text;
    EXPECT_EQ(res->Hits[0].Path, want);
  }

  // Bytes after the payload inside the zstd stream are never read.
  writeFile(path, good.zstdFile(good.payload + std::string(1000, 'z')));
  auto z = LoadWithInfo(path, nullptr, kPosix);
  ASSERT_TRUE(z.has_value()) << z.error().message();
  EXPECT_TRUE(z->info.UsesZstd());
  EXPECT_EQ(z->index->Lookup("/r/d/c.txt"), (std::pair<int32_t, bool>{4, true}));

  // Version 1: a 48-byte header without base id, flags or payload size.
  std::string v1(kSnapshotHeaderV1, '\0');
  std::memcpy(v1.data(), kSnapshotMagic, 8);
  put32(v1, 8, 1);
  put64(v1, 16, 777);
  for (size_t i = 0; i < 6; ++i) put32(v1, 24 + 4 * i, get32(good.header, kOffRecords + 4 * i));
  writeFile(path, v1 + good.payload);
  auto one = LoadWithInfo(path, nullptr, kPosix);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->info.Version, 1u);
  EXPECT_EQ(one->info.BaseID, 0u);
  EXPECT_FALSE(one->info.SupportsJournal());
  EXPECT_EQ(one->info.FileBytes, static_cast<int64_t>(v1.size() + good.payload.size()));
  EXPECT_EQ(one->index->Stats().BuiltAt, 777);
  EXPECT_EQ(one->index->Lookup("/r/b.md"), (std::pair<int32_t, bool>{2, true}));
  EXPECT_EQ(one->index->Roots(), std::vector<std::string>{"/r"});
  {
    auto oneInPlace = OpenForSearch(path, kPosix);
    ASSERT_TRUE(oneInPlace.has_value()) << oneInPlace.error().message();
    EXPECT_TRUE(oneInPlace->mapped());
    expectSameAnswers(*oneInPlace, *one->index, "version 1");
  }
  const auto info = ReadSnapshotInfo(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Version, 1u);
  EXPECT_EQ(info->Records, 5);

  // Version 1 with less than the counts require, and with enough for them
  // but not for the extensions too.
  const size_t extBytes = good.roots - good.exts;
  writeFile(path, v1 + good.payload.substr(0, good.payload.size() - extBytes - 1));
  const auto shortV1 = Load(path, kPosix);
  ASSERT_FALSE(shortV1.has_value());
  EXPECT_EQ(shortV1.error().message(), "truncated index snapshot");
  writeFile(path, v1 + good.payload.substr(0, good.payload.size() - 1));
  const auto shortSlots = Load(path, kPosix);
  ASSERT_FALSE(shortSlots.has_value());
  EXPECT_EQ(shortSlots.error().message(), "truncated index snapshot path table");
}

// A stream of several frames whose block boundaries do not line up with
// the reader's buffers loads whole.
TEST(SnapshotTest, ZstdFramesOfAnySize) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto ix = sampleIndex(kPosix, 9000);
  const parts good(saveToBytes(*ix, dir.path("plain")));
  ASSERT_GT(good.payload.size(), 300'000u);
  const std::string path = dir.path("frames");
  for (const size_t tail : {1u, 30'000u, 60'000u, 100'000u, 100'001u, 131'072u}) {
    std::string h = good.header;
    put32(h, kOffFlags, kSnapshotFlagZstd);
    const size_t split = good.payload.size() - tail;
    writeFile(path, h + zstdFrame(good.payload.substr(0, split)) + zstdFrame(good.payload.substr(split)));
    const auto loaded = Load(path, kPosix);
    ASSERT_TRUE(loaded.has_value()) << tail << ": " << loaded.error().message();
    EXPECT_EQ((*loaded)->Len(), ix->Len());
  }
}

// The highest resident set of this process so far, in KiB.
int64_t peakResidentKiB() {
#if defined(_WIN32)
  return platform::ReadMemoryFigures().peakResidentBytes / 1024;
#else
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
#endif
}

// A tiny compressed file that claims huge tables fails as soon as its
// bytes run out, without allocating for the claim.
// Any one bit flipped anywhere in a saved snapshot, raw or compressed, is
// refused by the loader and by the one-shot search, never read as another
// index; a flip the structure cannot show is a checksum mismatch.
TEST(SnapshotTest, EveryFlippedBitIsRefused) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  Index ix(kPosix);
  ix.AddRoot("/r");
  ix.AddPath("/r/a.txt", fileOf(1));
  ix.AddPath("/r/d", kDir);
  ix.AddPath("/r/d/f9.txt", fileOf(3));
  for (const Compression c : {Compression::None, Compression::Zstd}) {
    SCOPED_TRACE(CompressionName(c));
    const std::string good = saveToBytes(ix, dir.path(std::string("flip-") + CompressionName(c)), c);
    ASSERT_EQ(get32(good, 8), 3u);
    const std::string path = dir.path("flipped.snapshot");
    int mismatches = 0;
    // Every byte of the header, rows, names and extensions; the path
    // table's slots (most of the file) sampled.
    for (size_t at = 0; at < good.size(); at += at < 512 ? 1 : 37) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
      writeFile(path, bad);
      const auto loaded = LoadWithInfo(path, nullptr, kPosix);
      ASSERT_FALSE(loaded.has_value()) << "byte " << at;
      mismatches += loaded.error().message() == "index snapshot checksum mismatch";
      if (c == Compression::Zstd) continue;  // the one-shot search would load it as above
      const auto searched = OpenForSearch(path, kPosix);
      ASSERT_FALSE(searched.has_value()) << "byte " << at;
      EXPECT_EQ(searched.error().message(), loaded.error().message()) << "byte " << at;
    }
    EXPECT_GT(mismatches, 0);
    // Bytes added after the end are damage too.
    writeFile(path, good + "x");
    const auto longer = LoadWithInfo(path, nullptr, kPosix);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().message(), c == Compression::Zstd ? "index snapshot checksum mismatch"
                                                               : "index snapshot has an invalid payload size");
  }
}

TEST(SnapshotTest, HugeClaimsInATinyFile) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const parts good(smallSnapshot(dir));
  const std::string path = dir.path("case.snapshot");
  struct Case {
    size_t field;
    uint32_t value;
    std::string err;
  };
  const Case cases[] = {
      {kOffRecords, 429'496'000, "truncated index snapshot"},  // almost 16 GiB of rows
      {kOffArena, 0xFFFFFFFFu, "truncated index snapshot"},
      {kOffExts, 0xFFFFFFFFu, "truncated extension table"},
      {kOffRoots, 0x7FFFFFFFu, "truncated index snapshot roots"},
      {kOffSlots, 0x80000000u, "truncated index snapshot path table"},
  };
  const int64_t peakBefore = peakResidentKiB();
  for (const Case& c : cases) {
    parts p = good;
    put32(p.header, c.field, c.value);
    uint64_t minimum = uint64_t{get32(p.header, kOffRecords)} * kSnapshotRecordBytes + get32(p.header, kOffArena) +
                       uint64_t{get32(p.header, kOffRoots)} * 4 + uint64_t{get32(p.header, kOffSlots)} * 4;
    put64(p.header, kOffPayload, std::max<uint64_t>(minimum, p.payload.size()));
    writeFile(path, p.zstdFile(p.payload));
    const auto start = std::chrono::steady_clock::now();
    const auto got = Load(path, kPosix);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message(), c.err) << c.field;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.field;
  }
  EXPECT_LT(peakResidentKiB() - peakBefore, 256 * 1024);
}

// Edits journaled after a save are replayed on load, when the journal
// continues that snapshot.
TEST(SnapshotTest, JournalReplay) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto ix = sampleIndex(kPosix, 10);
  const std::string path = dir.path("index.snapshot");
  const std::string journal = dir.path("index.journal");
  const auto saved = SaveBase(*ix, path, Compression::Zstd, 0);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ix->SetJournalEnabled(true);
  ix->AddPath("/data/docs/new.txt", fileOf(5));
  ix->AddPath("/data/\xE5\x8C\x97\xE4\xBA\xAC.txt", fileOf(6));  // 北京.txt
  ix->RemovePath("/data/docs/notes.txt");
  ix->AddRoot("/opt");  // a put and an add-root
  const auto w = ix->WriteJournalTo(journal, saved->BaseID, 0);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_EQ(w->entries, 5);

  auto loaded = LoadWithInfo(path, nullptr, kPosix);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const SnapshotInfo& info = loaded->info;
  EXPECT_TRUE(info.JournalReplayed);
  EXPECT_FALSE(info.JournalIgnored);
  EXPECT_FALSE(info.JournalTorn);
  EXPECT_EQ(info.JournalEntries, w->entries);
  EXPECT_EQ(info.JournalBytes, w->bytes);
  const Index& got = *loaded->index;
  EXPECT_TRUE(got.Lookup("/data/docs/new.txt").second);
  EXPECT_FALSE(got.Lookup("/data/docs/notes.txt").second);
  EXPECT_EQ(got.Roots(), ix->Roots());
  EXPECT_EQ(got.Len(), ix->Len());
  // Derived keys are built after the replay.
  const auto bj = got.Search(*ParseQuery("bj"));
  ASSERT_TRUE(bj.has_value());
  ASSERT_EQ(bj->Hits.size(), 1u);
  EXPECT_EQ(bj->Hits[0].Name, "\xE5\x8C\x97\xE4\xBA\xAC.txt");

  // A journal cut inside its last frame keeps the intact ones.
  const std::string whole = readFile(journal);
  writeFile(journal, whole.substr(0, whole.size() - 3));
  auto torn = LoadWithInfo(path, nullptr, kPosix);
  ASSERT_TRUE(torn.has_value()) << torn.error().message();
  EXPECT_TRUE(torn->info.JournalTorn);
  EXPECT_EQ(torn->info.JournalEntries, 4);
  EXPECT_TRUE(torn->index->Lookup("/opt").second);
  EXPECT_FALSE(torn->index->HasRoot("/opt"));

  // A journal of another base is ignored; so is a damaged one.
  ASSERT_TRUE(ix->WriteJournalTo(journal, saved->BaseID + 1, 0).has_value());
  for (const bool damage : {false, true}) {
    if (damage) writeFile(journal, "not a journal at all, but long enough");
    auto other = LoadWithInfo(path, nullptr, kPosix);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_TRUE(other->info.JournalIgnored);
    EXPECT_FALSE(other->info.JournalReplayed);
    EXPECT_EQ(other->info.JournalEntries, 0);
    EXPECT_FALSE(other->index->Lookup("/data/docs/new.txt").second);
    EXPECT_TRUE(other->index->Lookup("/data/docs/notes.txt").second);
  }
}

// A one-shot search reads an uncompressed snapshot where it lies and answers
// as the loaded index does; a compressed one, or one with a change journal
// waiting beside it, is loaded instead.
TEST(SnapshotTest, SearchesInPlaceAsLoaded) {
  for (const PathStyle style : {kPosix, kWin}) {
    tempDir dir;
    ASSERT_TRUE(dir.ok());
    auto ix = sampleIndex(style, 300);
    auto s = [style](const std::string& p) { return spell(style, p); };
    ix->AddPath(s("/data/docs/ULTIMATE report.txt"), fileOf(500));
    const std::string path = dir.path("index.snapshot");
    const auto saved = SaveBase(*ix, path, Compression::None, 0);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    const std::string label = style == kPosix ? "posix" : "windows";
    {
      auto mapped = OpenForSearch(path, style);
      ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
      EXPECT_TRUE(mapped->mapped());
      auto loaded = Load(path, style);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      // A query that carries nothing but its text (parsed by the search)
      // as the first one that needs folded names and pinyin keys.
      for (const char* text : {"bg", "r\xC3\xA9sum\xC3\xA9"}) {
        auto fresh = OpenForSearch(path, style);
        ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
        Query q;
        q.Text = text;
        q.Limit = 50;
        auto g = fresh->Search(q);
        auto w = (*loaded)->Search(q);
        ASSERT_TRUE(g.has_value() && w.has_value()) << label << ": " << text;
        EXPECT_GT(w->Total, 0) << label << ": " << text;
        EXPECT_EQ(g->Total, w->Total) << label << ": " << text;
      }
      expectSameAnswers(*mapped, **loaded, label + " mapped");
      expectSameAnswers(*mapped, *ix, label + " mapped against the live index");
      // A save meanwhile replaces the file, and the map keeps the old one.
      // Windows refuses to replace a mapped file: the save fails (after its
      // retries) and leaves the file as it was.
      Index other(style);
      other.AddRoot(s("/elsewhere"));
      const auto replaced = SaveBase(other, path, Compression::None, 0);
#if defined(_WIN32)
      EXPECT_TRUE(replaced.has_value() || Load(path, style).has_value());
#else
      ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
#endif
      expectSameAnswers(*mapped, **loaded, label + " mapped, file replaced");
    }
    ASSERT_TRUE(SaveBase(*ix, path, Compression::None, saved->BaseID).has_value());

    // Edits in a journal beside the snapshot: loaded, journal replayed.
    ix->SetJournalEnabled(true);
    ix->AddPath(s("/data/docs/journaled report.txt"), fileOf(7));
    ix->RemovePath(s("/data/docs/notes.txt"));
    ASSERT_TRUE(ix->WriteJournalTo(dir.path("index.journal"), saved->BaseID, 0).has_value());
    {
      auto opened = OpenForSearch(path, style);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_FALSE(opened->mapped());
      expectSameAnswers(*opened, *ix, label + " with a journal");
    }
    ASSERT_TRUE(platform::RemoveFile(dir.path("index.journal")).ok());

    ASSERT_TRUE(SaveBase(*ix, path, Compression::Zstd, 0).has_value());
    auto packed = OpenForSearch(path, style);
    ASSERT_TRUE(packed.has_value()) << packed.error().message();
    EXPECT_FALSE(packed->mapped());
    expectSameAnswers(*packed, *ix, label + " compressed");
  }
}

// Two small valid snapshots, also the seed corpus of the fuzz target: set
// TRAWLD_SNAPSHOT_CORPUS to a directory to write them there.
TEST(SnapshotTest, SeedCorpus) {
  tempDir dir;
  ASSERT_TRUE(dir.ok());
  Index ix(kPosix);
  ix.AddRoot("/r");
  ix.AddPath("/r/\xE4\xB8\xAD\xE6\x96\x87.txt", fileOf(1));
  ix.AddPath("/r/Caf\xC3\xA9", kDir);
  ix.AddPath("/r/Caf\xC3\xA9/x.md", fileOf(2));
  ix.AddPath("/other/y", fileOf(3));
  ix.RemovePath("/r/Caf\xC3\xA9/x.md");
  const char* out = std::getenv("TRAWLD_SNAPSHOT_CORPUS");
  for (Compression c : {Compression::None, Compression::Zstd}) {
    const std::string path = dir.path(std::string("seed_") + CompressionName(c));
    ASSERT_TRUE(SaveBase(ix, path, c, 1).has_value());
    const auto loaded = Load(path, kPosix);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ((*loaded)->Len(), ix.Len());
    if (out != nullptr) writeFile(std::string(out) + "/seed_" + CompressionName(c), readFile(path));
  }
}

}  // namespace
}  // namespace trawld::index
