/*
 * Answers a page call by finding the first method registered under the name, parsing the argument
 * text as a JSON list and running the stored handler; failures on the way come back as an outcome
 * with an error text and "null" as its result.
 */
#include "internal/app/contract.h"

#include "internal/platform/core/strutil.h"

namespace app {

window::CallOutcome ContractTable::Call(const std::string& method, const std::string& argsJson) const {
  for (const Method& m : methods_) {
    if (m.name != method) continue;
    auto args = core::ParseJSON<Json>(argsJson);
    if (!args || !args->is_array())
      return window::CallOutcome{false, "null", method + ": the arguments must be a list"};
    return m.run(*args);
  }
  return window::CallOutcome{false, "null", "unknown method " + core::Quote(method)};
}

std::vector<std::string> ContractTable::Names() const {
  std::vector<std::string> names;
  for (const Method& m : methods_) names.push_back(m.name);
  return names;
}

window::Binding ContractTable::Binding() const {
  // Captures the table's address, so the table must outlive the binding and must not move.
  return window::Binding{Names(), [this](const std::string& method, const std::string& args) {
                           return Call(method, args);
                         }};
}

}  // namespace app
