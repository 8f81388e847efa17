#include "internal/platform/core/json.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/core/utf.h"

namespace core {
namespace {

// A number kept as its text rides in a binary value, which no JSON text can produce, with this
// subtype.
constexpr std::uint8_t kNumberTextSubtype = 0x6E;
// A deep member kept as its text, likewise.
constexpr std::uint8_t kDeepTextSubtype = 0x64;

// A text of the document kept as it stands, with the subtype that says what it is.
template <class Json>
Json KeptText(std::string_view text, std::uint8_t subtype) {
  return Json::binary(typename Json::binary_t::container_type(text.begin(), text.end()), subtype);
}
template <class Json>
bool IsKeptAs(const Json& j, std::uint8_t subtype) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == subtype;
}
// A number or a deep member: written as the text kept.
template <class Json>
bool IsKeptText(const Json& j) {
  return IsKeptAs(j, kNumberTextSubtype) || IsKeptAs(j, kDeepTextSubtype);
}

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i] (the backslash); -1 when none is there.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A string literal of the text that holds an escape of an unpaired surrogate: its place among all
// string literals (keys too) in document order, which is the order in which the parser reports
// them, and where it stands.
struct LoneSurrogateLiteral {
  size_t ordinal = 0;
  size_t at = 0;      // the opening quote
  size_t length = 0;  // through the closing quote
};

// The literals with unpaired surrogate escapes, and in `input` each such escape replaced by one of
// the same length the parser takes ("\u003F"): the builder reads those literals itself.
std::vector<LoneSurrogateLiteral> ReplaceLoneSurrogates(std::string_view text, std::optional<std::string>& input) {
  std::vector<LoneSurrogateLiteral> out;
  size_t ordinal = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const size_t start = i;
    bool lone = false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\') continue;
      const int unit = EscapedUnit(text, i);
      if (unit < 0) {
        ++i;  // a one-character escape (or a fault the parser reports)
        continue;
      }
      if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
        i += 11;  // a pair: one character
        continue;
      }
      if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        if (!input) input.emplace(text);
        input->replace(i + 2, 4, "003F");
        lone = true;
      }
      i += 5;
    }
    if (lone) out.push_back({ordinal, start, i + 1 - start});
    ++ordinal;
  }
  return out;
}

// The text of a string literal (quotes included) whose escapes all read: as the parser reads it,
// except that an unpaired surrogate becomes its three-byte form.
std::string DecodeStringLiteral(std::string_view literal) {
  std::string out;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    const int unit = EscapedUnit(literal, i);
    if (unit >= 0) {
      const int next = EscapedUnit(literal, i + 6);
      if (IsHighSurrogate(unit) && IsLowSurrogate(next)) {
        AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(next) - 0xDC00));
        i += 11;
      } else {
        AppendUTF8(out, static_cast<char32_t>(unit));
        i += 5;
      }
      continue;
    }
    switch (literal[++i]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += literal[i];  // '"', '\\' and '/'
    }
  }
  return out;
}

// Where an array or object opens one level past the limit and where it closes, in document
// order: the order in which the builder meets them. A text cut off inside one ends its list.
struct Span {
  size_t at = 0;
  size_t length = 0;
};

std::vector<Span> DeepContainers(std::string_view text) {
  std::vector<Span> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (depth == kMaxNestingDepth) start = i;
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
      if (depth == kMaxNestingDepth) out.push_back({start, i + 1 - start});
    }
  }
  return out;
}

// The lone surrogates' three-byte forms: ED followed by A0-BF, which UTF-8 never has.
bool HasSurrogateForm(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) return true;
  return false;
}

// The parser's message without any of the text it read: "; last read: '...'" ends its syntax
// errors, and a number it cannot hold is quoted.
std::string WithoutQuotedText(std::string message, const std::string& token) {
  for (const std::string& quoted : {"; last read: '" + token + "'", " parsing '" + token + "'"})
    for (size_t at = message.find(quoted); at != std::string::npos; at = message.find(quoted, at))
      message.erase(at, quoted.size());
  return message;
}

