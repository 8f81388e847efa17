/*
 * Builds the client configuration as YAML by joining strings and puts the text on the server under
 * one fixed path, so a later publish replaces the earlier one. Names go in unquoted and must
 * therefore be plain YAML scalars.
 */
#include "tests/fakes/updateserver/client_config.h"

namespace fakes {

std::string ClientConfigYAML(const std::vector<std::string>& series,
                             const std::vector<std::pair<std::string, long long>>& modelLimits, int schema) {
  std::string y = "schema: " + std::to_string(schema) + "\n";
  if (modelLimits.empty()) {
    // In YAML a bare key with nothing below it reads as null, so an empty map is spelled {} and an
    // empty series list [].
    y += "claude_models: {}\n";
  } else {
    y += "claude_models:\n";
    for (const auto& [name, limit] : modelLimits)
      y += "  " + name + ":\n    max_context_tokens: " + std::to_string(limit) + "\n";
  }
  y += "tarvox:\n  ai_supported_series:" + std::string(series.empty() ? " []\n" : "\n");
  for (const auto& s : series) y += "    - " + s + "\n";
  return y;
}

void PublishClientConfig(UpdateServer& server, const std::string& yaml) {
  server.Put(kClientConfigPath, yaml, "text/yaml; charset=utf-8");
}

void PublishClientConfigDemo(UpdateServer& server) {
  PublishClientConfig(server, ClientConfigYAML({"R90x", "M71x"}, {{"claude-sonnet-4", 200000}, {"deepseek-chat", 128000}}));
}

}  // namespace fakes
