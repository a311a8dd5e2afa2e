/*
 * Fills the index from each volume's file records instead of walking directories. For each volume,
 * tryUSNScan notes the journal position, enumerates the records into a tree, has the tree hand
 * over each directory's entries, and may then start a follower thread that polls the journal from
 * the noted position. The exclusion filters sit between both sources and the index.
 * JournalFollowers owns the threads, and they hold a plain pointer to the index, so Join must
 * return before the index is destroyed.
 */
#include "scan/usn_scan.h"

#include <algorithm>
#include <iterator>

#include "index/index.h"
#include "platform/fileinfo.h"
#include "platform/path.h"
#include "scan/excl.h"
#include "usn/changes.h"

namespace trawld::scan {

void JournalFollowers::Start(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back(std::move(fn));
  ++started_;
}

void JournalFollowers::Join() {
  // The threads are taken out under the lock but joined outside it, so that Start and Started do
  // not block until the followers end. A second Join finds the list empty; a thread started after
  // the swap waits for the next Join.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

// Counts every thread ever started; Join does not lower it.
int64_t JournalFollowers::Started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

base::Result<std::vector<volumeGroup>> groupUSNRoots(platform::PathStyle style, const std::vector<std::string>& roots) {
  std::vector<volumeGroup> groups;
  for (const std::string& r : roots) {
    // `vol` is a view, so the group stores its own copy of the name.
    const std::string_view vol = platform::VolumeName(style, r);
    if (vol.empty()) return base::Error::Of(kErrUSNNeedsVolume);
    // The exact comparison puts "C:" and "c:" in separate groups.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const volumeGroup& g) { return g.volume == vol; });
    if (it == groups.end()) {
      groups.push_back(volumeGroup{std::string(vol), std::string(vol) + "\\", {}});
      // push_back may move the elements, so the iterator is taken again.
      it = std::prev(groups.end());
    }
    it->roots.push_back(r);
  }
  return groups;
}

// Moves a skipped item from the entry counts to Excluded. The counts work as a correction to what
// the walk counted: 10 entries with 2 files skipped end as 8 entries and 2 excluded.
bool skipUSNItem(const index::AddItem& item, const Excluder* ex, usn::BuildCounts* counts) {
  if (ex == nullptr || ex->Empty()) return false;
  const bool dir = (item.Info.Mode & index::kModeDir) != 0;
  if (!ex->SkipPath(item.Path, dir)) return false;
  --counts->Entries;
  --(dir ? counts->Dirs : counts->Files);
  ++counts->Excluded;
  return true;
}

std::vector<index::AddItem> filterUSNItems(std::vector<index::AddItem> items, const Excluder* ex,
                                           usn::BuildCounts* counts) {
  if (ex == nullptr || ex->Empty()) return items;
  std::vector<index::AddItem> kept;
  kept.reserve(items.size());
  for (index::AddItem& it : items) {
    if (!skipUSNItem(it, ex, counts)) kept.push_back(std::move(it));
  }
  return kept;
}

std::vector<usn::Record> filterUSNRecords(std::vector<usn::Record> records, const usn::ChangePaths& paths,
                                          const Excluder* ex) {
  if (ex == nullptr || ex->Empty()) return records;
  std::vector<usn::Record> kept;
  kept.reserve(records.size());
  for (usn::Record& r : records) {
    // An exclusion needs the full path, so a record that cannot be given one passes through.
    const std::string* parent = r.Name.empty() ? nullptr : usn::ParentPath(paths, r.ParentFRN);
    if (parent == nullptr || !ex->SkipPath(usn::joinPath(*parent, r.Name), r.IsDir())) kept.push_back(std::move(r));
  }
  return kept;
}

void addUSNEntries(index::Index& ix, usn::DirEntries& d, const Excluder* ex, usn::BuildCounts* counts) {
  if (ex == nullptr || ex->Empty()) {
    ix.AddBatchAt(d.Parent, d.Items, &d.Ids);
    return;
  }
  std::vector<index::AddItem> kept;
  std::vector<size_t> keptAt;
  for (size_t i = 0; i < d.Items.size(); ++i) {
    if (skipUSNItem(d.Items[i], ex, counts)) continue;
    kept.push_back(std::move(d.Items[i]));
    // Remembers the original position of each kept item. With items 0, 1, 2 and item 1 skipped,
    // ids[1] belongs in d.Ids[2], and d.Ids[1] is left untouched. Ids must already have a slot for
    // each item.
    keptAt.push_back(i);
  }
  std::vector<int32_t> ids;
  ix.AddBatchAt(d.Parent, kept, &ids);
  for (size_t k = 0; k < keptAt.size(); ++k) d.Ids[keptAt[k]] = ids[k];
}

namespace {

// Follows one volume's change journal into the index until the context is
// cancelled or a read fails; closes the volume at the end.
void followJournal(std::shared_ptr<const base::Context> ctx, std::shared_ptr<usn::Volume> vol, usn::Journal journal,
                   usn::ChangePaths paths, volumeGroup g, index::Index* ix, std::shared_ptr<const Excluder> ex,
                   Options opts) {
  // The position was read before the enumeration, so changes made while that ran are picked up by
  // the first polls.
  int64_t next = journal.NextUSN;
  for (;;) {
    if (ctx->Wait(kUSNPollEvery)) break;
    std::vector<usn::Record> got;
    auto [n, err] = vol->ReadJournal(journal, next, [&](const usn::Record& r) {
      got.push_back(r);
      // The record is stored before the test, so a poll takes at most kUSNRecordsPerPoll records
      // and the next one carries on from there.
      return got.size() < kUSNRecordsPerPoll;
    });
    if (!err.ok()) {
      if (opts.Warn) opts.Warn(err);
      break;
    }
    if (got.empty()) continue;
    // Past every record read, also those the exclusions drop, so that none
    // is read twice.
    int64_t last = next - 1;
    // From next = 100 with records at 100 and 180, `last` becomes 180 and reading resumes at 181.
    // Taking it after the filter would miss dropped records.
    for (const usn::Record& r : got) last = std::max(last, r.USN);
    got = filterUSNRecords(std::move(got), paths, ex.get());
    usn::ApplyChanges(got, paths, *ix, opts.Excludes, g.roots);
    next = last + 1;
    // The new position is reported only once its changes are in the index.
    if (opts.OnUSNState) opts.OnUSNState(USNState{g.volume, journal.ID, next, g.roots});
  }
  (void)vol->Close();
}

}  // namespace

// Handles one volume after another. A failure on a later one returns with `done` false while the
// entries of earlier volumes remain in the index.
usnAttempt tryUSNScan(const base::Context& ctx, index::Index& ix, const std::vector<std::string>& roots,
                      const std::shared_ptr<const Excluder>& ex, const Options& opts) {
  const int64_t start = base::MonotonicNanos();
  usnAttempt out;
  auto groups = groupUSNRoots(ix.style(), roots);
  if (!groups) {
    out.err = groups.error();
    return out;
  }
  const std::shared_ptr<platform::VolumeDevice> device = opts.Volumes ? opts.Volumes : platform::SystemVolumeDevice();
  Stats& st = out.stats;
  st.Roots = static_cast<int64_t>(roots.size());
  st.USN = true;

  for (volumeGroup& g : *groups) {
    base::Result<usn::Volume> vol = usn::OpenVolume(g.volume, device);
    if (!vol) {
      out.err = vol.error();
      return out;
    }
    base::Result<usn::Journal> journal = vol->Journal();
    if (!journal) {
      out.err = journal.error();
      return out;  // the volume closes itself
    }

    // The records go straight into the tree: it keeps them in a third of
    // the room a list of records takes.
    usn::Tree tree;
    tree.Reserve(kUSNInitialRecords);
    size_t records = 0;
    bool truncated = false;
    int64_t lastReport = base::MonotonicNanos();
    auto [n, err] = vol->Enumerate(*journal, [&](const usn::Record& r) {
      if (ctx.Canceled()) return false;
      // Record kUSNMaxRecords + 1 stops the enumeration. `truncated` tells this apart from a
      // cancellation, which also returns false.
      if (records >= kUSNMaxRecords || !tree.Add(r)) {
        truncated = true;
        return false;
      }
      ++records;
      if (opts.Progress) {
        const int64_t now = base::MonotonicNanos();
        if (now - lastReport > kUSNProgressEvery) {
          lastReport = now;
          // `st` holds the volumes already finished, so Entries keeps rising across volumes, while
          // Dirs moves only after a volume's walk.
          opts.Progress(Progress{"", static_cast<int64_t>(records) + st.Entries, st.Dirs, g.root});
        }
      }
      return true;
    });
    if (!err.ok()) {
      out.err = err;
      return out;
    }
    // Tested before the record count: an early cancellation may leave no records and would
    // otherwise be taken for kErrUSNRecordCount.
    if (ctx.Canceled()) {
      // Interrupted: what is done stays, and the caller reports the
      // cancellation rather than a walk.
      out.done = true;
      break;
    }
    if (truncated || records == 0) {
      out.err = base::Error::Of(kErrUSNRecordCount);
      return out;
    }
    if (opts.OnUSNState) opts.OnUSNState(USNState{g.volume, journal->ID, journal->NextUSN, g.roots});

    for (const std::string& r : g.roots) {
      ix.AddRoot(r);
      // Only the mode comes from Stat. If Stat fails, the root stays listed but gets no record
      // here.
      if (auto info = platform::Stat(r)) ix.AddPathFRN(r, index::FileInfo{0, 0, info->mode}, 0);
    }
    // Each directory's entries go in under the directory's record, found
    // when the directory itself went in.
    usn::BuildCounts skipped;
    // `skipped` is separate because the callback runs while Walk is still counting; the two are
    // added up below.
    usn::BuildCounts counts = tree.Walk(g.root, g.roots, opts.Excludes, kUSNBatchSize,
                                        [&](usn::DirEntries& d) { addUSNEntries(ix, d, ex.get(), &skipped); });
    st.Entries += counts.Entries + skipped.Entries;
    st.Files += counts.Files + skipped.Files;
    st.Dirs += counts.Dirs + skipped.Dirs;
    st.Skipped += counts.Excluded + skipped.Excluded;

    if (opts.Followers) {
      // The follower needs only the paths, so they are taken out first and the tree's memory is
      // then released.
      usn::ChangePaths paths = tree.Paths(g.root);
      tree = usn::Tree();
      // The follower keeps what it calls back, but not the group it runs
      // in: its end must never be what destroys that group.
      Options own = opts;
      own.Followers = nullptr;
      // std::function requires a copyable callable, so the volume and the paths are shared by
      // pointer.
      auto shared = std::make_shared<usn::Volume>(std::move(*vol));
      auto state = std::make_shared<usn::ChangePaths>(std::move(paths));
      // The shared context and volume outlive this call through the lambda.
      opts.Followers->Start([ctx = ctx.shared_from_this(), shared, journal = *journal, state, g, ix = &ix, ex, own] {
        followJournal(ctx, shared, journal, std::move(*state), g, ix, ex, own);
      });
    }
  }
  out.done = true;
  st.Took = base::MonotonicNanos() - start;
  return out;
}

}  // namespace trawld::scan
