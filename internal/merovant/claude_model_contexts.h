// The client configuration: a small YAML file the maker publishes on the update server that names
// the chip tool series with AI support and the context limit of each Claude model the platform
// offers. Downloaded once the pages have loaded, cached, and carried in the program as a fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/httpclient/httpclient.h"

namespace merovant {

struct ClientConfiguration {
  /// Lower-case model name to its positive context limit in tokens.
  std::map<std::string, int64_t> modelLimits;
  /// The series names, first spelling kept, in the file's order.
  std::vector<std::string> series;
};

/// The update server's address of the client configuration, as the build was configured.
std::string ClientConfigurationURL();
/// The copy carried in the program: no model limits and the one series "R90x".
std::string embeddedClientConfiguration();

/// Reads the YAML text: `schema` must be the whole number 1, limits whole numbers.
core::Result<ClientConfiguration> ParseClientConfiguration(std::string_view bytes);

/// Downloads the configuration (5 seconds, at most 1 MiB) and caches it when the answer is exactly
/// 200 and parses; otherwise the cached copy, else the built-in one. Never fails.
ClientConfiguration SynchronizeClientConfiguration(const httpclient::Client* http, const std::string& url,
                                                   const std::string& cachePath, std::string_view builtin,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// The cached copy when it reads and parses, else the built-in one. Never downloads.
ClientConfiguration cachedClientConfiguration();

}  // namespace merovant
