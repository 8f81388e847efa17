#include "tests/support/testmodes.h"

namespace testmodes {

std::optional<int> Dispatch(const std::vector<std::string>& args) {
  // The program's own command-line modes join here as they are built.
  (void)args;
  return std::nullopt;
}

}  // namespace testmodes
