// The tables engine/tools/gen_unicode writes into unicode_tables.cpp at build
// time. Private to unicode.cpp and the generated file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trawld::index::tables {

// An inclusive code point range.
struct codeRange {
  char32_t first;
  char32_t last;
};

// A code point and its simple case folding.
struct foldPair {
  char32_t from;
  char32_t to;
};

// Han script ranges, sorted and merged (neither overlapping nor adjacent).
extern const codeRange kHanRanges[];
extern const size_t kHanRangeCount;

// Simple case foldings (statuses C and S), sorted by `from`.
extern const foldPair kFoldPairs[];
extern const size_t kFoldPairCount;

// Code points with a pinyin reading, sorted; kReadingRefs[i] belongs to
// kReadingPoints[i] and packs the reading's byte offset in kReadingBlob
// (upper 24 bits) and its length (lower 8 bits). Equal readings share bytes.
extern const char32_t kReadingPoints[];
extern const uint32_t kReadingRefs[];
extern const size_t kReadingCount;
extern const char kReadingBlob[];
extern const size_t kReadingBlobSize;

}  // namespace trawld::index::tables
