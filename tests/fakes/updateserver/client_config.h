// The fake update server's client configuration area: the YAML file that names the AI-supported
// chip tool series and the Claude models' context limits.
#pragma once

#include <string>

#include "tests/fakes/updateserver/update_server.h"

namespace fakes {

inline constexpr const char* kClientConfigPath = "/client_config/quillmere/client-config.yaml";

/// A configuration of schema 1 with the given series (one per line) and model limits.
std::string ClientConfigYAML(const std::vector<std::string>& series,
                             const std::vector<std::pair<std::string, long long>>& modelLimits, int schema = 1);
/// Publishes the YAML text at the configuration's address.
void PublishClientConfig(UpdateServer& server, const std::string& yaml);
/// The demo: the series R90x and M71x, two Claude models with their limits.
void PublishClientConfigDemo(UpdateServer& server);

}  // namespace fakes
