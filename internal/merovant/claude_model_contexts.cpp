/*
 * Fetches a small YAML configuration over HTTP, keeps the last good copy on disk and answers
 * lookups from that copy. SynchronizeClientConfiguration is the step that downloads and writes the
 * cache; the series and limit lookups go through cachedClientConfiguration, which reads and parses
 * the file anew on each call. The cache file is thus the state they share, and while it is missing
 * or does not parse, the lookups give the built-in values.
 */
#include "internal/merovant/claude_model_contexts.h"

#include "internal/merovant/paths.h"
#include "internal/merovant/service.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"

namespace merovant {
namespace {

constexpr size_t kDownloadLimit = 1u << 20;

}  // namespace

std::string ClientConfigurationURL() {
  // Every final slash is cut because the path below brings its own: a base ending in none, one or
  // two gives the same address.
  std::string base = QUILLMERE_UPDATE_SERVER_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/client_config/quillmere/client-config.yaml";
}

std::string embeddedClientConfiguration() {
  return "# Built-in fallback client configuration; the latest copy is synchronized from the update server.\n"
         "# " + ClientConfigurationURL() + ".\n"
         "schema: 1\n"
         "claude_models: {}\n"
         "tarvox:\n"
         "  ai_supported_series:\n"
         "    - R90x\n";
}

// A download that is refused leaves the older cache untouched: after a 500 with M71x cached, M71x
// is returned. Should even the built-in text not parse, an empty configuration stands in, so there
// is a value to return on every path.
ClientConfiguration SynchronizeClientConfiguration(const httpclient::Client* http, const std::string& url,
                                                   const std::string& cachePath, std::string_view builtin,
                                                   std::chrono::milliseconds timeout) {
  // 1. The last resort.
  ClientConfiguration fallback = ParseClientConfiguration(builtin).value_or(ClientConfiguration{});
  // 2, 3. The download, kept only when it is exactly 200 and parses.
  if (http) {
    core::CancelContext cc = core::WithTimeout(core::Context::Background(), timeout);
    // Runs when this block is left, by the early return too, so the context stays live while the
    // body is read.
    core::ScopeExit release{[&] { cc.cancel(); }};
    httpclient::Request req;
    req.url = url;
    req.headers = {{"Accept", "text/yaml, text/plain;q=0.9, */*;q=0.1"}};
    if (auto resp = http->Do(cc.ctx, req)) {
      auto body = resp->ReadAll(kDownloadLimit);
      resp->Close();
      if (resp->StatusCode() == 200 && body)
        if (auto parsed = ParseClientConfiguration(*body)) {
          // The cache goes through the whole-file writer: a reader never meets half a file.
          (void)WriteWholeFile(cachePath, *body);  // the downloaded values are used either way
          return *parsed;
        }
    }
  }
  // 4. The cached copy.
  if (auto cached = core::ReadFile(cachePath))
    if (auto parsed = ParseClientConfiguration(*cached)) return *parsed;
  // 5.
  return fallback;
}

ClientConfiguration cachedClientConfiguration() {
  if (auto cached = core::ReadFile(clientConfigCachePath()))
    if (auto parsed = ParseClientConfiguration(*cached)) return *parsed;
  return ParseClientConfiguration(embeddedClientConfiguration()).value_or(ClientConfiguration{});
}

ClientConfiguration Service::synchronizedClientConfiguration() const {
  return SynchronizeClientConfiguration(&httpClient, clientConfigURL.empty() ? ClientConfigurationURL() : clientConfigURL,
                                        clientConfigCachePath(), embeddedClientConfiguration(), clientConfigTimeout);
}

void Service::WarmClientConfiguration() {
  const ClientConfiguration c = synchronizedClientConfiguration();
  (void)reconcileClaudeModelContextLimit(c.modelLimits);  // a settings file that cannot be brought in line stays as it is
}

std::vector<std::string> Service::AISupportedTarvoxSeries() const { return cachedClientConfiguration().series; }

// 0 stands for no known limit. The name is trimmed and lower-cased to match the map's lower-case
// keys: " CLAUDE-x " looks up "claude-x".
int64_t Service::claudeModelMaxContextTokens(const std::string& model) const {
  const std::string name = core::ToLowerASCII(core::TrimSpace(model));
  if (name.empty()) return 0;
  const ClientConfiguration c = cachedClientConfiguration();
  const auto it = c.modelLimits.find(name);
  return it == c.modelLimits.end() ? 0 : it->second;
}

}  // namespace merovant