std::string WithoutLibraryTag(std::string what) {
  // "[json.exception.parse_error.101] parse error at ...": the bracketed tag says nothing to a reader.
  if (!what.empty() && what.front() == '[')
    if (const size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  return what;
}

// Builds the tree from the parser's events, as the library's own builder does, and refuses
// nesting past the limit before it is built (or, asked to, keeps what lies past it as its text).
template <class Json>
class Builder : public nlohmann::json_sax<Json> {
 public:
  using Int = typename Json::number_integer_t;
  using Unsigned = typename Json::number_unsigned_t;
  using Float = typename Json::number_float_t;
  using String = typename Json::string_t;
  using Binary = typename Json::binary_t;

  // What the reader keeps of the text as it stands; each list in document order.
  struct Kept {
    const std::vector<NumberLiteral>* numbers = nullptr;
    const std::vector<bool>* overflowed = nullptr;
    const std::vector<LoneSurrogateLiteral>* loneSurrogates = nullptr;
    const std::vector<Span>* deep = nullptr;
  };

  Json root;
  bool tooDeep = false;
  std::optional<std::string> error;

  Builder(std::string_view original, Kept kept) : original_(original), kept_(kept) {}

  bool null() override { return Put(Json(nullptr)); }
  bool boolean(bool v) override { return Put(Json(v)); }
  bool number_integer(Int v) override { return Number(Json(v)); }
  bool number_unsigned(Unsigned v) override { return Number(Json(v)); }
  bool number_float(Float v, const String&) override { return Number(Json(v)); }
  bool string(String& v) override {
    Text(v);
    return Put(Json(std::move(v)));
  }
  bool binary(Binary& v) override { return Put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(String& k) override {
    Text(k);
    if (skipping_ == 0) slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& ex) override {
    error = WithoutQuotedText(WithoutLibraryTag(ex.what()), token);
    return false;
  }

 private:
  std::string_view original_;
  Kept kept_;
  size_t nextNumber_ = 0;
  size_t nextString_ = 0;
  size_t nextLone_ = 0;
  size_t nextDeep_ = 0;
  // Inside a deep member kept as text: how many of its containers are open (0: not inside one).
  int skipping_ = 0;
  Span deepSpan_;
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
    if (skipping_ == 0) Place(std::move(v));
    return true;
  }
  bool Open(Json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (static_cast<int>(stack_.size()) >= kMaxNestingDepth) {
      // The parser reads on through the member, so it is JSON when the whole text is.
      if (kept_.deep != nullptr && nextDeep_ < kept_.deep->size()) {
        deepSpan_ = (*kept_.deep)[nextDeep_++];
        skipping_ = 1;
        return true;
      }
      tooDeep = true;
      return false;
    }
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    if (skipping_ > 0) {
      if (--skipping_ == 0) {
        Place(KeptText<Json>(original_.substr(deepSpan_.at, deepSpan_.length), kDeepTextSubtype));
      }
      return true;
    }
    stack_.pop_back();
    return true;
  }

  // A key or text the parser read from a literal with an unpaired surrogate: read here instead.
  void Text(String& v) {
    const size_t k = nextString_++;
    if (kept_.loneSurrogates == nullptr || nextLone_ >= kept_.loneSurrogates->size()) return;
    const LoneSurrogateLiteral& lit = (*kept_.loneSurrogates)[nextLone_];
    if (lit.ordinal != k) return;
    ++nextLone_;
    if (skipping_ == 0 && lit.at + lit.length <= original_.size()) v = DecodeStringLiteral(original_.substr(lit.at, lit.length));
  }

  bool Number(Json v) {
    const size_t k = nextNumber_++;
    if (skipping_ > 0) return true;
    if (kept_.numbers == nullptr || k >= kept_.numbers->size()) return Put(std::move(v));
    const auto [at, len] = (*kept_.numbers)[k];
    const std::string_view text = original_.substr(at, len);
    if (!(*kept_.overflowed)[k] && v.dump() == text) return Put(std::move(v));
    return Put(KeptText<Json>(text, kNumberTextSubtype));
  }
};

// Whether the tree holds anything the library cannot write as the reader kept it: a number or deep
// member kept as text, or a lone surrogate in a text or key.
template <class Json>
bool HasKeptText(const Json& j) {
  std::vector<const Json*> todo{&j};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (IsKeptText(*v)) return true;
    if (v->is_string() && HasSurrogateForm(v->template get_ref<const typename Json::string_t&>())) return true;
    if (v->is_object())
      for (auto it = v->begin(); it != v->end(); ++it)
        if (HasSurrogateForm(it.key())) return true;
    if (v->is_structured())
      for (const auto& e : *v) todo.push_back(&e);
  }
  return false;
}

