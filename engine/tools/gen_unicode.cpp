// gen_unicode UNICODE_DIR OUT: writes the C++ tables of unicode_tables.h
// (Han script ranges, simple case foldings, preferred pinyin readings) from
// the Unicode Character Database files in UNICODE_DIR: Scripts.txt,
// CaseFolding.txt and Unihan_Readings.txt.bz2. Exits non-zero with a message
// when a file is missing or unreadable, a line is malformed or a table would
// come out empty; OUT is then left untouched.
#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "gen_unicode: %s\n", msg.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) fail("cannot read " + path);
  return data;
}

std::string bzipError(int err) {
  switch (err) {
    case BZ_DATA_ERROR_MAGIC:
      return "not bzip2 data";
    case BZ_DATA_ERROR:
      return "corrupt bzip2 data";
    case BZ_UNEXPECTED_EOF:
      return "truncated bzip2 data";
    case BZ_IO_ERROR:
      return "read error";
    case BZ_MEM_ERROR:
      return "out of memory";
    default:
      return "bzip2 error " + std::to_string(err);
  }
}

// The decompressed content of a bzip2 file, all streams of it.
std::string readBzip2(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot open " + path + ": " + std::strerror(errno));
  std::string data;
  std::vector<char> unused;
  char buf[1 << 16];
  for (;;) {
    int err = BZ_OK;
    BZFILE* bz =
        BZ2_bzReadOpen(&err, f, 0, 0, unused.empty() ? nullptr : unused.data(), static_cast<int>(unused.size()));
    if (err != BZ_OK) fail("cannot decompress " + path + ": " + bzipError(err));
    while (err == BZ_OK) {
      const int n = BZ2_bzRead(&err, bz, buf, sizeof buf);
      if (err == BZ_OK || err == BZ_STREAM_END) data.append(buf, static_cast<size_t>(n));
    }
    if (err != BZ_STREAM_END) {
      const int readErr = err;
      BZ2_bzReadClose(&err, bz);
      std::fclose(f);
      fail("cannot decompress " + path + ": " + bzipError(readErr));
    }
    // Bytes read past the end of this stream start the next one, if any.
    void* rest = nullptr;
    int restLen = 0;
    BZ2_bzReadGetUnused(&err, bz, &rest, &restLen);
    unused.assign(static_cast<char*>(rest), static_cast<char*>(rest) + restLen);
    BZ2_bzReadClose(&err, bz);
    if (unused.empty()) {
      const int c = std::fgetc(f);
      if (c == EOF) break;
      std::ungetc(c, f);
    }
  }
  std::fclose(f);
  return data;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t p = s.find(sep);
    parts.push_back(trim(s.substr(0, p)));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

// Calls fn(line, lineNumber) for every line of the text.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t p = text.find('\n');
    ++lineNo;
    fn(text.substr(0, p), lineNo);
    if (p == std::string_view::npos) break;
    text.remove_prefix(p + 1);
  }
}

// Where a parse error was found, for messages.
std::string at(const std::string& path, size_t lineNo) { return path + ":" + std::to_string(lineNo); }

