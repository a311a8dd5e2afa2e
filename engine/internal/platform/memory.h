// Process memory: figures for the status report, a soft heap limit, and
// returning freed memory to the system. All functions are thread-safe.
#pragma once

#include <cstdint>

namespace trawld::platform {

struct MemoryFigures {
  int64_t residentBytes = 0;      // current resident set (0 when unknown)
  int64_t peakResidentBytes = 0;  // highest resident set so far (0 when unknown)
  int64_t heapBytes = 0;          // bytes in use by the allocator
};

MemoryFigures ReadMemoryFigures();

// Sets a soft limit on the heap in bytes (0 or less: no limit). It never
// makes an allocation fail; it makes the process hand freed memory back more
// eagerly (see TrimIfOverSoftLimit).
void SetSoftHeapLimit(int64_t bytes);
int64_t SoftHeapLimit();

// Returns freed heap memory to the operating system.
void ReturnFreeMemory();

// Returns freed memory when a soft limit is set and the heap has reached it;
// cheap enough to call after each large step of work. Reports whether it
// trimmed.
bool TrimIfOverSoftLimit();

}  // namespace trawld::platform
