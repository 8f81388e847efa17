// JSON text that never throws on odd bytes: invalid UTF-8 in strings is replaced, not an error.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace core {

template <class Json>
std::string DumpJSON(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace core
