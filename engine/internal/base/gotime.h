// Time values and their text forms: the duration text form (0s, 350µs,
// 1.5ms, 2m30s, 1h0m5s) both ways, RFC 3339 timestamps with nanosecond
// fractions, and civil-time conversion in UTC or the local zone (TZ is
// honoured). Pure functions except NowNanos and the local-zone lookups,
// which read the clock and the zone database; all are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trawld::base {

// Durations and times are signed 64-bit nanosecond counts; times count from
// 1970-01-01 UTC.
inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// The duration text form: "0s"; below one second "%dns", or µs/ms with as
// many decimals as needed; otherwise hours, minutes and seconds with the
// seconds' fraction ("1h0m5s", "2m30s", "1.234s"). Negative values get "-".
std::string FormatDuration(int64_t d);

// Parses a sequence of decimal numbers, each with optional fraction and a
// unit (ns, us, µs, μs, ms, s, m, h), with an optional leading sign; a bare
// "0" is zero. Errors read `time: invalid duration "…"`, `time: missing unit
// in duration "…"` or `time: unknown unit "…" in duration "…"`.
Result<int64_t> ParseDuration(std::string_view s);

// `d` rounded to the nearest multiple of `m`, halves away from zero,
// saturating at the int64 limits; `m` of 0 or less leaves `d` as it is.
int64_t RoundDuration(int64_t d, int64_t m);

// a + b and a * b, saturating at the int64 limits: deadlines and backoffs
// built from a user's durations must not wrap.
int64_t AddSat(int64_t a, int64_t b);
int64_t MulSat(int64_t a, int64_t b);

// The current wall-clock time.
int64_t NowNanos();
// A steady clock for measuring durations: nanoseconds from an arbitrary
// start, never going back.
int64_t MonotonicNanos();

// A broken-down time with its zone offset.
struct CivilTime {
  int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59 (60 never produced)
  int64_t nanos;      // 0..999'999'999
  int offsetSeconds;  // east of UTC
  int weekday;        // 0 = Sunday .. 6 = Saturday
};

// `t` in UTC.
CivilTime ToUTC(int64_t t);
// `t` in the local time zone.
CivilTime ToLocal(int64_t t);
// `t` at a fixed offset, in seconds east of UTC.
CivilTime ToOffset(int64_t t, int offsetSeconds);
// The instant of a local civil time (fields beyond their ranges are
// normalised, as mktime does) plus its `nanos`; `offsetSeconds` and
// `weekday` are ignored. Times beyond what int64 nanoseconds hold (before
// 1677-09-21, after 2262-04-11) saturate at the int64 limits.
int64_t FromLocal(const CivilTime& c);
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day);

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction
// trimmed (no fraction when it is zero), "Z" for a zero offset.
std::string FormatRFC3339Nano(const CivilTime& c);
// Parses the same form (any number of fraction digits up to 9, "Z" or an
// offset ±hh:mm); the result is the instant in nanoseconds. The offset the
// text was written in goes to *offsetSeconds when given.
Result<int64_t> ParseRFC3339(std::string_view s, int* offsetSeconds = nullptr);

}  // namespace trawld::base
