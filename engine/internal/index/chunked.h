// chunkedVector: a growable array stored in fixed chunks of 2^kShift
// elements. Growing never copies elements and never holds more than one
// partly used chunk, so the record store neither doubles its memory while
// growing nor keeps the slack of a doubled capacity. Elements stay where
// they are until clear(). A vector may also borrow its rows from memory it
// does not own (borrow), such as a mapped file, and then only reads them.
//
// A plain value; guarded by its owner's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/memory.h"

namespace trawld::index {

// A vector whose large buffers come from platform::AllocLarge.
template <typename T>
using largeVector = std::vector<T, platform::LargeAllocator<T>>;

template <typename T, int kShift = 16>
class chunkedVector {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>,
                "chunks hold plain rows and are freed without running destructors");

 public:
  static constexpr size_t kChunk = size_t{1} << kShift;
  static constexpr size_t kMask = kChunk - 1;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return chunks_[i >> kShift].get()[i & kMask]; }
  const T& operator[](size_t i) const { return chunks_[i >> kShift].get()[i & kMask]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // A vector over the `n` rows at `base`, which stay alive and unchanged
  // while it exists; it never frees them. Read it only: growing it or
  // writing to its rows is a fault (mapped rows are read-only).
  static chunkedVector borrow(const T* base, size_t n) {
    chunkedVector v;
    for (size_t at = 0; at < n; at += kChunk) {
      v.chunks_.emplace_back(const_cast<T*>(base + at), freeChunk{false});
    }
    v.size_ = n;
    v.borrowed_ = true;
    return v;
  }

  void push_back(const T& v) {
    if ((size_ >> kShift) == chunks_.size()) addChunk();
    new (&(*this)[size_]) T(v);
    ++size_;
  }

  // Sets the size to n; new elements are value-initialised.
  void resize(size_t n) {
    while (chunks_.size() * kChunk < n) addChunk();
    for (size_t i = size_; i < n; ++i) new (&(*this)[i]) T();
    size_ = n;
    chunks_.resize((n + kMask) >> kShift);
  }

  void clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
    borrowed_ = false;
  }

  // The elements [i, i + n) that lie in one chunk starting at i: at most
  // the rest of i's chunk. For loops that want contiguous runs.
  const T* run(size_t i, size_t* n) const {
    const size_t left = kChunk - (i & kMask);
    *n = left < size_ - i ? left : size_ - i;
    return &(*this)[i];
  }

  size_t memoryBytes() const {
    if (borrowed_) return chunks_.capacity() * sizeof(std::unique_ptr<T, freeChunk>);
    return chunks_.size() * kChunk * sizeof(T) + chunks_.capacity() * sizeof(std::unique_ptr<T, freeChunk>);
  }

 private:
  struct freeChunk {
    bool owned = true;
    void operator()(T* p) const {
      if (owned) platform::FreeLarge(p, kChunk * sizeof(T));
    }
  };
  // A chunk is raw storage: elements are constructed as they are added, so
  // a small index does not pay for initialising a whole chunk, and the
  // untouched part of a chunk costs address space only.
  void addChunk() { chunks_.emplace_back(static_cast<T*>(platform::AllocLarge(kChunk * sizeof(T)))); }

  std::vector<std::unique_ptr<T, freeChunk>> chunks_;
  size_t size_ = 0;
  bool borrowed_ = false;
};

}  // namespace trawld::index
