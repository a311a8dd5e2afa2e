#include "base/gotime.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "base/strconv.h"

namespace trawld::base {

namespace {

// Writes `v` right-aligned ending before buf[w]; returns the new start.
int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the fraction of v/10^prec, trailing zeros (and the point) omitted.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

// The broken-down local time of `t`, from the C library's time zone rules.
bool localTM(time_t t, struct tm* out) {
#if defined(_WIN32)
  return localtime_s(out, &t) == 0;
#else
  return localtime_r(&t, out) != nullptr;
#endif
}

Error invalidDuration(std::string_view orig) { return Error::New("time: invalid duration " + Quote(orig)); }

}  // namespace

std::string FormatDuration(int64_t d) {
  char buf[32];
  int w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      --w;  // the micro sign takes two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<int64_t> ParseDuration(std::string_view orig) {
  constexpr uint64_t kMaxMag = uint64_t{1} << 63;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalidDuration(orig);
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kMaxMag / 10) return invalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMag) return invalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxMag - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMag) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalidDuration(orig);
    // Unit.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unitText == "ns") {
      unit = kNanosecond;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = kMicrosecond;
    } else if (unitText == "ms") {
      unit = kMillisecond;
    } else if (unitText == "s") {
      unit = kSecond;
    } else if (unitText == "m") {
      unit = kMinute;
    } else if (unitText == "h") {
      unit = kHour;
    } else {
      return Error::New("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig));
    }
    if (v > kMaxMag / unit) return invalidDuration(orig);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMag) return invalidDuration(orig);
    }
    total += v;
    if (total > kMaxMag) return invalidDuration(orig);
  }
  if (neg) return static_cast<int64_t>(0 - total);
  if (total > kMaxMag - 1) return invalidDuration(orig);
  return static_cast<int64_t>(total);
}

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t RoundDuration(int64_t d, int64_t m) {
  if (m <= 0) return d;
  int64_t r = d % m;
  if (d < 0) {
    r = -r;
    if (r + r < m) return d + r;
    if (d >= std::numeric_limits<int64_t>::min() + (m - r)) return d - (m - r);
    return std::numeric_limits<int64_t>::min();
  }
  if (r + r < m) return d - r;
  if (d <= std::numeric_limits<int64_t>::max() - (m - r)) return d + (m - r);
  return std::numeric_limits<int64_t>::max();
}

int64_t AddSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t MulSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

CivilTime ToUTC(int64_t t) {
  const int64_t secs = floorDiv(t, kSecond);
  CivilTime c{};
  c.nanos = t - secs * kSecond;
  const int64_t days = floorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  rem %= 3600;
  c.minute = static_cast<int>(rem / 60);
  c.second = static_cast<int>(rem % 60);
  c.offsetSeconds = 0;
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

CivilTime ToOffset(int64_t t, int offsetSeconds) {
  CivilTime c = ToUTC(t + static_cast<int64_t>(offsetSeconds) * kSecond);
  c.offsetSeconds = offsetSeconds;
  return c;
}

CivilTime ToLocal(int64_t t) {
  const int64_t secs = floorDiv(t, kSecond);
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localTM(tt, &tm)) return ToUTC(t);
  CivilTime c{};
  c.year = static_cast<int64_t>(tm.tm_year) + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  c.nanos = t - secs * kSecond;
  // The offset is what the local wall clock is ahead of UTC; computed from
  // the fields, because not every C library has tm_gmtoff.
  const int64_t wall = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + tm.tm_sec;
  c.offsetSeconds = static_cast<int>(wall - secs);
  c.weekday = tm.tm_wday;
  return c;
}

int64_t FromLocal(const CivilTime& c) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  tm.tm_wday = 7;  // mktime sets it when it succeeds
  int64_t secs = static_cast<int64_t>(mktime(&tm));
  if (tm.tm_wday == 7) {
    // The C library cannot place this time (Windows' places 1970-3000
    // only): read the fields as UTC and take the zone's offset at the
    // nearest instant it can place.
    const int64_t months = c.year * 12 + (c.month - 1);
    const int64_t year = floorDiv(months, 12);
    const int month = static_cast<int>(months - year * 12) + 1;
    const int64_t naive = (DaysFromCivil(year, month, 1) + c.day - 1) * 86400 + int64_t{c.hour} * 3600 +
                          int64_t{c.minute} * 60 + c.second;
    constexpr int64_t kYear2999 = 32472144000;  // 2999-01-01 in seconds
    secs = naive - ToLocal(std::clamp<int64_t>(naive, 86400, kYear2999) * kSecond).offsetSeconds;
  }
  // Outside 1678-2261 the nanoseconds saturate: a range beyond them still
  // holds every time that can be stored.
  return AddSat(MulSat(secs, kSecond), c.nanos);
}

std::string FormatRFC3339Nano(const CivilTime& c) {
  char buf[64];
  int n = snprintf(buf, sizeof(buf), "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                   c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (c.nanos != 0) {
    snprintf(buf, sizeof(buf), ".%09lld", static_cast<long long>(c.nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (c.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = c.offsetSeconds;
    char sign = '+';
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    snprintf(buf, sizeof(buf), "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

Result<int64_t> ParseRFC3339(std::string_view s, int* offsetSeconds) {
  auto bad = [&] { return Error::New("parsing time " + Quote(s) + " as RFC 3339: bad format"); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(0, 4, year) || s.size() < 20 || s[4] != '-' || !num(5, 2, month) || s[7] != '-' || !num(8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, minute) || s[16] != ':' ||
      !num(17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = DaysFromCivil(year, month, day);
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  if (offsetSeconds != nullptr) *offsetSeconds = offset;
  return secs * kSecond + nanos;
}

}  // namespace trawld::base
