#include "index/litscan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "index/platform.h"

#if defined(__x86_64__) || defined(_M_X64)
#define TRAWLD_SCAN_X86 1
#include <immintrin.h>
#elif defined(__aarch64__) || defined(_M_ARM64)
#define TRAWLD_SCAN_NEON 1
#include <arm_neon.h>
#endif

namespace trawld::index {

namespace {

bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// The byte that makes a probe ignore case: OR-ing 0x20 into a text byte
// maps 'A'-'Z' onto 'a'-'z', and only those onto them, so it is safe to
// apply only when the probe byte is a lower-case letter.
uint8_t foldBit(const literalProbe& p, size_t pos) { return p.fold && isLowerLetter(p.lit[pos]) ? 0x20 : 0; }

inline size_t markIfMatch(const char* base, size_t i, const literalProbe& p, uint64_t* bits) {
  const char* s = base + i;
  if (p.fold) {
    for (size_t k = 0; k < p.lit.size(); ++k) {
      if (foldByte(s[k]) != p.lit[k]) return 0;
    }
  } else if (std::memcmp(s, p.lit.data(), p.lit.size()) != 0) {
    return 0;
  }
  bits[i >> 6] |= uint64_t{1} << (i & 63);
  return 1;
}

// Every candidate of a block: bit b of `m` (one bit per byte, `shift`
// bits apart) stands for start i + b.
template <int shift>
inline size_t markCandidates(const char* base, size_t i, uint64_t m, const literalProbe& p, uint64_t* bits) {
  size_t found = 0;
  for (; m != 0; m &= m - 1) {
    found += markIfMatch(base, i + (static_cast<size_t>(std::countr_zero(m)) >> shift), p, bits);
  }
  return found;
}

// One byte at a time: the tails of the vector kernels.
size_t markBytes(const char* base, const literalProbe& p, size_t from, size_t to, uint64_t* bits) {
  size_t found = 0;
  const auto c1 = static_cast<uint8_t>(p.lit[p.first]), c2 = static_cast<uint8_t>(p.lit[p.second]);
  const uint8_t o1 = foldBit(p, p.first), o2 = foldBit(p, p.second);
  for (size_t i = from; i < to; ++i) {
    if ((static_cast<uint8_t>(base[i + p.first]) | o1) != c1) continue;
    if ((static_cast<uint8_t>(base[i + p.second]) | o2) != c2) continue;
    found += markIfMatch(base, i, p, bits);
  }
  return found;
}

// Eight bytes at a time in general-purpose registers.
size_t markPortable(const char* base, const literalProbe& p, size_t from, size_t to, uint64_t* bits) {
  size_t found = 0;
  size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101, kLow7 = 0x7F7F7F7F7F7F7F7F;
    const uint64_t c1 = kOnes * static_cast<uint8_t>(p.lit[p.first]);
    const uint64_t c2 = kOnes * static_cast<uint8_t>(p.lit[p.second]);
    const uint64_t o1 = kOnes * foldBit(p, p.first), o2 = kOnes * foldBit(p, p.second);
    for (; i + 8 <= to; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, base + i + p.first, 8);
      std::memcpy(&b, base + i + p.second, 8);
      // Zero bytes where both probes agree; the high bit of each byte of
      // `zero` marks exactly those (no borrow crosses bytes).
      const uint64_t v = ((a | o1) ^ c1) | ((b | o2) ^ c2);
      const uint64_t zero = ~(((v & kLow7) + kLow7) | v | kLow7);
      found += markCandidates<3>(base, i, zero >> 7, p, bits);
    }
  }
  return found + markBytes(base, p, i, to, bits);
}

#if TRAWLD_SCAN_X86
size_t markSSE2(const char* base, const literalProbe& p, size_t from, size_t to, uint64_t* bits) {
  size_t found = 0;
  const __m128i c1 = _mm_set1_epi8(p.lit[p.first]), c2 = _mm_set1_epi8(p.lit[p.second]);
  const __m128i o1 = _mm_set1_epi8(static_cast<char>(foldBit(p, p.first)));
  const __m128i o2 = _mm_set1_epi8(static_cast<char>(foldBit(p, p.second)));
  size_t i = from;
  for (; i + 16 <= to; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + p.first)), o1);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + p.second)), o2);
    const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, c1), _mm_cmpeq_epi8(b, c2))));
    found += markCandidates<0>(base, i, m, p, bits);
  }
  return found + markBytes(base, p, i, to, bits);
}

