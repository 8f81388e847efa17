// The usage tiles of the account page, built from the profile, the managed key's record and the
// dashboard statistics.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace merovant {

struct UsageMetric {
  std::string ID;
  std::string Label;
  double Value = 0;
  std::string ValueText;
  std::string Detail;
};

void to_json(nlohmann::ordered_json& j, const UsageMetric& m);

/// The tiles that apply, in their fixed order; `statistics` is null when the dashboard request
/// failed. Figures are looked up at any depth under several names each.
std::vector<UsageMetric> DashboardAccountMetrics(const nlohmann::json& profile, const nlohmann::json& keyRecord,
                                                 const nlohmann::json* statistics);

/// "$" and 2 decimals from 1 or -1 outwards, else 4 decimals: $3.00, $0.5000.
std::string money(double x);
/// 2.5M, 1.2K, 0.5K, 1000.0K.
std::string tokenCount(double x);
/// 1.5 秒, 60.0 秒 (for 59 999), 2 分, 1 分 35 秒.
std::string durationText(double milliseconds);

}  // namespace merovant
