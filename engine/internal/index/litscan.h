// Finding every occurrence of a short literal in a large buffer (the name
// arena) at memory speed, whatever its letters: two of its bytes, chosen
// to be rare in the buffer, are tested together over 16- or 32-byte blocks,
// and only the positions where both agree are verified in full.
//
// Kernels: a portable one, SSE2 and AVX2 on x86-64 (AVX2 chosen at run
// time), NEON on ARM64. All give the same answer; tests hold them to it.
//
// Everything here is a pure function of its arguments; markLiteral may run
// on many threads at once over disjoint ranges of the same bit set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace trawld::index {

enum class scanKernel : uint8_t { portable, sse2, avx2, neon };

// The kernels this machine can run, portable first; the last is the
// fastest.
std::vector<scanKernel> availableKernels();
scanKernel bestKernel();
const char* kernelName(scanKernel k);

// A literal and the two positions of it that the kernels test (equal for
// a one-byte literal).
struct literalProbe {
  std::string_view lit;  // lower case when fold
  bool fold = false;     // A-Z in the text compare as a-z
  size_t first = 0;
  size_t second = 0;
};

// How often each byte occurs in a sample of a text (A-Z counted as a-z
// when fold): up to 32 evenly spaced 2 KiB stretches of it.
using byteCounts = std::array<uint32_t, 256>;
byteCounts sampleBytes(std::string_view text, bool fold);

// Picks the pair of positions of `lit` whose bytes are rarest together by
// `counts` (sampleBytes of the text with the same fold), or in `text`.
// `lit` must not be empty and, when `fold`, must be lower case.
literalProbe planProbe(std::string_view lit, bool fold, const byteCounts& counts);
literalProbe planProbe(std::string_view lit, bool fold, std::string_view text);

// Sets bit i of `bits` for every start i in [from, to) where p.lit occurs
// in `text` (ignoring ASCII case when p.fold). `from` must be a multiple of
// 64, so that threads given disjoint ranges never share a word, and `bits`
// must hold text.size() bits. Returns the number of starts marked.
size_t markLiteral(scanKernel k, std::string_view text, const literalProbe& p, size_t from, size_t to, uint64_t* bits);

// Which of the `count` (at most 64) words at `words` equal `a` and which
// equal `b`: bit t of *eqA (of *eqB) is set when words[t] == a (== b).
// Sorts a column of extension ids out 64 records at a time, with SSE2 on
// x86-64 and NEON on ARM64 (both always there) for whole blocks, and a
// portable loop elsewhere and for a shorter tail.
void equalMasks(const uint16_t* words, size_t count, uint16_t a, uint16_t b, uint64_t* eqA, uint64_t* eqB);

}  // namespace trawld::index
