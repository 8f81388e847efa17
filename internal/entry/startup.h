// The "[Startup]" timing lines of window mode, and the compact duration texts they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace entry {

using SteadyClock = std::chrono::steady_clock;

/// A duration as one text in its largest units: "0s", "950ns", "1.5µs", "153ms", "1.234s", "2m3.456s",
/// "1h0m0s"; trailing zeros of the fraction dropped, negative values with a leading "-".
std::string FormatDuration(int64_t nanoseconds);
/// The duration rounded to the nearest millisecond (halves away from zero), then as above.
std::string CompactDuration(std::chrono::nanoseconds d);

/// Measures start-up from the process start and writes the timing lines to the log. The two
/// window hooks run on background tasks of their own and either may run first, so the start-hook
/// time is kept under a lock.
class StartupTimer {
 public:
  StartupTimer(SteadyClock::time_point processStart, std::function<SteadyClock::time_point()> now,
               std::function<void(std::string_view)> log);

  /// Right after the application object is built.
  void AppReady() const;
  /// In the window's start hook: records the hook's time and writes its line.
  void StartHookReached();
  /// In the page-loaded hook: the time since process start and since the start hook. When the
  /// start hook has not run yet, the line says so in place of the second figure.
  void PagesLoaded() const;

 private:
  SteadyClock::time_point processStart_;
  std::function<SteadyClock::time_point()> now_;
  std::function<void(std::string_view)> log_;
  mutable std::mutex mu_;
  std::optional<SteadyClock::time_point> startHook_;
};

}  // namespace entry
