// What the standalone fake AI platform serves: a signed-in user with a balance, one subscription,
// a standard and a subscription group, the managed key and two models. Every sign-in token is
// accepted, since the demo's token comes from the sign-in page of the platform.
#include "tests/fakes/aiplatform/account.h"
#include "tests/fakes/aiplatform/ai_platform.h"
#include "tests/fakes/aiplatform/keys.h"

namespace fakes {

void PublishAIPlatformDemo(AIPlatform& platform) {
  platform.AcceptAnyToken(true);
  AccountArea& account = platform.Account();
  account.SetProfile({{"id", 42},
                      {"username", "demo"},
                      {"email", "demo@example.com"},
                      {"role", "user"},
                      {"balance", 18.5},
                      {"frozen_balance", 0},
                      {"concurrency", 3},
                      {"status", "active"}});
  account.SetAuthMe({{"avatar_url", ""}});
  account.SetPlatformQuotas({{"platform_quotas", {{{"platform", "anthropic"}}}}});
  account.SetDashboard({{"today_requests", 12},
                        {"total_requests", 340},
                        {"today_cost", 0.42},
                        {"total_cost", 9.8},
                        {"today_tokens", 152000},
                        {"total_tokens", 4200000},
                        {"average_duration_ms", 2350},
                        {"rpm", 2},
                        {"tpm", 900}});
  account.SetGroups({{{"id", 7}, {"name", "标准组"}, {"platform", "anthropic"}, {"billing_type", "standard"}},
                     {{"id", 8}, {"name", "周订阅"}, {"platform", "anthropic"}, {"billing_type", "subscription"}}});
  account.SetSubscriptions({{{"status", "active"},
                             {"group_id", 8},
                             {"weekly_usage_usd", 3.25},
                             {"expires_at", "2026-12-31T00:00:00Z"},
                             {"group", {{"id", 8}, {"name", "周订阅"}, {"weekly_limit_usd", 20}}}}});
  platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 8}, {"quota", 20}, {"quota_used", 3.25}});
}

}  // namespace fakes
