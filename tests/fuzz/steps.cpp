// The step count of fuzz.h: every file of a target is built with clang's profile counters
// (-fprofile-instr-generate, tests/fuzz/CMakeLists.txt), one 64-bit counter per region of code,
// and the steps are their sum; this file alone is built without them. The counters are only read
// here, in the process: no profile file is ever written.
#include <cstdint>

#include "tests/fuzz/fuzz.h"

extern "C" {
// Defined by the program, this keeps the profile run time from registering the writer of a
// profile file at exit.
int __llvm_profile_runtime = 0;
char* __llvm_profile_begin_counters(void);
char* __llvm_profile_end_counters(void);
}

namespace fuzz {

uint64_t Steps() {
  const auto* begin = reinterpret_cast<const uint64_t*>(__llvm_profile_begin_counters());
  const auto* end = reinterpret_cast<const uint64_t*>(__llvm_profile_end_counters());
  uint64_t sum = 0;
  for (const uint64_t* c = begin; c < end; ++c) sum += *c;
  return sum;
}

}  // namespace fuzz
