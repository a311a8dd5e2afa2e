// Process memory: figures for the status report, a soft heap limit, and
// returning freed memory to the system. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace trawld::platform {

struct MemoryFigures {
  int64_t residentBytes = 0;      // current resident set (0 when unknown)
  int64_t peakResidentBytes = 0;  // highest resident set so far (0 when unknown)
  int64_t heapBytes = 0;          // bytes in use by the allocator (see below)
  int64_t privateBytes = 0;       // memory of this process alone (0 when unknown)
};

// Linux: resident sizes from /proc/self/status, heap bytes from mallinfo2()
// plus the AllocLarge mappings, private bytes as anonymous memory resident
// or swapped out. Windows: resident = working set, private bytes = the
// commit charge (PrivateUsage); the heaps keep no cheap count of bytes in
// use (HeapSummary is missing from older systems, walking the heap visits
// every block), so heap bytes are the private bytes, which hold the heaps
// and the AllocLarge blocks.
MemoryFigures ReadMemoryFigures();

// Sets a soft limit on the heap in bytes (0 or less: no limit). It never
// makes an allocation fail; it makes the process hand freed memory back more
// eagerly (see TrimIfOverSoftLimit).
void SetSoftHeapLimit(int64_t bytes);
int64_t SoftHeapLimit();

// Returns freed heap memory to the operating system (malloc_trim on Linux,
// _heapmin on Windows; there, when a soft limit is set and reached, the
// working set is emptied too, as TrimIfOverSoftLimit does).
void ReturnFreeMemory();

// Returns freed memory when a soft limit is set and the heap has reached it;
// cheap enough to call after each large step of work. Reports whether it
// trimmed. "The heap" is what the allocator holds, in use or free (Linux),
// or the commit charge (Windows).
bool TrimIfOverSoftLimit();

// Memory for large tables (an index's records, names and path table, a
// snapshot's payload). Blocks from 1 MiB on are mapped on 2 MiB boundaries
// and their whole 2 MiB pages marked for transparent huge pages where the
// system offers them, so that filling them costs one page fault per 2 MiB
// instead of one per 4 KiB (Linux; on Windows they come straight from
// VirtualAlloc); smaller blocks come from the ordinary heap. Never returns null:
// throws std::bad_alloc like operator new.
void* AllocLarge(size_t bytes);
// Frees a block of AllocLarge; `bytes` is the size it was asked for.
void FreeLarge(void* p, size_t bytes) noexcept;

// A standard allocator over AllocLarge, for vectors that grow large.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocLarge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

}  // namespace trawld::platform
