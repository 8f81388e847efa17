#include "tests/support/testmodes.h"

#include "internal/entry/entry.h"

namespace testmodes {

std::optional<int> Dispatch(const std::vector<std::string>& args) {
  // The program's own mode table: a test program started as "a hidden copy of the program"
  // answers exactly the modes the program answers. Window mode is never entered here.
  return entry::DispatchModes(entry::NewEntry(), args);
}

}  // namespace testmodes
