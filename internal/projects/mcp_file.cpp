// The MCP client file's text: its reader, its writer, the tarvox entry it holds and the port an
// address reserves. Pure code: no Windows headers; the files are read beside it (mcp.cpp).
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/platform/core/json.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/mcp.h"

namespace projects {
namespace {

using Json = core::JSONDecoder::Json;

// A JSON object read into a map of texts; the names as written.
void StringMap(core::JSONDecoder& d, const Json& j, const std::string& path, std::map<std::string, std::string>& out) {
  // Null leaves the map as it was, and after a failure nothing more is read, so the first error
  // stays the reported one.
  if (j.is_null() || d.Failed()) return;
  if (!j.is_object()) return d.TypeError(j, path, "map[string]string");
  // The path grows with each level, so a bad header value is reported as, say,
  // mcpServers.tarvox.headers.Authorization.
  for (auto it = j.begin(); it != j.end() && !d.Failed(); ++it) {
    std::string v;
    d.String(it.value(), path + "." + it.key(), v);
    // A value that failed to decode is stored empty, which does no harm: DecodeMCPFile then
    // returns the error and drops the map.
    out[it.key()] = std::move(v);
  }
}

void DecodeServer(core::JSONDecoder& d, const Json& j, const std::string& path, MCPServer& s) {
  // Makes the handler of one text field. It refers to the member of s and not to the parameter, so
  // it stays valid after text returns, as long as s lives.
  auto text = [&d](std::string& out) {
    return [&d, &out](const Json& v, const std::string& q) { d.String(v, q, out); };
  };
  d.Object(j, path, "projects.MCPServer",
           {{"type", text(s.Type)},
            {"url", text(s.URL)},
            {"command", text(s.Command)},
            {"args",
             [&](const Json& v, const std::string& q) {
               d.List(v, q, s.Args, "[]string",
                      [&](const Json& e, const std::string& p, std::string& out) { d.String(e, p, out); });
             }},
            {"env", [&](const Json& v, const std::string& q) { StringMap(d, v, q, s.Env); }},
            {"headers", [&](const Json& v, const std::string& q) { StringMap(d, v, q, s.Headers); }}});
}

}  // namespace

std::optional<int> LoopbackPort(std::string_view address) {
  auto u = core::ParseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname() != "127.0.0.1") return std::nullopt;
  const std::string port = u->Port();
  if (port.empty()) return std::nullopt;
  const auto n = core::ParseDecimal(port);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

core::Result<MCPFile> DecodeMCPFile(std::string_view bytes) {
  // Bytes that are not UTF-8 read as replacement characters, as a typed decoder reads them.
  const auto parsed = core::ParseJSON<Json>(core::ReplaceInvalidUTF8(bytes));
  if (!parsed) return core::Fail(parsed.error());
  const Json& j = *parsed;
  core::JSONDecoder d;
  MCPFile f;
  d.Object(j, "", "projects.MCPFile", {{"mcpServers", [&](const Json& v, const std::string& q) {
                                          // A null mcpServers counts as no servers;
                                          // TarvoxMCPConfigOf then reports the missing entry
                                          // instead of a type error.
                                          if (v.is_null() || d.Failed()) return;
                                          if (!v.is_object()) return d.TypeError(v, q, "map[string]projects.MCPServer");
                                          for (auto it = v.begin(); it != v.end() && !d.Failed(); ++it) {
                                            // A fresh server for each entry, so no field of
                                            // another one can carry over.
                                            MCPServer s;
                                            DecodeServer(d, it.value(), q + "." + it.key(), s);
                                            f.MCPServers[it.key()] = std::move(s);
                                          }
                                        }}});
  // The handlers return nothing and leave their error in the decoder; without this check a
  // half-read file would pass as a good one.
  if (d.err) return core::Fail(*d.err);
  return f;
}

std::string TarvoxMCPURL(int port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

std::optional<int> TarvoxMCPURLPort(std::string_view url) {
  constexpr std::string_view kHead = "http://127.0.0.1:", kTail = "/mcp";
  if (!core::HasPrefix(url, kHead) || !core::HasSuffix(url, kTail) || url.size() <= kHead.size() + kTail.size())
    return std::nullopt;
  const auto port = core::ParseDecimal(url.substr(kHead.size(), url.size() - kHead.size() - kTail.size()));
  // The range is checked before the cast to int. Rendering the port again and comparing refuses
  // other spellings of the same number, such as 039188 for 39188.
  if (!port || *port < kFirstTarvoxMCPPort || *port > kLastTarvoxMCPPort || TarvoxMCPURL(static_cast<int>(*port)) != url)
    return std::nullopt;
  return static_cast<int>(*port);
}

bool IsTarvoxMCPURL(std::string_view url) { return TarvoxMCPURLPort(url).has_value(); }

// TarvoxMCPConfigOf reads the same address and token back, provided neither has blanks around it.
std::string RenderClaudeProjectMCPConfig(const std::string& url, const std::string& token) {
  // The value type keeps object keys sorted: headers, type, url.
  const nlohmann::json file = {
      {"mcpServers",
       {{"tarvox", {{"headers", {{"Authorization", "Bearer " + token}}}, {"type", "http"}, {"url", url}}}}}};
  return core::DumpJSON(file, 2) + "\n";
}

core::Result<std::string> MCPConfigEntry(const Manifest& manifest) {
  // The file stays inside the project folder.
  std::string name = core::TrimSpace(manifest.MCPConfig);
  if (name.empty()) name = ".mcp.json";
  // A copy for the check alone, so that "..\" is caught like "../". The test is on the text:
  // sub/../x.json is refused although it would end up inside the folder.
  std::string slashed = name;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  if (winpath::IsAbs(name) || slashed.find("../") != std::string::npos)
    return core::Fail(core::NewError(".zkproj 的 mcpConfig 路径无效"));
  return winpath::FromSlash(name);
}

core::Result<TarvoxMCPConfig> ParseTarvoxMCPConfig(std::string_view bytes) {
  auto file = DecodeMCPFile(bytes);
  if (!file) return core::Fail(file.error());
  return TarvoxMCPConfigOf(*file);
}

core::Result<TarvoxMCPConfig> TarvoxMCPConfigOf(const MCPFile& file) {
  const auto it = file.MCPServers.find("tarvox");
  // The address is checked before the token, so an entry that lacks both reports the missing
  // configuration.
  if (it == file.MCPServers.end() || core::IsBlank(it->second.URL))
    return core::Fail(core::NewError(".mcp.json 缺少 tarvox MCP 配置"));
  std::string token;
  // A missing header leaves the token empty and ends in the same error as a blank one.
  if (const auto h = it->second.Headers.find("Authorization"); h != it->second.Headers.end()) token = h->second;
  token = core::TrimSpace(token);
  // 7 is the length of "Bearer " with its blank. "Bearer abc" gives "abc"; a value without that
  // exact prefix, "bearer abc" included, is taken whole as the token.
  if (core::HasPrefix(token, "Bearer ")) token = core::TrimSpace(token.substr(7));
  if (token.empty()) return core::Fail(core::NewError(".mcp.json 缺少 tarvox MCP Authorization"));
  return TarvoxMCPConfig{core::TrimSpace(it->second.URL), token};
}

// The old manifest's endpoint counts only when the client file did not read. A file that reads but
// names another host gives none, without a look at configTools; with neither source the address
// stays empty and gives none too.
std::optional<int> RecordedTarvoxMCPPort(const Manifest& manifest, const core::Result<TarvoxMCPConfig>& config) {
  std::string address;
  if (config) address = config->URL;
  else if (!manifest.ConfigTools.empty()) address = manifest.ConfigTools.front().Endpoint;
  return LoopbackPort(address);
}

}  // namespace projects
