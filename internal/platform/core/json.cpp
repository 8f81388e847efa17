#include "internal/platform/core/json.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace core {
namespace {

// A number kept as its text rides in a binary value, which no JSON text can produce, with this
// subtype.
constexpr std::uint8_t kNumberTextSubtype = 0x6E;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumberChar(char c) { return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The length of the JSON number that starts at text[i], or 0 when none does.
size_t NumberLength(std::string_view text, size_t i) {
  const size_t n = text.size();
  size_t j = i;
  if (j < n && text[j] == '-') ++j;
  if (j < n && text[j] == '0') {
    ++j;
  } else if (j < n && IsDigit(text[j])) {
    while (j < n && IsDigit(text[j])) ++j;
  } else {
    return 0;
  }
  if (j + 1 < n && text[j] == '.' && IsDigit(text[j + 1])) {
    j += 2;
    while (j < n && IsDigit(text[j])) ++j;
  }
  if (j < n && (text[j] == 'e' || text[j] == 'E')) {
    size_t k = j + 1;
    if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
    if (k < n && IsDigit(text[k])) {
      j = k;
      while (j < n && IsDigit(text[j])) ++j;
    }
  }
  return j - i;
}

// The number literals of the text in document order, which is the order in which the parser
// reports them: strings are skipped, and each number is taken whole.
struct NumberLiteral {
  size_t at = 0;
  size_t length = 0;
};

std::vector<NumberLiteral> NumberLiterals(std::string_view text) {
  std::vector<NumberLiteral> out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      size_t len = NumberLength(text, i);
      if (len == 0) len = 1;  // a lone "-": not JSON, the parser says so
      out.push_back({i, len});
      i += len;
      continue;
    }
    ++i;
  }
  return out;
}

// A number the parser cannot hold at all (its double overflows) makes the parser fail. In its
// place the parser is given an integer of the same length, so positions in messages stay right,
// and the builder keeps the original text. Only a literal that stands alone is replaced, so the
// replacement can never make a text that is not JSON read as JSON.
std::optional<std::string> ReplaceOverflowingNumbers(std::string_view text, const std::vector<NumberLiteral>& literals,
                                                     std::vector<bool>& overflowed) {
  std::optional<std::string> out;
  overflowed.assign(literals.size(), false);
  for (size_t k = 0; k < literals.size(); ++k) {
    const auto [at, len] = literals[k];
    const std::string lit(text.substr(at, len));
    if (NumberLength(text, at) != len) continue;
    if (at > 0 && IsNumberChar(text[at - 1])) continue;
    if (at + len < text.size() && IsNumberChar(text[at + len])) continue;
    if (std::isfinite(std::strtod(lit.c_str(), nullptr))) continue;
    if (!out) out.emplace(text);
    size_t p = at;
    if ((*out)[p] == '-') ++p;
    (*out)[p++] = '1';
    for (; p < at + len; ++p) (*out)[p] = '0';
    overflowed[k] = true;
  }
  return out;
}

