// Time texts. The formatting is pure: the caller supplies the zone offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// An instant with the zone offset it was written in.
struct ZonedTime {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;       // 0..999999999 past unixSeconds
  int offsetSeconds = 0;   // east of UTC
  /// The instant alone decides: one moment written with different offsets is equal to itself.
  bool SameInstant(const ZonedTime& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
  bool After(const ZonedTime& o) const {
    return unixSeconds != o.unixSeconds ? unixSeconds > o.unixSeconds : nanos > o.nanos;
  }
};

/// Reads RFC 3339 as written by FormatRFC3339 and as other programs write it: "T" between date and
/// time, seconds required, an optional fraction after "." or "," (digits past the ninth ignored),
/// "Z" or a numeric offset ("+08:00"). Every field is range-checked (the day against its month);
/// nothing for any other text, surrounding blanks included.
std::optional<ZonedTime> ParseRFC3339(std::string_view text);

/// Seconds since 1970 of a FILETIME count (100-nanosecond units since 1601 UTC), rounded down.
int64_t UnixSecondsFromFileTime(int64_t fileTime);

}  // namespace core
