// The project manifest (.zkproj): whatever the file holds, the decoder gives a record or an error,
// never a throw; a record decodes the same from the same bytes, and from the bytes written with a
// byte order mark in front. The same text is also a path for the name rules.
#include "internal/projects/manifest.h"
#include "tests/fuzz/fuzz.h"

namespace {

std::string Show(const projects::Manifest& m) {
  std::string s = std::to_string(m.Schema) + "|" + m.Project.ID + "|" + m.Project.Name + "|" + m.Vesk.Chip + "|" +
                  m.Vesk.Series + "|" + m.Vesk.TarvoxSeries + "|" + m.Quillmere.Version + "|" +
                  m.Quillmere.TarvoxVersion + "|" + m.Quillmere.OS + "|" + m.Quillmere.Arch + "|" +
                  m.Quillmere.CreatedAt + "|" + m.DevelopmentEnvironment + "|" + m.MCPConfig;
  for (const auto& t : m.ConfigTools) s += "|" + t.Type + "," + t.Server + "," + t.Tool + "," + t.Endpoint + "," + t.Token;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  auto m = projects::DecodeManifest(in);
  auto again = projects::DecodeManifest(in);
  FUZZ_CHECK(m.has_value() == again.has_value(), "");
  if (m) {
    FUZZ_CHECK(Show(*m) == Show(*again), Show(*m));
    if (in.substr(0, 3) != "\xEF\xBB\xBF") {
      auto bom = projects::DecodeManifest("\xEF\xBB\xBF" + std::string(in));
      FUZZ_CHECK(bom && Show(*bom) == Show(*m), Show(*m));
    }
  } else {
    FUZZ_CHECK(!m.error().text.empty(), "");
  }

  const std::string path = projects::ManifestPathForName("C:\\Projects\\demo", in);
  FUZZ_CHECK(projects::IsManifestPath(path) || in.find_first_of("\\/") != std::string_view::npos, path);
  (void)projects::IsManifestPath(in);
  return 0;
}
