/*
 * Converts between seconds since 1970 and calendar texts with integer arithmetic. The formatters
 * go through ToCivil, which adds the zone offset and splits the sum into whole days and a rest;
 * ParseRFC3339 goes the other way and subtracts the offset at the end. Only LocalOffsetSeconds and
 * NowRFC3339 ask the system for its zone or clock, so the other results depend on the arguments
 * alone.
 */
#include "internal/platform/core/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace core {
namespace {

// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Counts from 0000-03-01 instead, so the leap day ends the year. Day 0 becomes 719468: era 4,
  // day 135080 of the era, year 369 of it, day 306 of that year, month index 10, hence 1970-01-01.
  z += 719468;
  // An era is 400 years or 146097 days; the adjustment makes negative days round down, which keeps
  // `doe` from being negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // `mp` counts months from March = 0 to February = 11; five months from March on span 153 days.
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Rounds down where C++ division rounds towards zero: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Civil date to days since 1970-01-01 (the inverse of CivilFromDays).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `month` must be 1 to 12, as it indexes the table.
int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

CivilTime ToCivil(int64_t unixSeconds, int offsetSeconds) {
  const int64_t t = unixSeconds + offsetSeconds;
  const int64_t days = FloorDiv(t, 86400);
  // Never negative, thanks to FloorDiv: one second before 1970 is day -1 with 86399 left, so
  // 23:59:59 on 1969-12-31.
  const int64_t rem = t - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string FormatRFC3339(int64_t unixSeconds, int offsetSeconds) {
  const CivilTime c = ToCivil(unixSeconds, offsetSeconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (offsetSeconds == 0) return out + "Z";
  const char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is written separately, so hours and minutes are taken from the absolute value: -16200
  // gives "-04:30". Odd seconds of an offset are dropped.
  const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return out + fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, abs / 60 % 60);
}

std::string FormatLogStamp(int64_t unixSeconds, int offsetSeconds) {
  const CivilTime c = ToCivil(unixSeconds, offsetSeconds);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string FormatClock(int64_t unixSeconds, int offsetSeconds) {
  const CivilTime c = ToCivil(unixSeconds, offsetSeconds);
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

int LocalOffsetSeconds(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &t) != 0) return 0;
  // Reads the local clock fields as if they were UTC; the distance to the real instant is the
  // offset, 28800 for a zone eight hours east.
  const int64_t asUtc = _mkgmtime64(&local);
#else
  if (localtime_r(&t, &local) == nullptr) return 0;
  const int64_t asUtc = timegm(&local);
#endif
  return static_cast<int>(asUtc - unixSeconds);
}

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::optional<ZonedTime> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index into `s`; Digits checks its own bounds.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return std::nullopt;
  // The month is checked before DaysIn uses it. A leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  size_t i = 19;
  int32_t nanos = 0;
  // A mark without a digit after it is not consumed, so the zone test below refuses the text.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    int digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    // Scales short fractions to nanoseconds: ".5" reads 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  // Both zone forms must end exactly at the end of the text, which refuses anything trailing.
  if (i + 1 == s.size() && s[i] == 'Z') {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Local time is ahead of UTC in the east, so the offset is subtracted: 14:07:09+08:00 is
  // 06:07:09 UTC.
  return ZonedTime{local - offset, nanos, offset};
}

int64_t UnixSecondsFromFileTime(int64_t fileTime) {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  return FloorDiv(fileTime, 10000000) - 11644473600LL;
}

std::string NowRFC3339() {
  const int64_t now = UnixSeconds(Clock::now());
  // The same instant serves for both, so the offset is the one valid at the printed time.
  return FormatRFC3339(now, LocalOffsetSeconds(now));
}

}  // namespace core
