/*
 * Measures one volume through a single Volume handle and renders the outcome as text or JSON.
 * Probe opens the volume and queries its journal, then on request lists recent change records, and
 * on request collects enumerated records, builds a tree from them and resolves their paths. The
 * stages write into the caller's ProbeResult, so an error return keeps the figures of the stages
 * already done. ProbeText and the WriteJSON pair read only that result and need no open volume.
 */
#include "usn/probe.h"

#include <algorithm>
#include <cstdio>

#include "base/gotime.h"
#include "base/text.h"
#include "usn/build.h"

namespace trawld::usn {

namespace {

// The tail takes at most 69 characters (21 of fixed text, 8 hex digits, two numbers of up to 20),
// so 96 bytes hold it. The name is joined outside the buffer and may have any length.
std::string journalLine(const Record& r) {
  char tail[96];
  std::snprintf(tail, sizeof(tail), "  reason=0x%x frn=%llu usn=%lld", static_cast<unsigned>(r.Reason),
                static_cast<unsigned long long>(r.FRN), static_cast<long long>(r.USN));
  return r.Name + tail;
}

void writeList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

// Resets `out` before anything can fail, so a reused result carries nothing over. The early
// returns rely on Volume's destructor to close the handle.
base::Error Probe(std::shared_ptr<platform::VolumeDevice> device, std::string_view volume, std::string_view root,
                  int64_t limit, bool enumerate, int64_t journalCount, ProbeResult* out) {
  *out = ProbeResult{};
  // The clock starts before the open, so ElapsedMS also covers the journal listing and, when
  // enumerating, the tree and the path resolution.
  const int64_t start = base::MonotonicNanos();
  const auto elapsedMS = [&] { return (base::MonotonicNanos() - start) / base::kMillisecond; };

  base::Result<Volume> opened = OpenVolume(volume, std::move(device));
  if (!opened) return opened.error();
  Volume& v = *opened;
  base::Result<usn::Journal> journal = v.Journal();
  if (!journal) return journal.error();

  out->Volume = v.name();
  out->Journal = *journal;
  out->Root = root.empty() ? volumeRoot(volume) : std::string(root);

  if (journalCount > 0) {
    // Clamped to the first USN because older entries are gone and reading from them fails. With
    // first=100 and next=5000 the window would start below zero, so the read starts at 100.
    const int64_t from = std::max(journal->NextUSN - kProbeJournalWindow, journal->FirstUSN);
    // The visitor goes on after the list is full, so `n` counts the whole window while JournalList
    // stops at `journalCount`.
    auto [n, err] = v.ReadJournal(*journal, from, [&](const Record& r) {
      if (static_cast<int64_t>(out->JournalList.size()) < journalCount) out->JournalList.push_back(journalLine(r));
      return true;
    });
    out->JournalRead = n;
    if (!err.ok()) return err;
  }

  if (enumerate) {
    std::vector<Record> records;
    records.reserve(1 << 20);
    auto [n, err] = v.Enumerate(*journal, [&](const Record& r) {
      // Refuses the record after the cap, so exactly 4000000 records do not count as truncated;
      // one more does.
      if (static_cast<int64_t>(records.size()) >= kProbeMaxRecords) {
        out->Truncated = true;
        return false;
      }
      records.push_back(r);
      return true;
    });
    if (!err.ok()) return err;
    out->Records = n;
    // Paths need a second pass: a record names only its parent, which may be enumerated after it.
    Tree t = NewTree(records);
    out->TreeNodes = static_cast<int64_t>(t.Len());
    const std::string volRoot = volumeRoot(volume);
    const size_t sampleLimit = limit < 0 ? 10 : static_cast<size_t>(limit);
    for (const Record& r : records) {
      auto [path, ok] = t.Path(r.FRN, volRoot);
      if (!ok) {
        ++out->Unresolved;
        continue;
      }
      ++out->Resolved;
      // Copied, not moved, because the root test and Samples below still need the path.
      if (out->AnySamples.size() < 5) out->AnySamples.push_back(path);
      if (Within(path, out->Root)) {
        ++out->UnderRoot;
        ++(r.IsDir() ? out->Dirs : out->Files);
        if (out->Samples.size() < sampleLimit) out->Samples.push_back(std::move(path));
      }
    }
    out->ElapsedMS = elapsedMS();
    // 4000000 records in 2000 ms give 2000000 per second. A run under one millisecond leaves the
    // rate at 0 instead of dividing by zero.
    if (out->ElapsedMS > 0) out->RecordsPerS = out->Records * 1000 / out->ElapsedMS;
  } else {
    out->ElapsedMS = elapsedMS();
  }
  return v.Close();
}

// Takes the request's options again because a zero figure in the result can't tell "not asked for"
// from "none found".
std::string ProbeText(const ProbeResult& r, int64_t journalCount, bool enumerate) {
  std::string out;
  char line[256];
  out += base::StrCat("volume      ", r.Volume, "\n");
  std::snprintf(line, sizeof(line), "journal id  %llx\n", static_cast<unsigned long long>(r.Journal.ID));
  out += line;
  out += base::StrCat("journal usn first=", r.Journal.FirstUSN, " next=", r.Journal.NextUSN,
                      " lowest-valid=", r.Journal.LowestValidUSN, "\n");
  if (journalCount > 0) {
    out += base::StrCat("journal     ", r.JournalRead, " record(s) read\n");
    for (const std::string& l : r.JournalList) out += base::StrCat("  ", l, "\n");
  }
  if (enumerate) {
    out += base::StrCat("enumerated  ", r.Records, " records in ", r.ElapsedMS, " ms (", r.RecordsPerS, "/s)",
                        r.Truncated ? " [truncated]" : "", "\n");
    out += base::StrCat("tree        ", r.TreeNodes, " nodes, ", r.Resolved, " paths resolved, ", r.Unresolved,
                        " unresolved\n");
    for (const std::string& p : r.AnySamples) out += base::StrCat("  any: ", p, "\n");
    out += base::StrCat("under root  ", r.UnderRoot, " entries (", r.Files, " files, ", r.Dirs, " dirs) below ",
                        r.Root, "\n");
    for (const std::string& p : r.Samples) out += base::StrCat("  ", p, "\n");
  }
  return out;
}

void WriteJSON(base::JsonWriter& w, const usn::Journal& j) {
  w.BeginObject();
  w.Member("id", j.ID);
  w.Member("firstUsn", j.FirstUSN);
  w.Member("nextUsn", j.NextUSN);
  w.Member("lowestValidUsn", j.LowestValidUSN);
  w.Member("maxUsn", j.MaxUSN);
  w.Member("maximumSize", j.MaximumSize);
  w.Member("allocationDelta", j.AllocationDelta);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ProbeResult& r) {
  w.BeginObject();
  w.Member("volume", r.Volume);
  w.Member("root", r.Root);
  w.Key("journal");
  WriteJSON(w, r.Journal);
  w.Member("records", r.Records);
  w.Member("files", r.Files);
  w.Member("dirs", r.Dirs);
  w.Member("underRoot", r.UnderRoot);
  w.Member("truncated", r.Truncated);
  writeList(w, "samples", r.Samples);
  w.Member("treeNodes", r.TreeNodes);
  w.Member("resolved", r.Resolved);
  w.Member("unresolved", r.Unresolved);
  writeList(w, "anySamples", r.AnySamples);
  w.Member("elapsedMs", r.ElapsedMS);
  w.Member("recordsPerSecond", r.RecordsPerS);
  w.Member("journalRead", r.JournalRead);
  writeList(w, "journalSamples", r.JournalList);
  w.EndObject();
}

}  // namespace trawld::usn
