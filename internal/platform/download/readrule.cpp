#include "internal/platform/download/readrule.h"

#include <algorithm>

namespace download {

bodyReadRule::step bodyReadRule::Next(size_t ready, size_t room, size_t runBytes) {
  // A report that fills what the buffer can take counts as full too: more may be waiting.
  const bool full = ready >= std::min(kFullClientBuffer, room);
  backlog_ = full ? backlog_ + ready : 0;
  if (full && backlog_ >= kBacklogForRuns && runBytes > ready && room > ready)
    return step{std::min(room, runBytes), true};
  return step{std::min(ready, room), false};
}

}  // namespace download
