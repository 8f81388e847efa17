// Web addresses: an address that parses is written out again and parses to the same parts, and
// without its user part to the same parts but that one; the escapes read back what they wrote; a
// query encoded again decodes to the same pairs.
#include <algorithm>

#include "internal/platform/core/url.h"
#include "tests/fuzz/fuzz.h"

namespace {

std::string Parts(const core::URL& u) {
  return "scheme=" + u.scheme + " opaque=" + u.opaque + " userinfo=" + u.userinfo + " host=" + u.host +
         " path=" + u.path + " query=" + u.rawQuery + " fragment=" + u.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);

  if (auto u = core::ParseURL(in)) {
    (void)u->Hostname();
    (void)u->Port();
    const std::string written = u->String();
    auto again = core::ParseURL(written);
    FUZZ_CHECK(again.has_value(), written + ": " + (again ? "" : again.error().text));
    FUZZ_CHECK(Parts(*again) == Parts(*u), Parts(*u) + " -> " + written + " -> " + Parts(*again));
    FUZZ_CHECK(again->String() == written, written + " -> " + again->String());
    (void)core::ParseQuery(u->rawQuery);
    // Without its user name and password: the same parts, the user part gone.
    if (!u->scheme.empty()) {
      core::URL bare = *u;
      bare.userinfo.clear();
      bare.hasUserinfo = false;
      const std::string shown = core::WithoutUserinfo(in);
      auto stripped = core::ParseURL(shown);
      FUZZ_CHECK(stripped.has_value(), shown + ": " + (stripped ? "" : stripped.error().text));
      FUZZ_CHECK(Parts(*stripped) == Parts(bare), Parts(bare) + " -> " + shown + " -> " + Parts(*stripped));
    }
  }

  FUZZ_CHECK(core::QueryUnescape(core::QueryEscape(in)) == std::string(in), std::string(in));
  FUZZ_CHECK(core::PathUnescape(core::PathEscape(in)) == std::string(in), std::string(in));

  // Pairs encoded and read again: the same pairs, sorted by name as the encoder sorts them.
  auto pairs = core::ParseQuery(in);
  const std::string encoded = core::EncodeQuery(pairs);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  FUZZ_CHECK(core::ParseQuery(encoded) == pairs, encoded);
  return 0;
}
