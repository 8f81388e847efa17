// The TOML we write for Codex and the line readers of its user configuration. What we quote,
// toml++ reads back as the same text; the project file we render is TOML that holds the values
// rendered into it; the line readers take any text. Input: the developer instructions, the MCP
// address, the token, the provider choice, cut at NUL bytes; the whole input is also a file read.
#include <sstream>

#include <toml++/toml.h>

#include "internal/merovant/codex_project.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "tests/fuzz/fuzz.h"

namespace {

toml::table ParseOrFail(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream where;
    where << e;
    fuzz::Fail(__FILE__, __LINE__, "toml++ refused what we wrote", where.str() + "\n" + text);
  }
}

std::string StringAt(const toml::table& t, std::string_view path) {
  auto v = t.at_path(path).value<std::string>();
  FUZZ_CHECK(v.has_value(), std::string(path));
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  // The line readers over any text.
  for (const char* key : {"model_provider", "base_url", "model", "\"x\""}) {
    (void)merovant::firstTomlStringValue(in, key);
    (void)merovant::topLevelTomlStringValue(in, key);
  }
  for (const std::string& line : merovant::splitTomlLines(in)) FUZZ_CHECK(line.find('\n') == std::string::npos, line);

  // What we write is TOML whatever the bytes: invalid UTF-8 (a tool's GBK output) is replaced.
  std::vector<std::string> parts = fuzz::Parts(in, 4);
  const std::string& instructions = parts[0];
  const std::string quoted = merovant::quoteTomlString(instructions);
  FUZZ_CHECK(StringAt(ParseOrFail("k = " + quoted), "k") == core::ReplaceInvalidUTF8(instructions), quoted);

  const std::string url = parts[1].empty() ? "http://127.0.0.1:18630/mcp" : parts[1];
  const std::string& token = parts[2];
  for (const std::string choice : {parts[3], std::string("merovant-openai")}) {
    const std::string text =
        merovant::RenderCodexProjectConfigFor(url, choice, token, instructions, "http://127.0.0.1:18620");
    const toml::table t = ParseOrFail(text);
    FUZZ_CHECK(StringAt(t, "developer_instructions") == core::ReplaceInvalidUTF8(core::TrimSpace(instructions)), text);
    FUZZ_CHECK(StringAt(t, "mcp_servers.tarvox.url") == core::ReplaceInvalidUTF8(url), text);
    FUZZ_CHECK(StringAt(t, "mcp_servers.tarvox.http_headers.Authorization") ==
                   core::ReplaceInvalidUTF8("Bearer " + token),
               text);
    const bool platform = core::EqualFold(core::TrimSpace(choice), "merovant-openai");
    FUZZ_CHECK(t.contains("model_providers") == platform, text);
    if (platform) FUZZ_CHECK(StringAt(t, "model_providers.calverion.base_url") == "http://127.0.0.1:18620/v1", text);
    // Our own reader finds what the file says at its top level.
    FUZZ_CHECK(merovant::topLevelTomlRawValue(text, "developer_instructions") ==
                   merovant::quoteTomlString(core::TrimSpace(instructions)),
               text);
  }
  return 0;
}
