// The periodic refresh's decisions, as plain functions: which roots a round
// rescans (planRefresh), how long the loop waits between rounds, and
// whether the machine is too busy for a round (the pressure gate). The
// loop itself is part of Server. Pure functions, thread-safe, apart from
// samplePressure, which reads /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/gotime.h"
#include "watch/watch.h"

namespace trawld::server {

enum class planMode { None, Incremental, Full };

struct refreshPlan {
  planMode mode = planMode::None;
  std::vector<std::string> rescan;  // roots to rescan, in configured order
  std::vector<std::string> reuse;   // roots left to their live watcher
  std::string reason;
};

// What a refresh round should do, given the configured roots, the
// watcher's health, whether incremental rounds are allowed and the roots
// the index holds.
refreshPlan planRefresh(const std::vector<std::string>& roots, const watch::Health& h, bool incremental,
                        const std::vector<std::string>& indexRoots);
// The same cleaned paths the same number of times, order aside.
bool sameRootSet(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Whether the coverage is empty or holds a root that is not watched.
bool coverageServesUnwatched(const watch::Health& h);
bool planServesUnwatched(const refreshPlan& p, const watch::Health& h);
// The paths of coverage entries that are not watched, in coverage order.
std::vector<std::string> unwatchedRoots(const watch::Health& h);

// The cadences, from the base refresh interval R, the unwatched interval U
// and whether watching is on (durations in nanoseconds).
struct cadence {
  int64_t R = 0;
  int64_t U = 0;
  bool watch = false;

  // 0 unless R > 0 and watching; then U when 0 < U <= R, else R.
  int64_t unwatched() const;
  int64_t fallback(const watch::Health& h) const;
  int64_t initial(const watch::Health& h) const;
  // A quarter of the fallback cadence, within 1 s and 60 s.
  int64_t pressureRetry(const watch::Health& h) const;
  // The delay after a round: the base cadence doubled per idle round (up
  // to 8x, or 2x on the unwatched cadence), at least twice a slow round's
  // duration, times `jitter` (in [0.88, 1.12)). `idle` is the idle-round
  // count after this round.
  int64_t nextDelay(bool served, int64_t idle, int64_t took, double jitter) const;
};

// One sample of how busy the machine is.
struct pressureInput {
  double load = 0;     // one-minute load average
  bool loadOK = false;
  int64_t cpuCores = 0;
  std::string ioPSI;   // /proc/pressure/io, or empty
  std::string cpuPSI;  // /proc/pressure/cpu, or empty
  bool cpuBusyOK = false;  // Windows: the processor busy share was sampled
  double cpuBusy = 0;      // percent of processor time spent busy
  bool batterySaver = false;  // Windows: battery saver is on
};

// The longest a round waits for the machine to become less busy; after it,
// the round runs anyway (at low priority, where the system has one).
inline constexpr int64_t kPressureMaxYield = 5 * base::kMinute;
// How long the Windows probe samples the processor's busy share.
inline constexpr int64_t kBusySampleInterval = 500 * base::kMillisecond;

// Reads the load average and pressure files (Linux), or samples the
// processor's busy share and battery saver (Windows).
pressureInput samplePressure();
// The avg60 of the "some" line; found is false when there is none.
double pressureAvg60(const std::string& text, bool* found);
// Why the machine counts as busy: load, then io, then cpu pressure, then
// the processor's busy share (at least 80 %), then battery saver; empty
// when not.
std::vector<std::string> pressureReasons(const pressureInput& in);

}  // namespace trawld::server
