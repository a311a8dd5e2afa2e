#include "index/litscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "index/platform.h"

namespace trawld::index {
namespace {

// Every start of `lit` in `text`, the slow way.
std::vector<uint64_t> reference(std::string_view text, std::string_view lit, bool fold) {
  std::vector<uint64_t> bits(text.size() / 64 + 1, 0);
  for (size_t i = 0; i + lit.size() <= text.size(); ++i) {
    bool ok = true;
    for (size_t k = 0; k < lit.size() && ok; ++k) ok = (fold ? foldByte(text[i + k]) : text[i + k]) == lit[k];
    if (ok) bits[i >> 6] |= uint64_t{1} << (i & 63);
  }
  return bits;
}

// Scans in pieces of 64-byte multiples, as the search's threads do.
std::vector<uint64_t> scanned(scanKernel k, std::string_view text, const literalProbe& p, size_t piece) {
  std::vector<uint64_t> bits(text.size() / 64 + 1, 0);
  size_t count = 0;
  for (size_t from = 0; from < text.size(); from += piece)
    count += markLiteral(k, text, p, from, from + piece, bits.data());
  size_t set = 0;
  for (const uint64_t w : bits) set += static_cast<size_t>(std::popcount(w));
  EXPECT_EQ(count, set) << "the count returned is the number of starts marked";
  return bits;
}

// Arenas of letters of both cases, digits, dots and non-ASCII bytes, with
// little variety so that probes agree often and verification decides.
std::string randomText(std::mt19937_64& rng, size_t n) {
  static const char kBytes[] = "aAbBqQzZ._-0\xC3\xA9\x80\xFF";
  std::string s(n, ' ');
  for (char& c : s) c = kBytes[rng() % (sizeof kBytes - 1)];
  return s;
}

TEST(LitScanTest, KernelsAgreeWithTheReference) {
  std::mt19937_64 rng(7);
  const std::vector<scanKernel> kernels = availableKernels();
  ASSERT_EQ(kernels.front(), scanKernel::portable);
  // The vector kernel every machine of the target has is among them, so the
  // agreement below is never the portable kernel's with itself.
#if defined(__aarch64__) || defined(_M_ARM64)
  EXPECT_NE(std::find(kernels.begin(), kernels.end(), scanKernel::neon), kernels.end());
#elif defined(__x86_64__) || defined(_M_X64)
  EXPECT_NE(std::find(kernels.begin(), kernels.end(), scanKernel::sse2), kernels.end());
#endif
  for (int round = 0; round < 300; ++round) {
    const size_t n = round < 20 ? static_cast<size_t>(round) : 1 + rng() % 3000;
    std::string text = randomText(rng, n);
    // Literals taken from the text (so they occur, also at its first and
    // last byte), one longer than 255 bytes, and random ones.
    size_t len = 1 + rng() % 6;
    if (round % 10 == 0) len = 256 + rng() % 40;
    if (n == 0) continue;
    len = std::min(len, n);
    size_t at = rng() % (n - len + 1);
    if (round % 7 == 1) at = 0;
    if (round % 7 == 2) at = n - len;
    std::string lit = text.substr(at, len);
    if (round % 5 == 3) lit = randomText(rng, len);
    const bool fold = round % 2 == 0;
    if (fold) {
      for (char& c : lit) c = foldByte(c);
    }
    const std::vector<uint64_t> want = reference(text, lit, fold);
    // The planned probes and probes forced at every spot: first and last,
    // both in the middle, both the same byte.
    std::vector<literalProbe> probes{planProbe(lit, fold, text)};
    probes.push_back({lit, fold, 0, len - 1});
    probes.push_back({lit, fold, len / 2, len / 2});
    probes.push_back({lit, fold, len - 1, len - 1});
    probes.push_back({lit, fold, len / 3, 2 * len / 3});
    for (const literalProbe& p : probes) {
      for (const scanKernel k : kernels) {
        for (const size_t piece : {size_t{64}, size_t{1} << 20}) {
          EXPECT_EQ(scanned(k, text, p, piece), want)
              << kernelName(k) << " n=" << n << " lit=" << lit << " fold=" << fold << " probes=" << p.first << ","
              << p.second << " piece=" << piece;
        }
      }
    }
  }
}

TEST(LitScanTest, ProbesGoToTheRarestBytes) {
  const std::string text = std::string(5000, 'a') + std::string(300, 'b') + "q";
  literalProbe p = planProbe("aaqab", false, text);
  EXPECT_EQ(p.first, 2u);
  EXPECT_EQ(p.second, 4u);
  // Ignoring case, 'A' counts as 'a'.
  p = planProbe("abz", true, std::string(300, 'A') + std::string(100, 'b') + std::string(200, 'z'));
  EXPECT_EQ(p.first, 1u);
  EXPECT_EQ(p.second, 2u);
  p = planProbe("x", true, text);
  EXPECT_EQ(p.first, 0u);
  EXPECT_EQ(p.second, 0u);
}

TEST(LitScanTest, EqualMasksMarkEveryEqualWord) {
  std::mt19937_64 rng(5);
  // Values equal to a, to b, to both (a == b), their neighbours, and the
  // extremes, in every position.
  const uint16_t kValues[] = {0, 1, 7, 0x7FFF, 0x8000, 0xFFFF};
  std::vector<uint16_t> words(64 + 3);
  for (int round = 0; round < 2000; ++round) {
    const uint16_t a = kValues[rng() % 6], b = kValues[rng() % 6];
    for (uint16_t& w : words) w = kValues[rng() % 6];
    const size_t at = rng() % 4;  // unaligned starts too
    const size_t count = round % 4 == 0 ? rng() % 64 : 64;  // whole blocks, and shorter tails
    uint64_t wantA = 0, wantB = 0;
    for (size_t t = 0; t < count; ++t) {
      wantA |= uint64_t{words[at + t] == a} << t;
      wantB |= uint64_t{words[at + t] == b} << t;
    }
    uint64_t gotA = 0, gotB = 0;
    equalMasks(words.data() + at, count, a, b, &gotA, &gotB);
    ASSERT_EQ(gotA, wantA) << round;
    ASSERT_EQ(gotB, wantB) << round;
  }
}

}  // namespace
}  // namespace trawld::index