template <class Json>
std::string Leaf(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text as JSON, the lone surrogates' three-byte forms written as their escapes (as JavaScript
// writes them) and the rest as the library writes it.
std::string TextLeaf(const std::string& s) {
  if (!HasSurrogateForm(s)) return Leaf(nlohmann::json(s));
  std::string out = "\"";
  size_t from = 0;
  const auto plain = [&](size_t to) {
    if (to <= from) return;
    const std::string part = Leaf(nlohmann::json(s.substr(from, to - from)));
    out.append(part, 1, part.size() - 2);
  };
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
               b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 != 0xED || (b1 & 0xE0) != 0xA0 || (b2 & 0xC0) != 0x80) continue;
    plain(i);
    out += fmt::format("\\u{:04x}", 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    i += 2;
    from = i + 1;
  }
  plain(s.size());
  out += '"';
  return out;
}

// The library's own layout, with what a read kept as text written as that text, and containers at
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
        out += TextLeaf(it.key());
        out += indent >= 0 ? ": " : ":";
      }
      Write(it.value(), indent, levels, level + 1, out);
    }
    if (indent >= 0) newline(level);
    out += object ? '}' : ']';
    return;
  }
  if (IsKeptText(j)) {
    const auto& bytes = j.get_binary();
    out.append(bytes.begin(), bytes.end());
    return;
  }
  if (j.is_string()) {
    out += TextLeaf(j.template get_ref<const typename Json::string_t&>());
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
  std::vector<LoneSurrogateLiteral> lone;
  std::vector<Span> deep;
  // The text the parser is given, where it differs: each change keeps every length, so positions
  // in messages stay those of the text read.
  std::optional<std::string> input;
  if (options.keepNumberText) {
    literals = NumberLiterals(text);
    input = ReplaceOverflowingNumbers(text, literals, overflowed);
  }
  if (options.keepLoneSurrogates) lone = ReplaceLoneSurrogates(text, input);
  if (options.keepDeepText) deep = DeepContainers(text);
  const std::string_view parsed = input ? std::string_view(*input) : text;
  typename Builder<Json>::Kept kept;
  if (options.keepNumberText) {
    kept.numbers = &literals;
    kept.overflowed = &overflowed;
  }
  if (options.keepLoneSurrogates) kept.loneSurrogates = &lone;
  if (options.keepDeepText) kept.deep = &deep;
  Builder<Json> b(text, kept);
  bool ok = false;
  try {
    ok = Json::sax_parse(parsed.data(), parsed.data() + parsed.size(), &b, nlohmann::json::input_format_t::json,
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
  if (indentLevels < 0 && !HasKeptText(j)) return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  Write(j, indent, indentLevels, 0, out);
  return out;
}

template <class Json>
bool IsNumberText(const Json& j) {
  return IsKeptAs(j, kNumberTextSubtype);
}

template <class Json>
bool IsDeepText(const Json& j) {
  return IsKeptAs(j, kDeepTextSubtype);
}

template Result<nlohmann::json> ParseJSON<nlohmann::json>(std::string_view, JSONReadOptions);
template Result<nlohmann::ordered_json> ParseJSON<nlohmann::ordered_json>(std::string_view, JSONReadOptions);
template std::string DumpJSON<nlohmann::json>(const nlohmann::json&, int, int);
template std::string DumpJSON<nlohmann::ordered_json>(const nlohmann::ordered_json&, int, int);
template bool IsNumberText<nlohmann::json>(const nlohmann::json&);
template bool IsNumberText<nlohmann::ordered_json>(const nlohmann::ordered_json&);
template bool IsDeepText<nlohmann::json>(const nlohmann::json&);
template bool IsDeepText<nlohmann::ordered_json>(const nlohmann::ordered_json&);

}  // namespace core
