// The client configuration (client-config.yaml) as the update server publishes it. Beside no crash
// and no exception that escapes the reader: a refused text gives an error and nothing else, so the
// caller keeps the configuration it had (the cached or the built-in one); an accepted one holds
// only positive whole context limits under trimmed, lower-case model names, and trimmed series
// names that differ beyond letter case, and reads the same again.
#include "internal/merovant/claude_model_contexts.h"
#include "internal/platform/core/strutil.h"
#include "tests/fuzz/fuzz.h"

namespace {

bool Same(const merovant::ClientConfiguration& a, const merovant::ClientConfiguration& b) {
  return a.modelLimits == b.modelLimits && a.series == b.series;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  // What the program holds when a download or the cache is refused.
  merovant::ClientConfiguration defaults;
  defaults.series = {"R90x"};

  auto parsed = merovant::ParseClientConfiguration(in);
  const merovant::ClientConfiguration kept = parsed.value_or(defaults);
  if (!parsed) {
    const std::string& why = parsed.error().text;
    FUZZ_CHECK(core::HasPrefix(why, "YAML 格式无效：") || core::HasPrefix(why, "不支持的客户端配置版本："), why);
    FUZZ_CHECK(Same(kept, defaults), why);
    return 0;
  }
  for (const auto& [model, limit] : parsed->modelLimits) {
    FUZZ_CHECK(limit > 0, model);
    FUZZ_CHECK(!model.empty() && core::TrimSpace(model) == model && core::ToLowerASCII(model) == model, model);
  }
  std::vector<std::string> seen;
  for (const std::string& s : parsed->series) {
    FUZZ_CHECK(!s.empty() && core::TrimSpace(s) == s, s);
    for (const std::string& t : seen) FUZZ_CHECK(core::ToLowerASCII(s) != core::ToLowerASCII(t), s);
    seen.push_back(s);
  }
  auto again = merovant::ParseClientConfiguration(in);
  FUZZ_CHECK(again && Same(*again, *parsed), "");
  return 0;
}
