// Live USN updates: after a start from a stored index, catch it up with
// each NTFS volume's change journal from the positions usn-state.json
// recorded, then poll every volume's journal every 2 s. Also what keeps the
// journal positions consistent with the stored index: a position is
// written only once a save holds the changes before it.
#include <algorithm>

#include "base/text.h"
#include "scan/usn_scan.h"
#include "server/server.h"
#include "usn/changes.h"
#include "usnstate/state.h"

namespace trawld::server {

namespace {

// The service polls as the scan's journal followers do.
using scan::kUSNPollEvery;
using scan::kUSNRecordsPerPoll;
// Bounds the records a resume holds in memory for one volume. Exactly 1,000,000 are still applied;
// one more refuses the resume.
constexpr size_t kUSNMaxPending = 1000000;

// Whether the recorded roots are the configured ones: as many, and each
// equal byte for byte to one of them.
bool sameRecordedRoots(const std::vector<std::string>& recorded, const std::vector<std::string>& configured) {
  // An empty record never matches, not even an empty configuration. Order does not matter: {B, A}
  // matches {A, B}.
  if (recorded.empty() || recorded.size() != configured.size()) return false;
  for (const std::string& r : recorded) {
    if (std::find(configured.begin(), configured.end(), r) == configured.end()) return false;
  }
  return true;
}

}  // namespace

// Cancels before joining, since the join waits for followers that end only once told to. A
// default-constructed value has neither member set and stops as a no-op.
void Server::scanFollow::stop() {
  if (ctx) ctx->Cancel();
  if (group) group->Join();
}

// The previous follow is swapped out under the lock but stopped after it is released, so waiting
// for its followers does not hold up others that need usnMu_.
void Server::installScanFollow(scanFollow f) {
  scanFollow old;
  {
    base::MutexLock lock(usnMu_);
    old = std::exchange(scanFollow_, std::move(f));
  }
  old.stop();
}

void Server::closeOpened(std::vector<usnOpened>& opened) {
  for (usnOpened& o : opened) {
    if (o.volume) (void)o.volume->Close();
  }
}

// Returns false quietly when no position is recorded, and with a log line and a warning when a
// resume is refused. All volumes are opened, checked and caught up before the first poller starts,
// so one unfit volume refuses the resume as a whole.
bool Server::resumeUSN(const base::ContextPtr& ctx) {
  const std::vector<scan::USNState> states = usnstate::Load(opt_.StateDir);
  if (states.empty()) return false;
  const auto refuse = [&](const std::string& why) {
    logf("usn: cannot resume the change journal: " + why + " (using the directory watcher)");
    warn("USN resume refused: " + why);
    return false;
  };
  const std::shared_ptr<index::Index> ix = current();
  // One path map serves all volumes: the catch-up below and each poller change it under its mutex.
  auto shared = std::make_shared<usnPaths>();
  {
    base::MutexLock lock(shared->mu);
    shared->paths = ix->FRNPaths();
    // Journal records identify files by reference number, so without these numbers a change could
    // not be matched to an index entry.
    if (shared->paths.empty()) return refuse("the index holds no file reference numbers");
  }
  std::vector<std::string> roots, excludes;
  {
    base::ReaderLock lock(mu_);
    roots = opt_.Roots;
    excludes = opt_.Excludes;
  }
  const std::shared_ptr<platform::VolumeDevice> device = opt_.Volumes ? opt_.Volumes : platform::SystemVolumeDevice();
  std::vector<usnOpened> opened;
  // For refusals inside the loop: also closes the volumes that earlier passes opened.
  const auto fail = [&](const std::string& why) {
    closeOpened(opened);
    return refuse(why);
  };
  for (const scan::USNState& st : states) {
    if (!sameRecordedRoots(st.Roots, roots)) return fail("the roots recorded for " + st.Volume + " differ");
    base::Result<usn::Volume> vol = usn::OpenVolume(st.Volume, device);
    if (!vol) return fail(vol.error().message());
    auto volume = std::make_shared<usn::Volume>(std::move(*vol));
    base::Result<usn::Journal> j = volume->Journal();
    if (!j) return fail(j.error().message());
    // Positions have meaning only within one journal instance, so a new ID makes the recorded one
    // useless.
    if (j->ID != st.JournalID) return fail("the change journal of " + st.Volume + " was replaced");
    // Below FirstUSN, records have already been dropped and their changes would be missed. The
    // upper bound allows one past NextUSN. A stored position is the last USN plus 1, not the start
    // of the next record: with an 80-byte last record at 1000, it is 1001 while NextUSN is 1080.
    if (st.NextUSN < j->FirstUSN || st.NextUSN > j->NextUSN + 1) {
      return fail(base::StrCat("the recorded position ", st.NextUSN, " of ", st.Volume, " is outside the journal (",
                               j->FirstUSN, " to ", j->NextUSN, ")"));
    }
    std::vector<usn::Record> records;
    bool overflow = false;
    auto [n, err] = volume->ReadJournal(*j, st.NextUSN, [&](const usn::Record& r) {
      // Checked before adding, so a full buffer alone is no overflow; only a further record sets
      // the flag and ends the read.
      if (records.size() >= kUSNMaxPending) {
        overflow = true;
        return false;
      }
      records.push_back(r);
      return true;
    });
    if (!err.ok()) return fail(err.message());
    if (overflow) return fail(base::StrCat("more than ", kUSNMaxPending, " changes are pending on ", st.Volume));
    // Without pending records the position never moves back: a recorded NextUSN + 1 stays as it
    // is.
    int64_t next = std::max(st.NextUSN, j->NextUSN);
    if (!records.empty()) {
      base::MutexLock lock(shared->mu);
      usn::ApplyChanges(records, shared->paths, *ix, excludes, st.Roots);
      next = records.back().USN + 1;  // sorted by USN
    }
    // Only queues the position; it reaches the disk through flushUSNStates.
    saveUSNState(scan::USNState{st.Volume, st.JournalID, next, st.Roots});
    opened.push_back(usnOpened{volume, *j, next, st.Roots, st.Volume});
  }

  // A child context, so stopUSN can end the pollers alone while cancelling ctx still ends them
  // too.
  const base::ContextPtr pollCtx = base::Context::WithCancel(ctx);
  auto pollers = std::make_shared<scan::JournalFollowers>();
  {
    base::MutexLock lock(usnMu_);
    usnCancel_ = pollCtx;
    usnPollers_ = pollers;
  }
  {
    base::WriterLock lock(mu_);
    usnActive_ = true;
  }
  for (usnOpened& o : opened) {
    // Each poller owns its volume from here on and closes it itself; the shared pointer keeps the
    // path map alive until the last one ends.
    pollers->Start([this, pollCtx, o = std::move(o), shared]() mutable { pollUSN(pollCtx, std::move(o), shared); });
  }
  return true;
}

void Server::pollUSN(const base::ContextPtr& ctx, usnOpened o, const std::shared_ptr<usnPaths>& shared) {
  std::vector<std::string> excludes;
  {
    base::ReaderLock lock(mu_);
    excludes = opt_.Excludes;
  }
  base::Error err;
  // Wait returns true on cancellation, which ends the loop; the first read comes one interval
  // after the start.
  while (!ctx->Wait(kUSNPollEvery)) {
    std::vector<usn::Record> records;
    // Stops once the batch is full. The remainder is not lost, as o.next moves just past the last
    // record taken and the next poll goes on from there.
    auto [n, readErr] = o.volume->ReadJournal(o.journal, o.next, [&](const usn::Record& r) {
      records.push_back(r);
      return records.size() < kUSNRecordsPerPoll;
    });
    if (!readErr.ok()) {
      err = readErr;
      break;
    }
    if (records.empty()) continue;
    {
      base::MutexLock lock(shared->mu);
      // Asks for the current index each round, so changes go to the one installed now.
      usn::ApplyChanges(records, shared->paths, *current(), excludes, o.roots);
    }
    o.next = records.back().USN + 1;
    // Queued only after the changes are applied; the other way round, a save in between could
    // store a position whose changes its index lacks.
    saveUSNState(scan::USNState{o.volumeName, o.journal.ID, o.next, o.roots});
  }
  if (!err.ok()) {
    logf("usn journal stopped: " + err.message());
    warn("USN journal stopped: " + err.message());
  }
  (void)o.volume->Close();
}

// Takes the handles out under the lock and waits outside it. A second call finds them empty and
// does nothing.
void Server::stopUSN() {
  base::ContextPtr cancel;
  std::shared_ptr<scan::JournalFollowers> pollers;
  scanFollow follow;
  {
    base::MutexLock lock(usnMu_);
    cancel = std::exchange(usnCancel_, nullptr);
    pollers = std::exchange(usnPollers_, nullptr);
    follow = std::exchange(scanFollow_, scanFollow{});
  }
  if (cancel) cancel->Cancel();
  if (pollers) pollers->Join();
  follow.stop();
}

void Server::saveUSNState(const scan::USNState& st) {
  base::MutexLock lock(usnPendingMu_);
  // Keyed by volume, so a newer position replaces one still waiting.
  usnPending_[st.Volume] = st;
}

// Empties the queue: a position queued after this waits for the next call.
std::vector<scan::USNState> Server::takePendingUSNStates() {
  base::MutexLock lock(usnPendingMu_);
  std::vector<scan::USNState> out;
  for (auto& [volume, st] : usnPending_) out.push_back(std::move(st));
  usnPending_.clear();
  return out;
}

void Server::flushUSNStates(const std::vector<scan::USNState>& states) {
  for (const scan::USNState& st : states) {
    (void)usnstate::Save(opt_.StateDir, st.Volume, st.JournalID, st.NextUSN, st.Roots);
  }
}

void Server::clearUSNStates() {
  {
    // Dropped before the stored file is cleared, so a later flush cannot bring back a position
    // queued earlier.
    base::MutexLock lock(usnPendingMu_);
    usnPending_.clear();
  }
  (void)usnstate::Clear(opt_.StateDir);
}

}  // namespace trawld::server
