#include "index/query.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/gotime.h"
#include "base/strconv.h"
#include "index/normalize.h"

namespace trawld::index {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// UTF-8 encodings of the Unicode White_Space code points outside ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",      "\xC2\xA0",      "\xE1\x9A\x80",  "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83",  "\xE2\x80\x84",  "\xE2\x80\x85",  "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89",  "\xE2\x80\x8A",  "\xE2\x80\xA8",  "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the white-space code point that starts `s`, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isASCIISpace(s.front())) return 1;
  for (const std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// The byte length of the white-space code point that ends `s`, or 0.
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isASCIISpace(s.back())) return 1;
  for (const std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trimRightSpace(std::string_view s) {
  while (const size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

base::Error invalidSize(std::string_view text) { return base::Error::New("invalid size " + base::Quote(text)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte count with an optional unit suffix (b, k/kb, m/mb, g/gb, t/tb in
// powers of 1024); fractions are allowed. Counts beyond the int64 range are
// clamped to its maximum.
base::Result<int64_t> parseBytes(std::string_view t) {
  const std::string text = lowerText(trimSpace(t));
  if (text.empty()) return base::Error::New("empty size");
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"tb", int64_t{1} << 40}, {"gb", int64_t{1} << 30}, {"mb", int64_t{1} << 20},
      {"kb", int64_t{1} << 10}, {"t", int64_t{1} << 40},  {"g", int64_t{1} << 30},
      {"m", int64_t{1} << 20},  {"k", int64_t{1} << 10},  {"b", 1},
  };
  std::string_view num = text;
  int64_t mult = 1;
  for (const auto& [suffix, m] : kUnits) {
    if (num.ends_with(suffix)) {
      num = trimRightSpace(num.substr(0, num.size() - suffix.size()));
      mult = m;
      break;
    }
  }
  const base::Result<double> v = base::ParseDecimal(num);
  if (!v || *v < 0) return invalidSize(text);
  const double bytes = *v * static_cast<double>(mult);
  if (bytes >= 9223372036854775808.0) return kMaxInt64;  // 2^63
  return static_cast<int64_t>(bytes);
}

// A size filter value: "X", "=X", ">X", ">=X", "<X", "<=X" or "A..B".
// Returns the inclusive bounds, -1 for none.
base::Result<std::pair<int64_t, int64_t>> parseSizeRange(std::string_view value) {
  const std::string v = lowerText(trimSpace(value));
  const std::string_view s = v;
  if (s.starts_with(">=")) {
    ASSIGN_OR_RETURN(const int64_t x, parseBytes(s.substr(2)));
    return std::pair<int64_t, int64_t>{x, -1};
  }
  if (s.starts_with("<=")) {
    ASSIGN_OR_RETURN(const int64_t x, parseBytes(s.substr(2)));
    return std::pair<int64_t, int64_t>{-1, x};
  }
  if (s.starts_with(">")) {
    ASSIGN_OR_RETURN(const int64_t x, parseBytes(s.substr(1)));
    return std::pair<int64_t, int64_t>{x == kMaxInt64 ? x : x + 1, -1};
  }
  if (s.starts_with("<")) {
    ASSIGN_OR_RETURN(const int64_t x, parseBytes(s.substr(1)));
    if (x == 0) return base::Error::New("size:<0 matches nothing");
    return std::pair<int64_t, int64_t>{-1, x - 1};
  }
  if (s.starts_with("=")) {
    ASSIGN_OR_RETURN(const int64_t x, parseBytes(s.substr(1)));
    return std::pair<int64_t, int64_t>{x, x};
  }
  if (const size_t dots = s.find(".."); dots != std::string_view::npos) {
    ASSIGN_OR_RETURN(const int64_t lo, parseBytes(s.substr(0, dots)));
    ASSIGN_OR_RETURN(const int64_t hi, parseBytes(s.substr(dots + 2)));
    return std::pair<int64_t, int64_t>{lo, hi};
  }
  ASSIGN_OR_RETURN(const int64_t x, parseBytes(s));
  return std::pair<int64_t, int64_t>{x, x};
}

// Wanted and excluded extensions of an ext: value.
struct extLists {
  std::vector<std::string> wanted;
  std::vector<std::string> excluded;
};

// A comma-separated list of extensions, each with an optional leading dot;
// a "!" in front excludes one.
base::Result<extLists> parseExt(std::string_view value) {
  extLists out;
  while (true) {
    const size_t comma = value.find(',');
    std::string_view piece = trimSpace(value.substr(0, comma));
    if (piece.starts_with('.')) piece.remove_prefix(1);
    if (!piece.empty()) {
      if (piece.front() == '!') {
        out.excluded.push_back(lowerText(piece.substr(1)));
      } else {
        out.wanted.push_back(lowerText(piece));
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (out.wanted.empty() && out.excluded.empty()) return base::Error::New("ext: needs at least one extension");
  return out;
}

bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The value of `n` ASCII digits at s[at], or -1 if any is not a digit.
int64_t digitsAt(std::string_view s, size_t at, size_t n) {
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Local midnight of a calendar date; out-of-range days and months roll over.
int64_t localMidnight(int64_t year, int month, int day) {
  base::CivilTime c{};
  c.year = year;
  c.month = month;
  c.day = day;
  return base::FromLocal(c);
}

// A half-open span of time [start, end) in nanoseconds.
struct timeSpan {
  int64_t start;
  int64_t end;
};

// A calendar date as YYYY-MM-DD, YYYY-MM or YYYY, covering that day, month
// or year in the local zone.
base::Result<timeSpan> parseDateAtom(std::string_view text) {
  const int64_t year = text.size() >= 4 ? digitsAt(text, 0, 4) : -1;
  if (year >= 0) {
    if (text.size() == 4) return timeSpan{localMidnight(year, 1, 1), localMidnight(year + 1, 1, 1)};
    if (text.size() >= 7 && text[4] == '-') {
      const int64_t month = digitsAt(text, 5, 2);
      if (month >= 1 && month <= 12) {
        const int m = static_cast<int>(month);
        if (text.size() == 7) return timeSpan{localMidnight(year, m, 1), localMidnight(year, m + 1, 1)};
        if (text.size() == 10 && text[7] == '-') {
          const int64_t day = digitsAt(text, 8, 2);
          if (day >= 1 && day <= daysInMonth(year, m)) {
            const int d = static_cast<int>(day);
            return timeSpan{localMidnight(year, m, d), localMidnight(year, m, d + 1)};
          }
        }
      }
    }
  }
  return base::Error::New("invalid date " + base::Quote(text));
}

// A date filter value: a keyword (today, yesterday, [this]week,
// [this]month, [this]year), a date with an optional comparison (>, >=, <,
// <=) or a range "A..B". Returns [lo, hi) in nanoseconds, -1 for none.
base::Result<std::pair<int64_t, int64_t>> parseDateRange(std::string_view value, int64_t now) {
  const std::string v = lowerText(trimSpace(value));
  const std::string_view s = v;
  const base::CivilTime c = base::ToLocal(now);
  if (s == "today") return std::pair{localMidnight(c.year, c.month, c.day), localMidnight(c.year, c.month, c.day + 1)};
  if (s == "yesterday") {
    return std::pair{localMidnight(c.year, c.month, c.day - 1), localMidnight(c.year, c.month, c.day)};
  }
  if (s == "week" || s == "thisweek") {
    const int monday = c.day - (c.weekday + 6) % 7;
    return std::pair{localMidnight(c.year, c.month, monday), localMidnight(c.year, c.month, monday + 7)};
  }
  if (s == "month" || s == "thismonth") {
    return std::pair{localMidnight(c.year, c.month, 1), localMidnight(c.year, c.month + 1, 1)};
  }
  if (s == "year" || s == "thisyear") return std::pair{localMidnight(c.year, 1, 1), localMidnight(c.year + 1, 1, 1)};

  for (const std::string_view op : {">=", "<=", ">", "<"}) {
    if (!s.starts_with(op)) continue;
    ASSIGN_OR_RETURN(const timeSpan t, parseDateAtom(trimSpace(s.substr(op.size()))));
    if (op == ">=") return std::pair<int64_t, int64_t>{t.start, -1};
    if (op == "<=") return std::pair<int64_t, int64_t>{-1, t.end};
    if (op == ">") return std::pair<int64_t, int64_t>{t.end, -1};
    return std::pair<int64_t, int64_t>{-1, t.start};
  }

  const size_t dots = s.find("..");
  if (dots == std::string_view::npos) {
    ASSIGN_OR_RETURN(const timeSpan t, parseDateAtom(s));
    return std::pair{t.start, t.end};
  }
  ASSIGN_OR_RETURN(const timeSpan a, parseDateAtom(trimSpace(s.substr(0, dots))));
  ASSIGN_OR_RETURN(const timeSpan b, parseDateAtom(trimSpace(s.substr(dots + 2))));
  // A backwards range keeps only its first day.
  return std::pair{a.start, a.start < b.end ? b.end : base::AddSat(a.start, 24 * base::kHour)};
}

// The filter keys the query language knows.
constexpr std::string_view kFilterKeys[] = {"dm",   "in",   "ww",   "dir",  "ext",    "file",     "size",
                                            "path", "case", "date", "folder", "modified", "wholeword"};

// Splits "key:value" when the key is a known filter (case-insensitive).
bool splitFilter(std::string_view token, std::string* key, std::string_view* value) {
  const size_t colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string k = lowerText(token.substr(0, colon));
  for (const std::string_view known : kFilterKeys) {
    if (k == known) {
      *key = std::move(k);
      *value = token.substr(colon + 1);
      return true;
    }
  }
  return false;
}

// Applies one filter to the query.
base::Error applyFilter(Query& q, std::string_view key, std::string_view value, bool negated, int64_t now) {
  if (key == "ww" || key == "wholeword") {
    q.WholeWord = truthy(value);
  } else if (key == "dir" || key == "folder") {
    q.DirsOnly = truthy(value);
  } else if (key == "file") {
    q.FilesOnly = truthy(value);
  } else if (key == "case") {
    q.Case = truthy(value);
  } else if (key == "ext") {
    ASSIGN_OR_RETURN(extLists exts, parseExt(value));
    for (std::string& e : exts.wanted) q.Exts.push_back(std::move(e));
    for (std::string& e : exts.excluded) q.NotExts.push_back(std::move(e));
  } else if (key == "size") {
    ASSIGN_OR_RETURN(const auto bounds, parseSizeRange(value));
    if (bounds.first >= 0) q.MinSize = bounds.first;
    if (bounds.second >= 0) q.MaxSize = bounds.second;
  } else if (key == "dm" || key == "date" || key == "modified") {
    ASSIGN_OR_RETURN(const auto bounds, parseDateRange(value, now));
    // Bounds are positive times (0 and -1 mean none). A lower bound at or
    // before the epoch bounds nothing the index can hold; an upper one there
    // leaves only the times before the epoch, as the first positive bound
    // does. (Unbounded, "dm:0000" would match every file.)
    if (bounds.first >= 0) q.MinMtime = bounds.first;
    if (bounds.second != -1) q.MaxMtime = std::max<int64_t>(bounds.second, 1);
  } else if (key == "path" || key == "in") {
    if (negated) return base::Error::New("path: cannot be negated");
    if (value.empty()) return base::Error::New("path: needs a directory fragment");
    q.PathTerms.push_back(normalizeText(value, true));
  }
  return base::Error();
}

}  // namespace

void Query::SetSort(std::string_view key, bool desc) {
  if (key == "name" || key == "path" || key == "size" || key == "mtime" || key == "ext") {
    Sort = std::string(key);
    Desc = desc;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (const size_t n = leadingSpace(s)) s.remove_prefix(n);
  return trimRightSpace(s);
}

bool truthy(std::string_view value) {
  const std::string v = lowerText(trimSpace(value));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

namespace {

// Calls fn with each token of tokenize in turn, without holding them all;
// stops early when fn returns false.
void forEachToken(std::string_view text, const std::function<bool(std::string&)>& fn) {
  std::string cur;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      cur.push_back(c);
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (!cur.empty() && !fn(cur)) return;
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) fn(cur);
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  forEachToken(text, [&](std::string& tok) {
    tokens.push_back(std::move(tok));
    return true;
  });
  return tokens;
}

base::Result<Query> MakeQuery(const SearchRequest& req) {
  Query q;
  if (req.regex) {
    q = RegexQuery(req.text);
  } else {
    ASSIGN_OR_RETURN(q, ParseQuery(req.text));
  }
  q.Limit = req.limit;
  q.Offset = req.offset;
  q.SetSort(req.sort, req.desc);
  q.Case = q.Case || req.caseSensitive;
  q.WholeWord = q.WholeWord || req.wholeWord;
  q.FilesOnly = q.FilesOnly || req.filesOnly;
  q.DirsOnly = q.DirsOnly || req.dirsOnly;
  return q;
}

Query RegexQuery(std::string_view expr) {
  Query q;
  q.Text = std::string(expr);
  q.Regex = true;
  q.Limit = 0;
  return q;
}

base::Result<Query> ParseQuery(std::string_view text) { return parseQueryAt(text, base::NowNanos()); }

base::Result<Query> ResolveQuery(const Query& q) {
  const bool textOnly = !q.Regex && q.Terms.empty() && q.PathTerms.empty() && q.Exts.empty() && q.NotExts.empty() &&
                        q.MinSize <= 0 && q.MaxSize <= 0 && q.MinMtime <= 0 && q.MaxMtime <= 0 && !q.DirsOnly &&
                        !q.FilesOnly && !trimSpace(q.Text).empty();
  if (!textOnly) return q;
  ASSIGN_OR_RETURN(Query parsed, ParseQuery(q.Text));
  parsed.Sort = q.Sort;
  parsed.Desc = q.Desc;
  parsed.Offset = q.Offset;
  parsed.Limit = q.Limit;
  return parsed;
}

base::Result<Query> parseQueryAt(std::string_view text, int64_t nowNanos) {
  Query q;
  q.Text = std::string(trimSpace(text));
  const std::string normalized = normalizeText(q.Text, false);
  // A term given twice adds nothing to a conjunction; keeping one copy
  // bounds the work and memory of a huge query made of a few short words.
  std::unordered_set<std::string> seen;
  base::Error err;
  forEachToken(normalized, [&](std::string& tok) {
    std::string_view t = tok;
    if (t.empty()) return true;
    const bool negated = t.size() > 1 && t.front() == '!';
    if (negated) t.remove_prefix(1);

    std::string key;
    std::string_view value;
    if (splitFilter(t, &key, &value)) {
      err = applyFilter(q, key, value, negated, nowNanos);
      return err.ok();
    }

    const size_t first = t.find_first_not_of('"');
    if (first == std::string_view::npos) return true;  // only quotes
    t = t.substr(first, t.find_last_not_of('"') - first + 1);
    if (!seen.insert((negated ? "!" : "+") + std::string(t)).second) return true;
    q.Terms.push_back(Term{std::string(t), negated, t.find_first_of("*?") != std::string_view::npos});
    return true;
  });
  RETURN_IF_ERROR(err);
  if (q.DirsOnly && q.FilesOnly) return base::Error::New("folder: and file: contradict each other");
  return q;
}

}  // namespace trawld::index
