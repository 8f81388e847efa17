// The one JSON reader of outside trees and its writer: a tree read is written out and read back
// the same; a read that keeps number texts gives the same tree with each odd number as its own
// text, at its own place, and writes it back as it stood. The nesting limit: no tree read is
// nested deeper than kMaxNestingDepth, and every text read is read again inside as many arrays,
// and as many objects, as take it to the limit exactly, where it still reads as itself, and to
// one level past it, where it is refused with the error of a text too deep: so a reader whose
// limit is gone, off by one or kept for one kind of container only shows on the first text that
// reads at all.
#include <cstdlib>
#include <utility>
#include <vector>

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

// The nesting of a tree: 0 for a value that holds none, one more than its deepest member for an
// array or object. Not recursive: a reader without its limit would give trees of any depth.
template <class Json>
int Depth(const Json& j) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&j, 0}};
  while (!todo.empty()) {
    const auto [v, above] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& e : *v) todo.emplace_back(&e, above + 1);
  }
  return deepest;
}

// The text nested inside `levels` arrays, or objects (each its one member's value).
std::string Nested(std::string_view in, int levels, bool objects) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += objects ? "{\"\":" : "[";
  out += in;
  out.append(static_cast<size_t>(levels), objects ? '}' : ']');
  return out;
}

template <class Json>
void CheckLimit(std::string_view in, const Json& tree) {
  const int depth = Depth(tree);
  FUZZ_CHECK(depth <= core::kMaxNestingDepth, std::to_string(depth) + " levels read");
  // (A byte order mark is read only in front of the whole text, and the reader ends a text at a
  // NUL byte, as the parser does for text from C strings.)
  if (in.substr(0, 3) == "\xEF\xBB\xBF") return;
  in = in.substr(0, in.find('\0'));
  const int around = core::kMaxNestingDepth - depth;
  for (const bool objects : {false, true}) {
    const char* kind = objects ? " objects" : " arrays";
    // At the limit: read, the text's tree inside.
    auto atLimit = core::ParseJSON<Json>(Nested(in, around, objects));
    FUZZ_CHECK(atLimit.has_value(),
               std::to_string(depth) + " levels inside " + std::to_string(around) + kind + ": " + atLimit.error().text);
    const Json* inner = &*atLimit;
    for (int i = 0; i < around; ++i) {
      FUZZ_CHECK(objects ? inner->is_object() && inner->size() == 1 && inner->contains("")
                         : inner->is_array() && inner->size() == 1,
                 inner->dump());
      inner = objects ? &(*inner)[""] : &(*inner)[0];
    }
    FUZZ_CHECK(*inner == tree, inner->dump() + " for " + tree.dump());
    // One level past it: refused as too deep.
    auto past = core::ParseJSON<Json>(Nested(in, around + 1, objects));
    FUZZ_CHECK(!past.has_value(), std::to_string(depth) + " levels inside " + std::to_string(around + 1) + kind + " read");
    FUZZ_CHECK(past.error().Is(core::ErrTooDeep()), past.error().text);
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
  if (plain) CheckLimit(in, *plain);
  if (kept) FUZZ_CHECK(Depth(*kept) <= core::kMaxNestingDepth, std::to_string(Depth(*kept)) + " levels kept");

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