__attribute__((target("avx2"))) size_t markAVX2(const char* base, const literalProbe& p, size_t from, size_t to,
                                                uint64_t* bits) {
  size_t found = 0;
  const __m256i c1 = _mm256_set1_epi8(p.lit[p.first]), c2 = _mm256_set1_epi8(p.lit[p.second]);
  const __m256i o1 = _mm256_set1_epi8(static_cast<char>(foldBit(p, p.first)));
  const __m256i o2 = _mm256_set1_epi8(static_cast<char>(foldBit(p, p.second)));
  size_t i = from;
  for (; i + 32 <= to; i += 32) {
    const __m256i a =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + p.first)), o1);
    const __m256i b =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + p.second)), o2);
    const auto m = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, c1), _mm256_cmpeq_epi8(b, c2))));
    found += markCandidates<0>(base, i, m, p, bits);
  }
  return found + markBytes(base, p, i, to, bits);
}

bool hasAVX2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

#if TRAWLD_SCAN_NEON
size_t markNEON(const char* base, const literalProbe& p, size_t from, size_t to, uint64_t* bits) {
  size_t found = 0;
  const uint8x16_t c1 = vdupq_n_u8(static_cast<uint8_t>(p.lit[p.first]));
  const uint8x16_t c2 = vdupq_n_u8(static_cast<uint8_t>(p.lit[p.second]));
  const uint8x16_t o1 = vdupq_n_u8(foldBit(p, p.first)), o2 = vdupq_n_u8(foldBit(p, p.second));
  const auto* u = reinterpret_cast<const uint8_t*>(base);
  size_t i = from;
  for (; i + 16 <= to; i += 16) {
    const uint8x16_t a = vorrq_u8(vld1q_u8(u + i + p.first), o1);
    const uint8x16_t b = vorrq_u8(vld1q_u8(u + i + p.second), o2);
    const uint8x16_t eq = vandq_u8(vceqq_u8(a, c1), vceqq_u8(b, c2));
    // Narrowing each 16-bit lane by 4 leaves four bits per byte.
    const uint64_t m = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(eq), 4)), 0);
    found += markCandidates<2>(base, i, m & 0x8888888888888888, p, bits);
  }
  return found + markBytes(base, p, i, to, bits);
}
#endif

}  // namespace

std::vector<scanKernel> availableKernels() {
  std::vector<scanKernel> out{scanKernel::portable};
#if TRAWLD_SCAN_X86
  out.push_back(scanKernel::sse2);
  if (hasAVX2()) out.push_back(scanKernel::avx2);
#elif TRAWLD_SCAN_NEON
  out.push_back(scanKernel::neon);
#endif
  return out;
}

scanKernel bestKernel() {
  static const scanKernel best = availableKernels().back();
  return best;
}

const char* kernelName(scanKernel k) {
  switch (k) {
    case scanKernel::portable:
      return "portable";
    case scanKernel::sse2:
      return "sse2";
    case scanKernel::avx2:
      return "avx2";
    case scanKernel::neon:
      return "neon";
  }
  return "?";
}

byteCounts sampleBytes(std::string_view text, bool fold) {
  // Enough to rank bytes, and cheap next to a scan.
  constexpr size_t kStretches = 32, kStretch = 2048;
  byteCounts freq{};
  auto count = [&](std::string_view s) {
    for (const char c : s) ++freq[static_cast<uint8_t>(fold ? foldByte(c) : c)];
  };
  if (text.size() <= kStretches * kStretch) {
    count(text);
  } else {
    const size_t stride = text.size() / kStretches;
    for (size_t k = 0; k < kStretches; ++k) count(text.substr(k * stride, kStretch));
  }
  return freq;
}

