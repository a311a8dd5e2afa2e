// What each system's memory back end provides to the shared memory.cpp.
// Internal to the module. Thread-safe.
#pragma once

#include <cstddef>

namespace trawld::platform {

// Blocks of AllocLarge from this size on get pages of their own.
inline constexpr size_t kLargeFrom = size_t{1} << 20;

// Pages of their own for a block of at least kLargeFrom bytes; null when
// the system has none.
void* allocPages(size_t bytes);
// Returns a block of allocPages; `bytes` is the size it was asked for.
void freePages(void* p, size_t bytes) noexcept;
// Called once a soft limit is set, to make the allocator give back sooner.
void tuneForSoftLimit();

}  // namespace trawld::platform
