#include <malloc.h>

#include <algorithm>

#include "platform/memory.h"
#include "platform/memory_os.h"
#include "platform/win32_windows.h"
// After windows.h, which it needs; only for the structure: the call is
// kernel32's K32GetProcessMemoryInfo, not psapi.dll's.
#include <psapi.h>

namespace trawld::platform {

namespace {

// The working set, its peak and the commit charge; zeros when unknown.
PROCESS_MEMORY_COUNTERS_EX processCounters() {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof(pmc);
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                                 sizeof(pmc))) {
    pmc = PROCESS_MEMORY_COUNTERS_EX{};
  }
  return pmc;
}

bool overSoftLimit() {
  const int64_t limit = SoftHeapLimit();
  return limit > 0 && ReadMemoryFigures().privateBytes >= limit;
}

// Hands back the heaps' free pages, then the whole working set: pages still
// in use come back on their next touch, the rest stops counting against
// the machine.
void trim() {
  ::_heapmin();
  ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

}  // namespace

MemoryFigures ReadMemoryFigures() {
  const PROCESS_MEMORY_COUNTERS_EX pmc = processCounters();
  MemoryFigures m;
  m.residentBytes = static_cast<int64_t>(pmc.WorkingSetSize);
  m.peakResidentBytes = static_cast<int64_t>(pmc.PeakWorkingSetSize);
  // Both count the commit charge; Wine fills only PagefileUsage.
  m.privateBytes = static_cast<int64_t>(std::max(pmc.PrivateUsage, pmc.PagefileUsage));
  m.heapBytes = m.privateBytes;
  return m;
}

// The CRT heap has no threshold to tune: the limit works through
// TrimIfOverSoftLimit alone.
void tuneForSoftLimit() {}

void ReturnFreeMemory() {
  if (overSoftLimit()) {
    trim();
  } else {
    ::_heapmin();
  }
}

bool TrimIfOverSoftLimit() {
  if (!overSoftLimit()) return false;
  trim();
  return true;
}

// Whole pages of their own, returned to the system when freed rather than
// kept by the heap.
void* allocPages(size_t bytes) { return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void freePages(void* p, size_t /*bytes*/) noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace trawld::platform
