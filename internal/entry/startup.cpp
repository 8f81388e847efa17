/*
 * Turns nanosecond counts into compact texts and writes start-up timing lines through an injected
 * log function. CompactDuration rounds to whole milliseconds and hands the result to
 * FormatDuration, which takes the fraction off first and then splits seconds, minutes and hours.
 * StartupTimer reads the injected clock, subtracts the process start and formats the difference.
 * The start-hook time is shared between its two hooks, so it is written and copied under the
 * mutex, while the clock and the log are called outside it.
 */
#include "internal/entry/startup.h"

#include <fmt/format.h>

namespace entry {
namespace {

// The fraction of v below 10^prec, without trailing zeros and with its dot ("" when it is zero),
// and v with that fraction removed.
std::string Fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    // Digits come out lowest first, so zeros are skipped until the first nonzero one: 1500 with
    // prec 3 drops two zeros, keeps the 5, returns ".5" and leaves v at 1.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

std::string FormatDuration(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  const bool neg = nanoseconds < 0;
  // Unsigned negation keeps the most negative value representable.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  std::string out;
  if (u < 1'000'000'000ull) {
    if (u < 1'000ull) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ull) {
      // Fraction changes u, so it needs a statement of its own; inside the expression below, the
      // order of the two reads of u would be unspecified.
      const std::string frac = Fraction(u, 3);
      out = std::to_string(u) + frac + "\xC2\xB5s";  // U+00B5 micro sign, not the Greek mu
    } else {
      const std::string frac = Fraction(u, 6);
      out = std::to_string(u) + frac + "ms";
    }
  } else {
    const std::string frac = Fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string CompactDuration(std::chrono::nanoseconds d) {
  constexpr int64_t m = 1'000'000;
  const int64_t v = d.count();
  int64_t r = v % m;
  int64_t rounded;
  if (v < 0) {
    // v % m carries the sign of v, so r is made positive first. For v = -1500000, r is 500000,
    // twice that is not below m, and v - m + r gives -2000000, away from zero.
    r = -r;
    rounded = (r + r < m) ? v + r : v - m + r;
  } else {
    rounded = (r + r < m) ? v - r : v + m - r;
  }
  return FormatDuration(rounded);
}

StartupTimer::StartupTimer(SteadyClock::time_point processStart, std::function<SteadyClock::time_point()> now,
                           std::function<void(std::string_view)> log)
    : processStart_(processStart), now_(std::move(now)), log_(std::move(log)) {}

void StartupTimer::AppReady() const {
  log_(fmt::format("[Startup] Application object ready, starting the window layer +{}",
                   CompactDuration(now_() - processStart_)));
}

void StartupTimer::StartHookReached() {
  const SteadyClock::time_point t = now_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    startHook_ = t;
  }
  log_(fmt::format("[Startup] Window start hook reached +{}", CompactDuration(t - processStart_)));
}

void StartupTimer::PagesLoaded() const {
  const SteadyClock::time_point t = now_();
  std::optional<SteadyClock::time_point> hook;
  {
    // The lock covers just the copy, so formatting and logging do not hold up the start hook.
    std::lock_guard<std::mutex> lock(mu_);
    hook = startHook_;
  }
  const std::string sinceStart = CompactDuration(t - processStart_);
  if (hook) {
    log_(fmt::format("[Startup] Pages loaded +{} (start hook +{})", sinceStart, CompactDuration(t - *hook)));
  } else {
    log_(fmt::format("[Startup] Pages loaded +{} (start hook not reached yet)", sinceStart));
  }
}

}  // namespace entry
