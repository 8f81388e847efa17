// JSON forms of the settings records, for the files and the page bridge. Include only where JSON
// is produced; the records themselves do not need it.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace settings {

struct Preferences;
struct RuntimeConfig;
struct QuillmereState;
struct OnboardingState;
struct AppUpdateState;

/// Preferences: keys in field order, empty values left out.
void to_json(nlohmann::ordered_json& j, const Preferences& p);
/// RuntimeConfig: all seven keys, always.
void to_json(nlohmann::ordered_json& j, const RuntimeConfig& c);
/// QuillmereState: config and uiTheme always; message and error when not empty.
void to_json(nlohmann::ordered_json& j, const QuillmereState& s);
/// OnboardingState: show, hidden, version always; error when not empty.
void to_json(nlohmann::ordered_json& j, const OnboardingState& s);
/// AppUpdateState: currentVersion and available always; every other key only when set.
void to_json(nlohmann::ordered_json& j, const AppUpdateState& s);

}  // namespace settings
