// What the update server says about the chip tool: series.json, the index page and a series'
// UpdateIndex.txt. Beside no crash: every series of a catalog is a safe folder name and no two
// differ only in letter case, a mirror is an http(s) address, and every file an index lists either
// gets two safe names or is refused.
#include "internal/platform/core/strutil.h"
#include "internal/tarvox/catalog.h"
#include "internal/tarvox/paths.h"
#include "tests/fuzz/fuzz.h"

namespace {

void CheckCatalog(const core::Result<tarvox::Catalog>& c) {
  if (!c) return;
  FUZZ_CHECK(!c->series.empty(), "");
  for (const std::string& s : c->series) FUZZ_CHECK(tarvox::IsSafeSeriesName(s), s);
  for (size_t i = 0; i < c->series.size(); ++i)
    for (size_t j = i + 1; j < c->series.size(); ++j)
      FUZZ_CHECK(!core::EqualFold(c->series[i], c->series[j]), c->series[i] + " " + c->series[j]);
  if (!c->mirror.empty()) {
    FUZZ_CHECK(core::HasPrefix(c->mirror, "http://") || core::HasPrefix(c->mirror, "https://"), c->mirror);
    FUZZ_CHECK(c->mirror.back() != '/' && core::TrimSpace(c->mirror) == c->mirror, c->mirror);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(fuzz::Text(data, size));
  CheckCatalog(tarvox::CatalogFromSeriesJSON(in));
  auto page = tarvox::CatalogFromIndexPage(in);
  CheckCatalog(page);
  if (page) FUZZ_CHECK(page->mirror.empty(), page->mirror);

  if (auto idx = tarvox::DecodeUpdateIndex(in)) {
    for (const tarvox::UpdateFile& f : idx->DownUrlToSaveAddr) {
      auto names = tarvox::UpdateDownloadNames(f.Key, f.Value);
      if (!names) continue;
      for (const std::string& n : {names->remote, names->local}) {
        FUZZ_CHECK(tarvox::SafeUpdateFileName(n), n);
        FUZZ_CHECK(n != "." && n != ".." && n.find_first_of("/\\:") == std::string::npos, n);
      }
    }
  }
  return 0;
}
