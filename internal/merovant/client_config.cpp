// The client configuration's reader: the YAML text the update server publishes (or its cached
// or built-in copy) to the record the program uses. Pure code: no Windows headers.
#include <set>

#include <yaml-cpp/yaml.h>

#include "internal/merovant/claude_model_contexts.h"
#include "internal/platform/core/strutil.h"

namespace merovant {
namespace {

core::Error YAMLError(const std::string& why) { return core::Wrapf(core::NewError(why), "YAML 格式无效：{}"); }

// A whole number where the file must hold one (null counts as 0).
int64_t WholeNumber(const YAML::Node& n, const char* what) {
  if (!n || n.IsNull()) return 0;
  if (!n.IsScalar()) throw YAML::Exception(YAML::Mark::null_mark(), std::string(what) + " is not a number");
  return n.as<int64_t>();  // throws for 1.5, true, text
}

void RequireMap(const YAML::Node& n, const char* what) {
  if (n && !n.IsNull() && !n.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), std::string(what) + " is not a map");
}

}  // namespace

core::Result<ClientConfiguration> ParseClientConfiguration(std::string_view bytes) {
  ClientConfiguration out;
  int64_t schema = 0;
  try {
    const YAML::Node root = YAML::Load(std::string(bytes));
    RequireMap(root, "the configuration");
    if (root.IsMap()) {
      schema = WholeNumber(root["schema"], "schema");
      const YAML::Node models = root["claude_models"];
      RequireMap(models, "claude_models");
      std::map<std::string, int64_t> limits;
      if (models && models.IsMap())
        for (const auto& entry : models) {
          RequireMap(entry.second, "a model");
          const int64_t limit = entry.second.IsMap() ? WholeNumber(entry.second["max_context_tokens"], "max_context_tokens") : 0;
          const std::string name = core::ToLowerASCII(core::TrimSpace(entry.first.as<std::string>()));
          if (name.empty() || limit <= 0) continue;
          limits[name] = limit;
        }
      const YAML::Node tarvox = root["tarvox"];
      RequireMap(tarvox, "tarvox");
      std::vector<std::string> series;
      if (tarvox && tarvox.IsMap()) {
        const YAML::Node list = tarvox["ai_supported_series"];
        if (list && !list.IsNull()) {
          if (!list.IsSequence()) throw YAML::Exception(YAML::Mark::null_mark(), "ai_supported_series is not a list");
          std::set<std::string> seen;
          for (const auto& e : list) {
            if (!e.IsScalar() && !e.IsNull()) throw YAML::Exception(YAML::Mark::null_mark(), "a series is not a text");
            const std::string name = core::TrimSpace(e.IsNull() ? "" : e.Scalar());
            if (name.empty() || !seen.insert(core::ToLowerASCII(name)).second) continue;
            series.push_back(name);
          }
        }
      }
      out.modelLimits = std::move(limits);
      out.series = std::move(series);
    }
  } catch (const YAML::Exception& e) {
    return core::Fail(YAMLError(e.what()));
  }
  if (schema != 1) return core::Fail(core::Errorf("不支持的客户端配置版本：{}", schema));
  return out;
}

}  // namespace merovant
