// The software source manifest of the update server: a manifest that decodes passes its own
// checks; one that fails them carries the decoded record, which fails them the same way.
#include "internal/platform/download/manifest.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = download::DecodeSourceManifest(fuzz::Text(data, size));
  if (m) {
    FUZZ_CHECK(m->Validate().has_value(), "");
    FUZZ_CHECK(m->Schema > 0, "");
    for (const auto& a : m->Artifacts) FUZZ_CHECK(a.Size > 0, a.File);
    return 0;
  }
  if (const auto* decoded = core::FindPayload<download::SourceManifest>(m.error())) {
    auto st = decoded->Validate();
    FUZZ_CHECK(!st && st.error().text == m.error().text, m.error().text);
  }
  return 0;
}
