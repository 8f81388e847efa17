// The sign-in page's address as the platform answers it, and the check before it is handed to the
// browser. Pure code: no Windows headers.
#include "internal/merovant/oauth.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"

namespace merovant {
namespace {

// The first non-blank text among the keys, trimmed.
std::string FirstAddress(const nlohmann::json& obj) {
  for (const char* key : {"auth_url", "authUrl", "url"}) {
    const auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && !core::IsBlank(it->get<std::string>()))
      return core::TrimSpace(it->get<std::string>());
  }
  return "";
}

}  // namespace

std::string extractAuthURL(std::string_view body) {
  const std::string text = core::TrimSpace(body);
  if (core::HasPrefix(text, "http://") || core::HasPrefix(text, "https://")) return text;
  const auto parsed = core::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return "";
  const nlohmann::json& j = *parsed;
  if (std::string url = FirstAddress(j); !url.empty()) return url;
  if (const auto data = j.find("data"); data != j.end() && data->is_object()) return FirstAddress(*data);
  return "";
}

bool isBrowserAddress(std::string_view address) {
  auto u = core::ParseURL(address);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

}  // namespace merovant
