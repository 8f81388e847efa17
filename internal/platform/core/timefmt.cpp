#include "internal/platform/core/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace core {
namespace {

// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

CivilTime ToCivil(int64_t unixSeconds, int offsetSeconds) {
  const int64_t t = unixSeconds + offsetSeconds;
  const int64_t days = FloorDiv(t, 86400);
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

std::string NowRFC3339() {
  const int64_t now = UnixSeconds(Clock::now());
  return FormatRFC3339(now, LocalOffsetSeconds(now));
}

}  // namespace core
