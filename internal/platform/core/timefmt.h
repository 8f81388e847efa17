// Time texts. The formatting is pure: the caller supplies the zone offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace core {

using Clock = std::chrono::system_clock;

/// RFC 3339 with seconds and the zone offset: 2026-03-05T14:07:09+08:00, "Z" at offset zero.
/// `unixSeconds` is the instant, `offsetSeconds` the zone's offset east of UTC at that instant.
std::string FormatRFC3339(int64_t unixSeconds, int offsetSeconds);

/// The broken-down civil time of an instant shifted by an offset.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime ToCivil(int64_t unixSeconds, int offsetSeconds);

/// The local zone's offset from UTC at the given instant, in seconds.
int LocalOffsetSeconds(int64_t unixSeconds);

/// The current local time in RFC 3339 form.
std::string NowRFC3339();
/// Local "YYYY/MM/DD HH:MM:SS" of an instant (the standard error line of the command-line modes).
std::string FormatLogStamp(int64_t unixSeconds, int offsetSeconds);
/// Local "HH:MM:SS" of an instant.
std::string FormatClock(int64_t unixSeconds, int offsetSeconds);

int64_t UnixSeconds(Clock::time_point t);

}  // namespace core
