// Before a target starts: the step count sees a template function that the fuzzer's run time
// instantiates too (std::find over texts). Built as the program's code is, but without inlining,
// so the search runs in whichever copy of it the linker kept; when that is an uncounted one, the
// bounds on work would pass a quadratic search unseen, and the target says so and stops.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"

namespace {

struct CountCheck {
  CountCheck() {
    std::vector<std::string> texts;
    for (int i = 0; i < 64; ++i) texts.push_back("text " + std::to_string(i));
    const std::string missing = "missing";
    const uint64_t before = fuzz::Steps();
    const bool found = std::find(texts.begin(), texts.end(), missing) != texts.end();
    const uint64_t steps = fuzz::Steps() - before;
    if (found || steps < texts.size()) {
      std::fprintf(stderr, "the step count missed a search: %llu steps over %zu texts (an uncounted copy of std::find)\n",
                   static_cast<unsigned long long>(steps), texts.size());
      std::abort();
    }
  }
};
const CountCheck kCountCheck;

}  // namespace