bool parseHex(std::string_view s, char32_t* out) {
  if (s.empty() || s.size() > 6) return false;
  uint32_t v = 0;
  for (const char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (v > 0x10FFFF) return false;
  *out = v;
  return true;
}

// The text of a data line, without its comment.
std::string_view stripComment(std::string_view line) { return trim(line.substr(0, line.find('#'))); }

using rangeList = std::vector<std::pair<char32_t, char32_t>>;
using readingList = std::vector<std::pair<char32_t, std::string>>;

rangeList hanRanges(const std::string& path) {
  const std::string text = readFile(path);
  rangeList ranges;
  forEachLine(text, [&](std::string_view line, size_t lineNo) {
    line = stripComment(line);
    if (line.empty()) return;
    const auto fields = split(line, ';');
    if (fields.size() != 2) fail(at(path, lineNo) + ": expected 'code points ; script'");
    if (fields[1] != "Han") return;
    char32_t first, last;
    const size_t dots = fields[0].find("..");
    const bool ok = dots == std::string_view::npos
                        ? parseHex(fields[0], &first) && parseHex(fields[0], &last)
                        : parseHex(fields[0].substr(0, dots), &first) && parseHex(fields[0].substr(dots + 2), &last);
    if (!ok || first > last) fail(at(path, lineNo) + ": bad code point range '" + std::string(fields[0]) + "'");
    ranges.emplace_back(first, last);
  });
  if (ranges.empty()) fail("no Han code points in " + path);
  std::sort(ranges.begin(), ranges.end());
  rangeList merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

rangeList caseFoldings(const std::string& path) {
  const std::string text = readFile(path);
  rangeList pairs;
  forEachLine(text, [&](std::string_view line, size_t lineNo) {
    line = stripComment(line);
    if (line.empty()) return;
    const auto fields = split(line, ';');
    if (fields.size() < 3) fail(at(path, lineNo) + ": expected 'code; status; mapping;'");
    if (fields[1] != "C" && fields[1] != "S") return;
    char32_t from, to;
    if (!parseHex(fields[0], &from) || !parseHex(fields[2], &to)) {
      fail(at(path, lineNo) + ": bad simple folding '" + std::string(line) + "'");
    }
    pairs.emplace_back(from, to);
  });
  if (pairs.empty()) fail("no simple case foldings (status C or S) in " + path);
  std::sort(pairs.begin(), pairs.end());
  for (size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].first == pairs[i - 1].first) fail(path + ": two simple foldings for one code point");
  }
  return pairs;
}

// The first reading of a kHanyuPinyin or kXHC1983 value: after the first
// ':', up to ',' or a space, without '*' marks.
std::string firstListedReading(std::string_view value) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return {};
  value.remove_prefix(colon + 1);
  value = value.substr(0, value.find_first_of(", "));
  std::string reading;
  for (const char c : value) {
    if (c != '*') reading.push_back(c);
  }
  return reading;
}

struct readingSources {
  std::string mandarin;
  std::string hanyuPinyin;
  std::string xhc1983;
};

// The preferred reading of each code point that has one, sorted by code point.
readingList pinyinReadings(const std::string& path) {
  const std::string text = readBzip2(path);
  std::map<char32_t, readingSources> sources;
  forEachLine(text, [&](std::string_view line, size_t lineNo) {
    if (line.empty() || line.front() == '#') return;
    const auto fields = split(line, '\t');
    const std::string_view field = fields.size() >= 2 ? fields[1] : std::string_view();
    if (field != "kMandarin" && field != "kHanyuPinyin" && field != "kXHC1983") return;
    if (fields.size() != 3 || fields[0].substr(0, 2) != "U+") {
      fail(at(path, lineNo) + ": expected 'U+code<TAB>field<TAB>value'");
    }
    char32_t r;
    if (!parseHex(fields[0].substr(2), &r)) {
      fail(at(path, lineNo) + ": bad code point '" + std::string(fields[0]) + "'");
    }
    readingSources& src = sources[r];
    if (field == "kMandarin") {
      src.mandarin = std::string(fields[2].substr(0, fields[2].find(' ')));
    } else if (field == "kHanyuPinyin") {
      src.hanyuPinyin = firstListedReading(fields[2]);
    } else {
      src.xhc1983 = firstListedReading(fields[2]);
    }
  });
  readingList readings;
  for (auto& [r, src] : sources) {
    std::string& best = !src.mandarin.empty() ? src.mandarin : !src.hanyuPinyin.empty() ? src.hanyuPinyin : src.xhc1983;
    if (!best.empty()) readings.emplace_back(r, std::move(best));
  }
  if (readings.empty()) fail("no kMandarin, kHanyuPinyin or kXHC1983 readings in " + path);
  return readings;
}

void appendHex(std::string& out, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  out += buf;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Appends `bytes` as adjacent string literals, one line each. A literal is
// closed after a \x escape when a hex digit follows, which would otherwise
// extend the escape.
void appendLiterals(std::string& out, std::string_view bytes) {
  constexpr size_t kLineBytes = 72;
  for (size_t start = 0; start < bytes.size(); start += kLineBytes) {
    out += "    \"";
    bool afterHexEscape = false;
    for (const char c : bytes.substr(start, kLineBytes)) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", u);
        out += buf;
        afterHexEscape = true;
        continue;
      }
      if (afterHexEscape && isHexDigit(c)) out += "\" \"";
      if (c == '"' || c == '\\' || c == '?') out += '\\';
      out += c;
      afterHexEscape = false;
    }
    out += "\"\n";
  }
}

