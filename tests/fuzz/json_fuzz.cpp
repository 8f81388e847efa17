// The one JSON reader of outside trees and its writer: a tree read is written out and read back
// the same; a read that keeps number texts gives the same tree with each odd number as its own
// text, at its own place, and writes it back as it stood.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "tests/fuzz/fuzz.h"

namespace {

// The kept tree is the plain one, but a number the plain value would not write back as it stood
// is that text (which reads as the same number).
template <class Json>
void SameTree(const Json& plain, const Json& kept) {
  if (core::IsNumberText(kept)) {
    const auto& bytes = kept.get_binary();
    const std::string text(bytes.begin(), bytes.end());
    FUZZ_CHECK(plain.is_number(), text + " kept for " + plain.dump());
    FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == plain.template get<double>(), text + " kept for " + plain.dump());
    return;
  }
  FUZZ_CHECK(plain.type() == kept.type(), plain.dump());
  if (!plain.is_structured()) {
    FUZZ_CHECK(plain == kept, plain.dump());
    return;
  }
  FUZZ_CHECK(plain.size() == kept.size(), plain.dump());
  auto p = plain.begin();
  for (auto k = kept.begin(); k != kept.end(); ++k, ++p) {
    if (plain.is_object()) FUZZ_CHECK(p.key() == k.key(), p.key() + " / " + k.key());
    SameTree(*p, *k);
  }
}

template <class Json>
void RoundTrip(std::string_view in) {
  auto plain = core::ParseJSON<Json>(in);
  auto kept = core::ParseJSON<Json>(in, {.keepNumberText = true});
  // Keeping texts reads more (numbers too large for a double) but never less.
  if (plain) FUZZ_CHECK(kept.has_value(), kept.error().text);
  if (!kept) FUZZ_CHECK(!plain.has_value(), kept.error().text);
  if (plain && kept) SameTree(*plain, *kept);

  for (int indent : {-1, 2}) {
    if (plain) {
      const std::string text = core::DumpJSON(*plain, indent);
      auto again = core::ParseJSON<Json>(text);
      FUZZ_CHECK(again && *again == *plain, text);
    }
    if (kept) {
      const std::string text = core::DumpJSON(*kept, indent);
      auto again = core::ParseJSON<Json>(text, {.keepNumberText = true});
      FUZZ_CHECK(again.has_value(), text + ": " + again.error().text);
      FUZZ_CHECK(core::DumpJSON(*again, indent) == text, text + " -> " + core::DumpJSON(*again, indent));
    }
  }
  // Only the first value: a text that reads whole reads the same when what follows is not read.
  auto first = core::ParseJSON<Json>(in, {.firstValueOnly = true});
  if (plain) FUZZ_CHECK(first && *first == *plain, std::string(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  RoundTrip<nlohmann::json>(in);
  RoundTrip<nlohmann::ordered_json>(in);
  return 0;
}
