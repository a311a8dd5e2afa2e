// chunkedVector: a growable array stored in fixed chunks of 2^kShift
// elements. Growing never copies elements and never holds more than one
// partly used chunk, so the record store neither doubles its memory while
// growing nor keeps the slack of a doubled capacity. Elements stay where
// they are until clear().
//
// A plain value; guarded by its owner's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace trawld::index {

template <typename T, int kShift = 16>
class chunkedVector {
 public:
  static constexpr size_t kChunk = size_t{1} << kShift;
  static constexpr size_t kMask = kChunk - 1;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return chunks_[i >> kShift][i & kMask]; }
  const T& operator[](size_t i) const { return chunks_[i >> kShift][i & kMask]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(const T& v) {
    if ((size_ >> kShift) == chunks_.size()) chunks_.emplace_back(new T[kChunk]);
    (*this)[size_] = v;
    ++size_;
  }

  // Sets the size to n; new elements are value-initialised.
  void resize(size_t n) {
    while (chunks_.size() * kChunk < n) chunks_.emplace_back(new T[kChunk]());
    for (size_t i = size_; i < n; ++i) (*this)[i] = T();
    size_ = n;
    chunks_.resize((n + kMask) >> kShift);
  }

  void clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
  }

  // The elements [i, i + n) that lie in one chunk starting at i: at most
  // the rest of i's chunk. For loops that want contiguous runs.
  const T* run(size_t i, size_t* n) const {
    const size_t left = kChunk - (i & kMask);
    *n = left < size_ - i ? left : size_ - i;
    return &(*this)[i];
  }

  size_t memoryBytes() const {
    return chunks_.size() * kChunk * sizeof(T) + chunks_.capacity() * sizeof(std::unique_ptr<T[]>);
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

}  // namespace trawld::index