literalProbe planProbe(std::string_view lit, bool fold, std::string_view text) {
  return planProbe(lit, fold, sampleBytes(text, fold));
}

literalProbe planProbe(std::string_view lit, bool fold, const byteCounts& freq) {
  // The rarest pair of positions is the two rarest positions; ties go to
  // the earlier position.
  literalProbe p{lit, fold, 0, 0};
  auto f = [&](size_t i) { return freq[static_cast<uint8_t>(lit[i])]; };
  size_t best = 0, next = lit.size() > 1 ? 1 : 0;
  if (f(next) < f(best)) std::swap(best, next);
  for (size_t i = 2; i < lit.size(); ++i) {
    if (f(i) < f(best)) {
      next = best;
      best = i;
    } else if (f(i) < f(next)) {
      next = i;
    }
  }
  p.first = std::min(best, next);
  p.second = std::max(best, next);
  return p;
}

void equalMasks(const uint16_t* words, size_t count, uint16_t a, uint16_t b, uint64_t* eqA, uint64_t* eqB) {
  uint64_t ma = 0, mb = 0;
  if (count < 64) {
    for (size_t t = 0; t < count; ++t) {
      ma |= uint64_t{words[t] == a} << t;
      mb |= uint64_t{words[t] == b} << t;
    }
    *eqA = ma;
    *eqB = mb;
    return;
  }
#if TRAWLD_SCAN_X86
  const __m128i va = _mm_set1_epi16(static_cast<short>(a)), vb = _mm_set1_epi16(static_cast<short>(b));
  for (int k = 0; k < 4; ++k) {
    // Equal lanes are all ones; packing them to bytes keeps that, and the
    // byte mask is then one bit per word.
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 16 * k));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 16 * k + 8));
    const auto bitsA =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(x0, va), _mm_cmpeq_epi16(x1, va))));
    const auto bitsB =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(x0, vb), _mm_cmpeq_epi16(x1, vb))));
    ma |= uint64_t{bitsA} << (16 * k);
    mb |= uint64_t{bitsB} << (16 * k);
  }
#elif TRAWLD_SCAN_NEON
  const uint16x8_t va = vdupq_n_u16(a), vb = vdupq_n_u16(b);
  static constexpr uint8_t kBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x8_t weights = vld1_u8(kBits);
  for (int k = 0; k < 8; ++k) {
    // Equal lanes narrow to 0xFF bytes; each keeps its own bit and the sum
    // gathers them.
    const uint16x8_t x = vld1q_u16(words + 8 * k);
    const uint8x8_t ea = vmovn_u16(vceqq_u16(x, va)), eb = vmovn_u16(vceqq_u16(x, vb));
    ma |= uint64_t{vaddv_u8(vand_u8(ea, weights))} << (8 * k);
    mb |= uint64_t{vaddv_u8(vand_u8(eb, weights))} << (8 * k);
  }
#else
  for (int t = 0; t < 64; ++t) {
    ma |= uint64_t{words[t] == a} << t;
    mb |= uint64_t{words[t] == b} << t;
  }
#endif
  *eqA = ma;
  *eqB = mb;
}

size_t markLiteral(scanKernel k, std::string_view text, const literalProbe& p, size_t from, size_t to, uint64_t* bits) {
  if (p.lit.empty() || text.size() < p.lit.size()) return 0;
  // Starts past this leave no room for the literal; every byte a kernel
  // reads for a start below it lies in the text.
  to = std::min(to, text.size() - p.lit.size() + 1);
  if (from >= to) return 0;
  const char* base = text.data();
  switch (k) {
#if TRAWLD_SCAN_X86
    case scanKernel::sse2:
      return markSSE2(base, p, from, to, bits);
    case scanKernel::avx2:
      return markAVX2(base, p, from, to, bits);
#endif
#if TRAWLD_SCAN_NEON
    case scanKernel::neon:
      return markNEON(base, p, from, to, bits);
#endif
    default:
      return markPortable(base, p, from, to, bits);
  }
}

}  // namespace trawld::index
