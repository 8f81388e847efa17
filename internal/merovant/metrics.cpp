/*
 * Turns the account's JSON records into a list of tiles, each with a raw number, a formatted text
 * and a detail line. Each figure is looked up under several alternative names, and a figure that
 * is not found counts as 0. A tile is added only when at least one of its main figures is not 0,
 * while the balance tile also appears for a stored 0. The blocks run in the order in which the
 * tiles are shown, so moving one changes the page.
 */
#include "internal/merovant/metrics.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/merovant/account.h"
#include "internal/platform/core/strutil.h"

namespace merovant {
namespace {

using Keys = std::initializer_list<std::string_view>;

// A figure is present when it is not 0 (a value that is not a number counts as present).
bool Present(double x) { return x != 0; }

// Asks whether a key exists, not what it holds, which is how a balance of 0 is told from no
// balance. `second` may be null when there are no statistics and goes to findMapValue as it is.
bool hasMetric(const Value* first, const Value* second, Keys keys) {
  for (const Value* obj : {first, second})
    for (std::string_view k : keys)
      if (findMapValue(obj, k)) return true;
  return false;
}

std::string Plain(double x) { return core::FormatFloat(x); }

UsageMetric Tile(const char* id, const char* label, double value, std::string valueText, std::string detail) {
  return UsageMetric{id, label, value, std::move(valueText), std::move(detail)};
}

// The two token tiles share their rule: the total stands in from input plus output when it is 0.
void TokenTile(std::vector<UsageMetric>& out, const char* id, const char* label, const Value* stats, Keys total,
               Keys input, Keys output) {
  double n = firstMetricNumber(stats, nullptr, total);
  const double i = firstMetricNumber(stats, nullptr, input);
  const double o = firstMetricNumber(stats, nullptr, output);
  // With a total of 0, an input of 1200 and an output of 800, the tile shows 2000 as "2.0K".
  if (n == 0) n = i + o;
  if (!Present(n) && !Present(i) && !Present(o)) return;
  std::string detail;
  // One figure is enough to show both: an input of 999999 without an output gives "输入: 1000.0K /
  // 输出: 0.0K".
  if (Present(i) || Present(o)) detail = "输入: " + tokenCount(i) + " / 输出: " + tokenCount(o);
  out.push_back(Tile(id, label, n, tokenCount(n), std::move(detail)));
}

}  // namespace

// The number of decimals is chosen before rounding, so 0.99996 gives "$1.0000". The sign follows
// the "$": -2 gives "$-2.00".
std::string money(double x) {
  return "$" + (x >= 1 || x <= -1 ? fmt::format("{:.2f}", x) : fmt::format("{:.4f}", x));
}

// The unit is chosen before rounding: 999999 is still below a million and becomes "1000.0K".
std::string tokenCount(double x) {
  if (x >= 1'000'000 || x <= -1'000'000) return fmt::format("{:.1f}M", x / 1'000'000);
  return fmt::format("{:.1f}K", x / 1000);
}

std::string durationText(double milliseconds) {
  const double seconds = milliseconds / 1000;
  // Compared unrounded: 59999 ms are 59.999 seconds, stay in this branch and print as "60.0 秒".
  // Negative durations end here too.
  if (seconds < 60) return fmt::format("{:.1f} 秒", seconds);
  // The fraction is cut off, not rounded: 60999 ms give 60 whole seconds, hence "1 分". 95000 ms
  // give 95, hence 1 minute and 35 seconds.
  const auto whole = static_cast<int64_t>(seconds);
  const int64_t minutes = whole / 60, rest = whole % 60;
  if (rest == 0) return fmt::format("{} 分", minutes);
  return fmt::format("{} 分 {} 秒", minutes, rest);
}

std::vector<UsageMetric> DashboardAccountMetrics(const nlohmann::json& profile, const nlohmann::json& keyRecord,
                                                 const nlohmann::json* statistics) {
  const Value* p = &profile;
  const Value* k = &keyRecord;
  const Value* s = statistics;
  std::vector<UsageMetric> out;

  // Named because two calls use it. The array behind an initializer_list lives as long as the
  // variable that the braces initialize, so the list must not be kept beyond this function.
  const Keys balanceKeys = {"balance", "available_balance", "remaining_balance"};
  const double b = firstMetricNumber(p, s, balanceKeys);
  if (Present(b) || hasMetric(p, s, balanceKeys)) out.push_back(Tile("balance", "余额", b, money(b), "可用"));

  const double keys = firstMetricNumber(s, k, {"api_key_count", "api_keys", "key_count", "total_api_keys", "_total_keys"});
  const double active =
      firstMetricNumber(s, k, {"active_api_key_count", "enabled_api_key_count", "enabled_api_keys", "active_keys"});
  // Either figure brings the tile: with only 2 active keys it reads 0 with the detail "2 启用".
  if (Present(keys) || Present(active))
    out.push_back(Tile("api_keys", "API 密钥", keys, Plain(keys), Present(active) ? Plain(active) + " 启用" : ""));

  const double today = firstMetricNumber(s, nullptr, {"today_requests", "today_request_count", "requests_today", "daily_requests"});
  const double requests = firstMetricNumber(s, nullptr, {"total_requests", "request_count", "requests"});
  // With only a total the tile still appears, showing 0 for today.
  if (Present(today) || Present(requests))
    out.push_back(Tile("today_requests", "今日请求", today, Plain(today),
                       Present(requests) ? "总计: " + Plain(requests) : ""));

  const double e = firstMetricNumber(s, nullptr, {"today_cost", "today_spend", "today_consumption", "daily_cost"});
  const double f = firstMetricNumber(s, nullptr, {"total_cost", "total_spend", "total_consumption", "cost"});
  const double g = firstMetricNumber(s, nullptr, {"today_quota_cost", "today_quota_used", "today_cost_quota"});
  const double h = firstMetricNumber(s, nullptr, {"total_quota_cost", "total_quota_used", "total_cost_quota"});
  // The quota amounts g and h only extend the texts and bring no tile of their own. A cost of 2
  // today, 30 in total and a total quota cost of 0.5 gives "$2.00" and "总计: $30.00 / $0.5000".
  if (Present(e) || Present(f)) {
    std::string text = money(e);
    if (Present(g)) text += " / " + money(g);
    std::string detail;
    if (Present(f)) {
      detail = "总计: " + money(f);
      if (Present(h)) detail += " / " + money(h);
    }
    out.push_back(Tile("today_cost", "今日消费", e, std::move(text), std::move(detail)));
  }

  TokenTile(out, "today_tokens", "今日 Token", s, {"today_tokens", "today_total_tokens", "daily_tokens"},
            {"today_input_tokens", "today_prompt_tokens", "daily_input_tokens", "input_tokens_today"},
            {"today_output_tokens", "today_completion_tokens", "daily_output_tokens", "output_tokens_today"});
  TokenTile(out, "total_tokens", "累计 Token", s, {"total_tokens", "tokens", "all_tokens"},
            {"total_input_tokens", "total_prompt_tokens", "input_tokens", "all_input_tokens"},
            {"total_output_tokens", "total_completion_tokens", "output_tokens", "all_output_tokens"});

  const double d = firstMetricNumber(s, nullptr, {"average_duration_ms", "avg_duration_ms", "average_latency_ms"});
  const double rpm = firstMetricNumber(s, nullptr, {"rpm", "requests_per_minute"});
  const double tpm = firstMetricNumber(s, nullptr, {"tpm", "tokens_per_minute"});
  // The rates appear only beside a duration. One of them is enough to show both, so an rpm of 12
  // alone reads "RPM 12 · TPM 0".
  if (Present(d))
    out.push_back(Tile("avg_duration", "平均耗时", d, durationText(d),
                       Present(rpm) || Present(tpm) ? "RPM " + Plain(rpm) + " · TPM " + Plain(tpm) : ""));
  return out;
}

}  // namespace merovant
