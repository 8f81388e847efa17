// A project's MCP client file (.mcp.json) and the port a project reserves by it. Input: the
// file's bytes, then (after a NUL byte) the project's manifest, whose configTools stand in when
// the file's tarvox entry does not read. Beside no crash: a tarvox entry that reads has a trimmed,
// non-blank address and token; what the program writes for an address and a token reads back as
// them, and reserves the port the address has; the port a project reserves comes from its file's
// address whenever the entry reads, and is only ever the decimal port of an http(s) address of
// 127.0.0.1; and an address taken as one the editor extension serves is exactly that of a port
// of the range.
#include <nlohmann/json.hpp>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "internal/projects/manifest.h"
#include "internal/projects/mcp.h"
#include "tests/fuzz/fuzz.h"

namespace {

// The port of an http(s) address of 127.0.0.1 by the URL reader.
std::optional<int> Port(const std::string& address) {
  auto u = core::ParseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname() != "127.0.0.1") return std::nullopt;
  std::string p = u->Port();
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  p.erase(0, std::min(p.find_first_not_of('0'), p.size() - 1));
  if (p.size() > 5) return std::nullopt;
  const long n = std::stol(p);
  if (n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

void CheckServed(const std::string& address) {
  if (auto p = projects::TarvoxMCPURLPort(address)) {
    FUZZ_CHECK(*p >= projects::kFirstTarvoxMCPPort && *p <= projects::kLastTarvoxMCPPort, address);
    FUZZ_CHECK(address == projects::TarvoxMCPURL(*p), address);
  }
}

// What the program writes for the address and the token reads back as them.
void CheckWritten(const std::string& url, const std::string& token, const projects::Manifest& manifest) {
  const std::string text = projects::RenderClaudeProjectMCPConfig(url, token);
  auto file = projects::DecodeMCPFile(text);
  FUZZ_CHECK(file.has_value(), text);
  auto back = projects::TarvoxMCPConfigOf(*file);
  FUZZ_CHECK(back && back->URL == url && back->Token == token, text);
  FUZZ_CHECK(projects::RecordedTarvoxMCPPort(manifest, back) == Port(url), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 2);
  projects::Manifest manifest;
  if (auto m = projects::DecodeManifest(parts[1])) manifest = *m;
  std::string legacy;
  if (!manifest.ConfigTools.empty()) legacy = manifest.ConfigTools.front().Endpoint;
  CheckServed(legacy);

  auto file = projects::DecodeMCPFile(parts[0]);
  core::Result<projects::TarvoxMCPConfig> config = core::Fail(core::NewError("no file"));
  if (file) config = projects::TarvoxMCPConfigOf(*file);
  const std::optional<int> port = projects::RecordedTarvoxMCPPort(manifest, config);
  if (config) {
    const std::string& url = config->URL;
    FUZZ_CHECK(!url.empty() && url == core::TrimSpace(url), url);
    FUZZ_CHECK(!config->Token.empty() && config->Token == core::TrimSpace(config->Token), config->Token);
    FUZZ_CHECK(port == Port(url), url);
    CheckServed(url);
    CheckWritten(url, config->Token, manifest);
    // An endpoint of the range, written by the program, is served and keeps its port.
    const int p = projects::kFirstTarvoxMCPPort +
                  static_cast<int>(size % (projects::kLastTarvoxMCPPort - projects::kFirstTarvoxMCPPort + 1));
    CheckWritten(projects::TarvoxMCPURL(p), config->Token, manifest);
    FUZZ_CHECK(projects::TarvoxMCPURLPort(projects::TarvoxMCPURL(p)) == p, "");
  } else {
    FUZZ_CHECK(port == Port(legacy), legacy);
  }
  return 0;
}