std::string WithoutLibraryTag(std::string what) {
  // "[json.exception.parse_error.101] parse error at ...": the bracketed tag says nothing to a reader.
  if (!what.empty() && what.front() == '[')
    if (const size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  return what;
}

// Builds the tree from the parser's events, as the library's own builder does, and refuses
// nesting past the limit before it is built.
template <class Json>
class Builder : public nlohmann::json_sax<Json> {
 public:
  using Int = typename Json::number_integer_t;
  using Unsigned = typename Json::number_unsigned_t;
  using Float = typename Json::number_float_t;
  using String = typename Json::string_t;
  using Binary = typename Json::binary_t;

  Json root;
  bool tooDeep = false;
  std::optional<std::string> error;

  // With texts: numbers are kept as their text where the value would not give it back.
  Builder(std::string_view original, const std::vector<NumberLiteral>* literals, const std::vector<bool>* overflowed)
      : original_(original), literals_(literals), overflowed_(overflowed) {}

  bool null() override { return Put(Json(nullptr)); }
  bool boolean(bool v) override { return Put(Json(v)); }
  bool number_integer(Int v) override { return Number(Json(v)); }
  bool number_unsigned(Unsigned v) override { return Number(Json(v)); }
  bool number_float(Float v, const String&) override { return Number(Json(v)); }
  bool string(String& v) override { return Put(Json(std::move(v))); }
  bool binary(Binary& v) override { return Put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(String& k) override {
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = WithoutLibraryTag(ex.what());
    return false;
  }

 private:
  std::string_view original_;
  const std::vector<NumberLiteral>* literals_;
  const std::vector<bool>* overflowed_;
  size_t nextNumber_ = 0;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;

  Json* Place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool Put(Json v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Json container) {
    if (static_cast<int>(stack_.size()) >= kMaxNestingDepth) {
      tooDeep = true;
      return false;
    }
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  bool Number(Json v) {
    const size_t k = nextNumber_++;
    if (literals_ == nullptr || k >= literals_->size()) return Put(std::move(v));
    const auto [at, len] = (*literals_)[k];
    const std::string_view text = original_.substr(at, len);
    if (!(*overflowed_)[k] && v.dump() == text) return Put(std::move(v));
    return Put(Json::binary(typename Binary::container_type(text.begin(), text.end()), kNumberTextSubtype));
  }
};

template <class Json>
bool HasNumberText(const Json& j) {
  std::vector<const Json*> todo{&j};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (IsNumberText(*v)) return true;
    if (v->is_structured())
      for (const auto& e : *v) todo.push_back(&e);
  }
  return false;
}

template <class Json>
std::string Leaf(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's own layout, with numbers kept as text written as their text, and containers at
// `levels` and deeper (when not -1) on one line. The depth is that of a tree read through ParseJSON
// (or built by the program), so the recursion is bounded.
template <class Json>
void Write(const Json& j, int indent, int levels, int level, std::string& out) {
  const auto newline = [&](int at) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(at), ' ');
  };
  if (j.is_object() || j.is_array()) {
    if (levels >= 0 && level >= levels) indent = -1;
    const bool object = j.is_object();
    if (j.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      if (indent >= 0) newline(level + 1);
      if (object) {
        out += Leaf(Json(it.key()));
        out += indent >= 0 ? ": " : ":";
      }
      Write(it.value(), indent, levels, level + 1, out);
    }
    if (indent >= 0) newline(level);
    out += object ? '}' : ']';
    return;
  }
  if (IsNumberText(j)) {
    const auto& bytes = j.get_binary();
    out.append(bytes.begin(), bytes.end());
    return;
  }
  out += Leaf(j);
}

}  // namespace

const Error& ErrTooDeep() {
  static const Error e =
      MakeSentinel(fmt::format("nested deeper than {} levels", kMaxNestingDepth), &kMaxNestingDepth);
  return e;
}

template <class Json>
Result<Json> ParseJSON(std::string_view text, JSONReadOptions options) {
  std::vector<NumberLiteral> literals;
  std::vector<bool> overflowed;
  std::optional<std::string> replaced;
  if (options.keepNumberText) {
    literals = NumberLiterals(text);
    replaced = ReplaceOverflowingNumbers(text, literals, overflowed);
  }
  const std::string_view input = replaced ? std::string_view(*replaced) : text;
  Builder<Json> b(text, options.keepNumberText ? &literals : nullptr, &overflowed);
  bool ok = false;
  try {
    ok = Json::sax_parse(input.data(), input.data() + input.size(), &b, nlohmann::json::input_format_t::json,
                         !options.firstValueOnly);
  } catch (const std::exception& e) {
    // Only running out of memory gets here; the parser reports every fault of the text to the builder.
    return Fail(NewError(WithoutLibraryTag(e.what())));
  }
  if (b.tooDeep) return Fail(ErrTooDeep());
  if (!ok || b.error) return Fail(NewError(b.error.value_or("invalid JSON")));
  return std::move(b.root);
}

template <class Json>
std::string DumpJSON(const Json& j, int indent, int indentLevels) {
  if (indent < 0) indentLevels = -1;
  if (indentLevels < 0 && !HasNumberText(j)) return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  Write(j, indent, indentLevels, 0, out);
  return out;
}

template <class Json>
bool IsNumberText(const Json& j) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kNumberTextSubtype;
}

template Result<nlohmann::json> ParseJSON<nlohmann::json>(std::string_view, JSONReadOptions);
template Result<nlohmann::ordered_json> ParseJSON<nlohmann::ordered_json>(std::string_view, JSONReadOptions);
template std::string DumpJSON<nlohmann::json>(const nlohmann::json&, int, int);
template std::string DumpJSON<nlohmann::ordered_json>(const nlohmann::ordered_json&, int, int);
template bool IsNumberText<nlohmann::json>(const nlohmann::json&);
template bool IsNumberText<nlohmann::ordered_json>(const nlohmann::ordered_json&);

}  // namespace core
