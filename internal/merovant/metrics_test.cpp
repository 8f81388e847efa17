/*
 * Checks the usage tiles and their number formats with plain JSON values, without a service or a
 * platform. The tile table flattens each result into one string, so that a single comparison
 * covers which tiles appear, in which order and with which texts. The second test calls the
 * formatters directly, mostly at the values where the unit or the number of decimals changes.
 */
#include "internal/merovant/metrics.h"

#include <gtest/gtest.h>

#include "internal/platform/core/strutil.h"

namespace {

using nlohmann::json;

// Label is left out, so a changed label does not fail these tests. The ";" after each tile makes
// an extra or missing one visible.
std::string Show(const std::vector<merovant::UsageMetric>& tiles) {
  std::string out;
  for (const auto& t : tiles)
    out += t.ID + "=" + core::FormatFloat(t.Value) + "|" + t.ValueText + "|" + t.Detail + ";";
  return out;
}

TEST(UsageFigures, Tiles) {
  const json none = json::object();
  // `stats` without a value stands for a failed dashboard request and becomes a null pointer; an
  // empty object is a request that brought no figures.
  struct Case {
    const char* name;
    json profile, key;
    std::optional<json> stats;
    std::string tiles;
  } cases[] = {
      {"a zero balance alone", {{"balance", 0}}, {{"name", "k"}}, std::nullopt, "balance=0|$0.0000|可用;"},
      {"no balance anywhere", none, none, json::object(), ""},
      {"a balance nested in the statistics", none, none, json{{"wallet", {{"remaining_balance", 3}}}},
       "balance=3|$3.00|可用;"},
      {"tokens from input and output",
       none,
       none,
       json{{"tokens", 0}, {"input_tokens", 1200}, {"output_tokens", 800}},
       "total_tokens=2000|2.0K|输入: 1.2K / 输出: 0.8K;"},
      {"today's cost with its quota", none, none, json{{"today_cost", 0.1234}, {"today_quota_cost", 1.5}},
       "today_cost=0.1234|$0.1234 / $1.50|;"},
      {"cost totals", none, none, json{{"today_spend", 2}, {"total_cost", 30}, {"total_quota_used", 0.5}},
       "today_cost=2|$2.00|总计: $30.00 / $0.5000;"},
      {"just below a minute", none, none, json{{"average_duration_ms", 59999}}, "avg_duration=59999|60.0 秒|;"},
      {"a minute", none, none, json{{"average_duration_ms", 60000}, {"rpm", 12}},
       "avg_duration=60000|1 分|RPM 12 · TPM 0;"},
      {"minutes and seconds", none, none, json{{"avg_duration_ms", 95000}}, "avg_duration=95000|1 分 35 秒|;"},
      {"keys from the key record", none, {{"_total_keys", 3}}, std::nullopt, "api_keys=3|3|;"},
      {"only active keys", none, none, json{{"active_keys", 2}}, "api_keys=0|0|2 启用;"},
      {"requests", none, none, json{{"requests_today", 5}, {"requests", 1500000}},
       "today_requests=5|5|总计: 1500000;"},
      {"today's tokens in millions", none, none, json{{"today_tokens", 2500000}, {"today_input_tokens", 999999}},
       "today_tokens=2500000|2.5M|输入: 1000.0K / 输出: 0.0K;"},
      {"every tile in order",
       {{"balance", 0.5}},
       {{"_total_keys", 1}},
       json{{"today_requests", 1}, {"today_cost", 1}, {"today_tokens", 500}, {"total_tokens", 1234},
            {"average_duration_ms", 1500}},
       "balance=0.5|$0.5000|可用;api_keys=1|1|;today_requests=1|1|;today_cost=1|$1.00|;today_tokens=500|0.5K|;"
       "total_tokens=1234|1.2K|;avg_duration=1500|1.5 秒|;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // &*c.stats points into the row itself, which outlives the call.
    EXPECT_EQ(Show(merovant::DashboardAccountMetrics(c.profile, c.key, c.stats ? &*c.stats : nullptr)), c.tiles);
  }
}

TEST(UsageFigures, NumberForms) {
  EXPECT_EQ(merovant::money(3), "$3.00");
  EXPECT_EQ(merovant::money(0.5), "$0.5000");
  // A negative amount from -1 downwards has 2 decimals as well.
  EXPECT_EQ(merovant::money(-2), "$-2.00");
  // Zero lies between -1 and 1 and so gets 4 decimals.
  EXPECT_EQ(merovant::money(0), "$0.0000");
  EXPECT_EQ(merovant::tokenCount(2500000), "2.5M");
  EXPECT_EQ(merovant::tokenCount(1234), "1.2K");
  EXPECT_EQ(merovant::tokenCount(500), "0.5K");
  // 999.999 rounds up to 1000.0 after the unit has been chosen.
  EXPECT_EQ(merovant::tokenCount(999999), "1000.0K");
  // The limit applies on both sides of zero; without its negative half this would read "-1000.0K".
  EXPECT_EQ(merovant::tokenCount(-1000000), "-1.0M");
  EXPECT_EQ(merovant::durationText(1500), "1.5 秒");
  EXPECT_EQ(merovant::durationText(59999), "60.0 秒");
  EXPECT_EQ(merovant::durationText(60000), "1 分");
  // Whole minutes drop the seconds part.
  EXPECT_EQ(merovant::durationText(120000), "2 分");
  EXPECT_EQ(merovant::durationText(95000), "1 分 35 秒");
  EXPECT_EQ(merovant::durationText(60999), "1 分");  // the fraction is cut off
}

}  // namespace
