#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/memory.h"

namespace trawld::platform {

namespace {

std::atomic<int64_t> gSoftLimit{0};

// A "Name:   123 kB" line of /proc/self/status in bytes; 0 when absent.
int64_t statusKB(const char* text, const char* key) {
  const char* p = std::strstr(text, key);
  if (p == nullptr) return 0;
  p += std::strlen(key);
  long long kb = 0;
  if (std::sscanf(p, " %lld", &kb) != 1) return 0;
  return static_cast<int64_t>(kb) * 1024;
}

}  // namespace

MemoryFigures ReadMemoryFigures() {
  MemoryFigures m;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char buf[8192];
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    m.residentBytes = statusKB(buf, "\nVmRSS:");
    m.peakResidentBytes = statusKB(buf, "\nVmHWM:");
  }
  const struct mallinfo2 mi = mallinfo2();
  m.heapBytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  return m;
}

void SetSoftHeapLimit(int64_t bytes) {
  if (bytes <= 0) return;
  gSoftLimit.store(bytes, std::memory_order_relaxed);
  // Give freed memory at the top of the heap back sooner than the default.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

int64_t SoftHeapLimit() { return gSoftLimit.load(std::memory_order_relaxed); }

void ReturnFreeMemory() { malloc_trim(0); }

bool TrimIfOverSoftLimit() {
  const int64_t limit = SoftHeapLimit();
  if (limit <= 0) return false;
  const struct mallinfo2 mi = mallinfo2();
  // Trim when what the allocator holds (in use or free) exceeds the budget.
  if (static_cast<int64_t>(mi.arena + mi.hblkhd) < limit) return false;
  malloc_trim(0);
  return true;
}

}  // namespace trawld::platform
