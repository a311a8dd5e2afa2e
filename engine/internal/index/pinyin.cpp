#include "index/pinyin.h"

#include <cstddef>
#include <iterator>

#include "base/utf8.h"
#include "index/normalize.h"
#include "index/unicode.h"

namespace trawld::index {

namespace {

// Toned pinyin vowels and nasals, and the plain letter each stands for
// (ü as v).
constexpr char32_t kTonedRunes[] = {
    0x0101, 0x00E1, 0x01CE, 0x00E0,  // a
    0x0113, 0x00E9, 0x011B, 0x00E8,  // e
    0x014D, 0x00F3, 0x01D2, 0x00F2,  // o
    0x012B, 0x00ED, 0x01D0, 0x00EC,  // i
    0x016B, 0x00FA, 0x01D4, 0x00F9,  // u
    0x00FC, 0x01D8, 0x01DA, 0x01DC,  // ü
    0x0144, 0x0148, 0x01F9,          // n
    0x1E3F,                          // m
};
constexpr char kToneLetters[] = "aaaaeeeeooooiiiiuuuuvvvvnnnm";
static_assert(std::size(kTonedRunes) + 1 == std::size(kToneLetters));

// The plain letter of a toned rune; 0 when there is none.
char toneLetter(char32_t r) {
  for (size_t i = 0; i < std::size(kTonedRunes); ++i) {
    if (kTonedRunes[i] == r) return kToneLetters[i];
  }
  return 0;
}

constexpr size_t kMaxKeyBytes = 0xFFFF;

void appendU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

bool appendPinyinSyllable(std::string& full, std::string& initials, char32_t r) {
  std::string_view reading = pinyinReading(r);
  if (reading.empty()) return false;
  reading = reading.substr(0, reading.find(','));
  char first = 0;
  for (size_t i = 0; i < reading.size();) {
    const base::DecodedRune d = base::DecodeRune(reading, i);
    i += d.width;
    const char letter = d.rune < 0x80 ? static_cast<char>(d.rune) : toneLetter(d.rune);
    if (letter == 0) continue;
    full.push_back(letter);
    if (first == 0) first = letter;
  }
  if (first == 0) return false;
  initials.push_back(first);
  return true;
}

bool pinyinKeys(std::string_view name, std::string* full, std::string* initials) {
  full->clear();
  initials->clear();
  if (!containsHan(name)) return false;
  full->reserve(2 * name.size());
  initials->reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      ++i;  // no ASCII character has a reading
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(name, i);
    appendPinyinSyllable(*full, *initials, d.rune);
    i += d.width;
  }
  return !full->empty();
}

bool pinyinContains(std::string_view full, std::string_view initials, std::string_view query) {
  if (query.empty()) return false;
  if (full.find(query) != std::string_view::npos || initials.find(query) != std::string_view::npos) return true;
  for (const char c : query) {
    if (c < 'a' || c > 'z') return false;
  }
  // The query's letters in order among the initials, not necessarily adjacent.
  size_t q = 0;
  for (const char c : initials) {
    if (c == query[q] && ++q == query.size()) return true;
  }
  return false;
}

void pinyinTable::set(int32_t id, std::string_view full, std::string_view initials) {
  if (id < 0) return;
  // The lengths are 16-bit: longer keys are cut to their first 65535 bytes
  // (pinyin keys are ASCII, so no character is split).
  full = full.substr(0, kMaxKeyBytes);
  initials = initials.substr(0, kMaxKeyBytes);
  const size_t off = arena_.size();
  // offs_ holds 1 + the offset in 32 bits; an arena past that keeps the
  // record's previous keys.
  if (off >= UINT32_MAX) return;
  appendU16(arena_, full.size());
  appendU16(arena_, initials.size());
  arena_.insert(arena_.end(), full.begin(), full.end());
  arena_.insert(arena_.end(), initials.begin(), initials.end());
  const size_t k = has_.rank(id);
  if (has_.set(id)) {
    offs_.insert(offs_.begin() + static_cast<std::ptrdiff_t>(k), static_cast<uint32_t>(off + 1));
  } else {
    offs_[k] = static_cast<uint32_t>(off + 1);
  }
}

bool pinyinTable::get(int32_t id, std::string_view* full, std::string_view* initials) const {
  return has_.test(id) && getAtRank(has_.rank(id), full, initials);
}

bool pinyinTable::getAtRank(size_t k, std::string_view* full, std::string_view* initials) const {
  if (k >= offs_.size()) return false;
  const uint32_t o = offs_[k];
  if (o == 0) return false;
  const size_t pos = o - 1;
  if (pos > arena_.size() || arena_.size() - pos < 4) return false;
  const size_t fullLen = arena_[pos] | size_t{arena_[pos + 1]} << 8;
  const size_t initialsLen = arena_[pos + 2] | size_t{arena_[pos + 3]} << 8;
  if (arena_.size() - pos - 4 < fullLen + initialsLen) return false;
  const char* p = reinterpret_cast<const char*>(arena_.data()) + pos + 4;
  *full = std::string_view(p, fullLen);
  *initials = std::string_view(p + fullLen, initialsLen);
  return true;
}

// Ids beyond the bit set read as clear, so nothing needs to grow ahead of
// a set; growing the rank index early would only make later sets slower.
void pinyinTable::grow(int32_t) {}

void pinyinTable::reserve(int32_t ids, size_t count, size_t bytes) {
  has_.reserve(ids);
  offs_.reserve(count);
  arena_.reserve(bytes + 4 * count);  // each entry's two lengths
}

void pinyinTable::reset() {
  // Swapping with empty vectors gives the memory back, unlike clear().
  std::vector<uint32_t>().swap(offs_);
  std::vector<uint8_t>().swap(arena_);
  has_.reset();
}

size_t pinyinTable::memoryBytes() const {
  return offs_.capacity() * sizeof(uint32_t) + arena_.capacity() + has_.memoryBytes();
}

}  // namespace trawld::index
