// JSON forms of the development environment's records, as the pages receive them. Include only
// where JSON is produced.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace devenv {

struct SetupStep;
struct SetupState;

/// id, title, status.
void to_json(nlohmann::ordered_json& j, const SetupStep& s);
/// Keys in field order; progressText, progressPct, speedBytesPerSecond, canRetry, error, startedAt
/// and finishedAt left out when empty; logs null before the first job.
void to_json(nlohmann::ordered_json& j, const SetupState& s);

}  // namespace devenv
