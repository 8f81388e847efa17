// The page contract: one table from method name to a handler that takes the call's positional
// JSON arguments and gives a JSON result or a rejection. The page runtime's method list comes from
// this table, so the two cannot drift apart.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"
#include "internal/platform/core/json.h"
#include "internal/window/window.h"

namespace app {

using Json = nlohmann::ordered_json;

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

inline std::string Ordinal(size_t i) { return "argument " + std::to_string(i + 1); }

/// Decodes one argument, or gives the rejection text.
template <class T>
core::Result<T> Decode(const Json& j, size_t index, const std::string& method) {
  using V = std::decay_t<T>;
  const auto wrong = [&](const char* what) {
    return core::Fail(core::Errorf("{}: {} must be {}", method, Ordinal(index), what));
  };
  if constexpr (std::is_same_v<V, std::string>) {
    if (!j.is_string()) return wrong("a text");
    return j.get<std::string>();
  } else if constexpr (std::is_same_v<V, bool>) {
    if (!j.is_boolean()) return wrong("true or false");
    return j.get<bool>();
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    // A list the page never filled arrives as null.
    if (j.is_null()) return V{};
    if (!j.is_array()) return wrong("a list of texts");
    V out;
    for (const auto& e : j) {
      if (!e.is_string()) return wrong("a list of texts");
      out.push_back(e.get<std::string>());
    }
    return out;
  } else {
    if (!j.is_object()) return wrong("a record");
    try {
      return j.get<V>();
    } catch (const std::exception&) {
      return wrong("a record of the expected shape");
    }
  }
}

template <class R>
window::CallOutcome Encode(R&& r) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, core::Status>) {
    // The two error-returning methods: a non-empty error rejects the call with its text.
    if (!r) return window::CallOutcome{false, "null", r.error().Text()};
    return window::CallOutcome{true, "null", ""};
  } else {
    Json j = std::forward<R>(r);
    return window::CallOutcome{true, core::DumpJSON(j), ""};
  }
}

}  // namespace detail

struct Method {
  std::string name;
  size_t arity = 0;
  std::function<window::CallOutcome(const Json& args)> run;
};

class ContractTable {
 public:
  /// Adds a method from a typed handler; its arguments are checked for count and type.
  template <class R, class... A>
  void Add(std::string name, std::function<R(A...)> f) {
    Method m;
    m.name = name;
    m.arity = sizeof...(A);
    m.run = [name, f = std::move(f)](const Json& args) -> window::CallOutcome {
      return Invoke(name, f, args, std::index_sequence_for<A...>{});
    };
    methods_.push_back(std::move(m));
  }
  template <class F>
  void Add(std::string name, F f) {
    Add(std::move(name), std::function(std::move(f)));
  }

  /// Runs a call. An unknown method, a wrong argument count or type rejects with a clear text.
  window::CallOutcome Call(const std::string& method, const std::string& argsJson) const;
  std::vector<std::string> Names() const;
  const std::vector<Method>& Methods() const { return methods_; }
  window::Binding Binding() const;

 private:
  template <class R, class... A, size_t... I>
  static window::CallOutcome Invoke(const std::string& name, const std::function<R(A...)>& f, const Json& args,
                                    std::index_sequence<I...>) {
    constexpr size_t n = sizeof...(A);
    if (args.size() != n)
      return window::CallOutcome{false, "null",
                                 fmt::format("{} takes {} argument{}, got {}", name, n, n == 1 ? "" : "s", args.size())};
    std::tuple<core::Result<std::decay_t<A>>...> decoded{detail::Decode<A>(args[I], I, name)...};
    std::string error;
    ((error.empty() && !std::get<I>(decoded) ? (void)(error = std::get<I>(decoded).error().Text()) : (void)0), ...);
    if (!error.empty()) return window::CallOutcome{false, "null", error};
    if constexpr (std::is_void_v<R>) {
      f(std::move(*std::get<I>(decoded))...);
      return window::CallOutcome{true, "null", ""};
    } else {
      return detail::Encode(f(std::move(*std::get<I>(decoded))...));
    }
  }

  std::vector<Method> methods_;
};

}  // namespace app
