// The parts of process memory every system shares: the soft limit's
// bookkeeping and the split of AllocLarge between the heap and pages of
// their own.
#include "platform/memory.h"

#include <atomic>
#include <cstdlib>

#include "platform/memory_os.h"

namespace trawld::platform {

namespace {

std::atomic<int64_t> gSoftLimit{0};

}  // namespace

void SetSoftHeapLimit(int64_t bytes) {
  if (bytes <= 0) return;
  gSoftLimit.store(bytes, std::memory_order_relaxed);
  tuneForSoftLimit();
}

int64_t SoftHeapLimit() { return gSoftLimit.load(std::memory_order_relaxed); }

void* AllocLarge(size_t bytes) {
  void* p = bytes < kLargeFrom ? std::malloc(bytes == 0 ? 1 : bytes) : allocPages(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void FreeLarge(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kLargeFrom) {
    std::free(p);
  } else {
    freePages(p, bytes);
  }
}

}  // namespace trawld::platform
