// Decoding JSON into records with the strictness of a typed decoder: each key fills the field of
// exactly its name, or else the first field whose name matches it ignoring case; unknown keys are
// skipped; null leaves a field as it is; a value of the wrong type is an error that ends the
// decoding. Objects are walked in document order (ordered_json), so of two keys that fill one
// field the later wins.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"
#include "internal/platform/core/strutil.h"

namespace core {

class JSONDecoder {
 public:
  using Json = nlohmann::ordered_json;
  using Field = std::pair<const char*, std::function<void(const Json&, const std::string&)>>;

  std::optional<Error> err;

  bool Failed() const { return err.has_value(); }

  void TypeError(const Json& j, const std::string& path, const char* type) {
    if (err) return;
    // The kind only: the value is the file's content, which an error never quotes.
    const std::string value = JsonKind(j);
    err = Errorf("json: cannot unmarshal {} into field {} of type {}", value, path.empty() ? "(document)" : path,
                 type);
  }

  void Int(const Json& j, const std::string& path, int64_t& out, const char* type = "int64") {
    if (j.is_null() || Failed()) return;
    if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      if (v <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(v);
        return;
      }
    } else if (j.is_number_integer()) {
      out = j.get<int64_t>();
      return;
    }
    TypeError(j, path, type);  // a string, 1.5, 1e3, or a value out of range
  }

  void String(const Json& j, const std::string& path, std::string& out) {
    if (j.is_null() || Failed()) return;
    if (j.is_string()) {
      out = j.get<std::string>();
      return;
    }
    TypeError(j, path, "string");
  }

  void Bool(const Json& j, const std::string& path, bool& out) {
    if (j.is_null() || Failed()) return;
    if (j.is_boolean()) {
      out = j.get<bool>();
      return;
    }
    TypeError(j, path, "bool");
  }

  template <class T, class F>
  void List(const Json& j, const std::string& path, std::vector<T>& out, const char* type, F decodeElement) {
    if (Failed()) return;
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_array()) return TypeError(j, path, type);
    out.clear();
    for (size_t i = 0; i < j.size() && !Failed(); ++i) {
      T v{};
      decodeElement(j[i], path + "[" + std::to_string(i) + "]", v);
      out.push_back(std::move(v));
    }
  }

  // Each key goes to the field of exactly that name, or else to the first whose name matches it
  // ignoring case; other keys are skipped.
  void Object(const Json& j, const std::string& path, const char* type, const std::vector<Field>& fields) {
    if (j.is_null() || Failed()) return;
    if (!j.is_object()) return TypeError(j, path, type);
    for (auto it = j.begin(); it != j.end() && !Failed(); ++it) {
      const Field* match = nullptr;
      for (const auto& f : fields)
        if (it.key() == f.first) match = &f;
      if (match == nullptr)
        for (const auto& f : fields)
          if (match == nullptr && EqualFold(it.key(), f.first)) match = &f;
      if (match != nullptr) match->second(it.value(), path.empty() ? match->first : path + "." + match->first);
    }
  }

 private:
  static std::string JsonKind(const Json& j) {
    switch (j.type()) {
      case Json::value_t::null: return "null";
      case Json::value_t::boolean: return "bool";
      case Json::value_t::string: return "string";
      case Json::value_t::array: return "array";
      case Json::value_t::object: return "object";
      default: return "number";
    }
  }
};

}  // namespace core