std::string render(const rangeList& han, const rangeList& folds, const readingList& readings) {
  // Equal readings are stored once.
  std::string blob;
  std::map<std::string_view, uint32_t> offsets;
  std::vector<uint32_t> refs;
  refs.reserve(readings.size());
  for (const auto& [r, reading] : readings) {
    if (reading.size() > 0xFF) fail("the reading of code point " + std::to_string(r) + " is longer than 255 bytes");
    auto it = offsets.find(reading);
    if (it == offsets.end()) {
      if (blob.size() + reading.size() > 0xFFFFFF) fail("pinyin readings exceed 16 MiB");
      it = offsets.emplace(reading, static_cast<uint32_t>(blob.size())).first;
      blob += reading;
    }
    refs.push_back(it->second << 8 | static_cast<uint32_t>(reading.size()));
  }

  std::string out;
  out.reserve(1 << 20);
  out +=
      "// Generated by gen_unicode from the Unicode Character Database; do not edit.\n"
      "#include \"index/unicode_tables.h\"\n\n"
      "namespace trawld::index::tables {\n\n";

  auto appendPairs = [&](const char* type, const char* name, const char* countName, const rangeList& list) {
    out += std::string("const ") + type + " " + name + "[] = {\n";
    for (size_t i = 0; i < list.size(); ++i) {
      out += i % 6 == 0 ? "    {" : " {";
      appendHex(out, list[i].first);
      out += ", ";
      appendHex(out, list[i].second);
      out += "},";
      if (i % 6 == 5 || i + 1 == list.size()) out += '\n';
    }
    out += "};\nconst size_t " + std::string(countName) + " = " + std::to_string(list.size()) + ";\n\n";
  };
  appendPairs("codeRange", "kHanRanges", "kHanRangeCount", han);
  appendPairs("foldPair", "kFoldPairs", "kFoldPairCount", folds);

  auto appendNumbers = [&](const char* decl, size_t count, auto value) {
    out += std::string(decl) + "[] = {\n";
    for (size_t i = 0; i < count; ++i) {
      out += i % 10 == 0 ? "    " : " ";
      appendHex(out, value(i));
      out += ',';
      if (i % 10 == 9 || i + 1 == count) out += '\n';
    }
    out += "};\n";
  };
  appendNumbers("const char32_t kReadingPoints", readings.size(),
                [&](size_t i) { return static_cast<uint32_t>(readings[i].first); });
  appendNumbers("const uint32_t kReadingRefs", refs.size(), [&](size_t i) { return refs[i]; });
  out += "const size_t kReadingCount = " + std::to_string(readings.size()) + ";\n\n";
  out += "const char kReadingBlob[] =\n";
  appendLiterals(out, blob);
  out += "    ;\nconst size_t kReadingBlobSize = " + std::to_string(blob.size()) + ";\n\n";
  out += "}  // namespace trawld::index::tables\n";
  return out;
}

// Writes through a temporary file so that a failed run leaves no partial output.
void writeFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) fail("cannot create " + tmp + ": " + std::strerror(errno));
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0 || !ok) {
    std::remove(tmp.c_str());
    fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    fail("cannot rename " + tmp + " to " + path + ": " + why);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_unicode UNICODE_DIR OUT.cpp\n");
    return 2;
  }
  const std::string dir = argv[1];
  const rangeList han = hanRanges(dir + "/Scripts.txt");
  const rangeList folds = caseFoldings(dir + "/CaseFolding.txt");
  const auto readings = pinyinReadings(dir + "/Unihan_Readings.txt.bz2");
  writeFile(argv[2], render(han, folds, readings));
  std::printf("gen_unicode: %zu Han ranges, %zu case foldings, %zu pinyin readings\n", han.size(), folds.size(),
              readings.size());
  return 0;
}
