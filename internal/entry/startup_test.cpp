/*
 * Checks the duration texts with tables of cases and the start-up lines with a timer on a fake
 * clock. The clock lambda and a vector that collects the lines are passed to the constructor, so
 * the timer tests depend neither on real time nor on a real log. One timer test runs the hooks in
 * the usual order, the other leaves the start hook out.
 */
#include "internal/entry/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Duration, CompactFormRoundedToMilliseconds) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The cases around one half pin the rounding: 152499999ns goes down, 152500000ns goes up, and
  // 999500us carries over into the seconds form.
  const Case cases[] = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {153ms, "153ms"},
      {152'499'999ns, "152ms"},
      {152'500'000ns, "153ms"},
      {999'500us, "1s"},
      {1234ms, "1.234s"},
      {1500ms, "1.5s"},
      {1000ms, "1s"},
      {60s, "1m0s"},
      {123'456ms, "2m3.456s"},
      {3600s, "1h0m0s"},
      {3723'004ms, "1h2m3.004s"},
      {-1'500us, "-2ms"},
      {-1234ms, "-1.234s"},
  };
  for (const Case& c : cases) EXPECT_EQ(entry::CompactDuration(c.d), c.text) << c.d.count() << "ns";
}

TEST(Duration, ExactFormOfUnroundedValues) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // The minimum has no positive counterpart in int64_t, so its text ends in 8 where that of the
  // maximum ends in 7.
  const Case cases[] = {
      {1, "1ns"},
      {950, "950ns"},
      {1500, "1.5\xC2\xB5s"},
      {1'500'000, "1.5ms"},
      {1'000'000'001, "1.000000001s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(entry::FormatDuration(c.ns), c.text) << c.ns;
}

TEST(StartupTimer, LinesMeasureFromProcessStartAndStartHook) {
  const entry::SteadyClock::time_point start{};
  // The clock lambda captures this variable by reference, so each assignment below moves the time
  // the timer sees.
  entry::SteadyClock::time_point now = start;
  std::vector<std::string> lines;
  entry::StartupTimer t(start, [&] { return now; }, [&](std::string_view l) { lines.emplace_back(l); });

  now = start + 153ms;
  t.AppReady();
  now = start + 1234ms;
  t.StartHookReached();
  now = start + 123'456ms;
  t.PagesLoaded();

  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[Startup] ", 0), 0u) << l;
  EXPECT_NE(lines[0].find(" +153ms"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" +1.234s"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" +2m3.456s"), std::string::npos) << lines[2];
  // The second figure counts from the start hook: 123456ms - 1234ms = 122222ms, which is 2m2.222s.
  EXPECT_NE(lines[2].find(" +2m2.222s"), std::string::npos) << lines[2];
}

TEST(StartupTimer, PagesLoadedBeforeStartHook) {
  const entry::SteadyClock::time_point start{};
  std::vector<std::string> lines;
  entry::StartupTimer t(start, [&] { return start + 870ms; }, [&](std::string_view l) { lines.emplace_back(l); });
  t.PagesLoaded();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Startup] Pages loaded +870ms (start hook not reached yet)");
}

}  // namespace
