#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/memory.h"
#include "platform/memory_os.h"

namespace trawld::platform {

namespace {

// Bytes held in AllocLarge mappings, which the C library does not see.
std::atomic<int64_t> largeMapped{0};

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
    m.privateBytes = statusKB(buf, "\nRssAnon:") + statusKB(buf, "\nVmSwap:");
  }
  const struct mallinfo2 mi = mallinfo2();
  m.heapBytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd) + largeMapped.load(std::memory_order_relaxed);
  return m;
}

void tuneForSoftLimit() {
  // Give freed memory at the top of the heap back sooner than the default.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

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

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void* allocPages(size_t bytes) {
  const size_t len = roundUp(bytes, kHugePage);
  // Map one huge page more than needed and trim both ends to a 2 MiB
  // boundary: the kernel can back only aligned 2 MiB ranges with one page.
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = roundUp(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = aligned + len;
  const uintptr_t rawEnd = start + len + kHugePage;
  if (rawEnd > end) ::munmap(reinterpret_cast<void*>(end), rawEnd - end);
  void* p = reinterpret_cast<void*>(aligned);
  // Only whole huge pages of the block: a huge page over the tail would
  // make the unused rest of it resident too. Advice only; no error matters.
  if (const size_t whole = bytes / kHugePage * kHugePage; whole > 0) ::madvise(p, whole, MADV_HUGEPAGE);
  largeMapped.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
  return p;
}

void freePages(void* p, size_t bytes) noexcept {
  const size_t len = roundUp(bytes, kHugePage);
  ::munmap(p, len);
  largeMapped.fetch_sub(static_cast<int64_t>(len), std::memory_order_relaxed);
}

}  // namespace trawld::platform
