#include "internal/platform/download/readrule.h"

#include <algorithm>
#include <utility>

namespace download {

bodyReadRule::step bodyReadRule::Next(size_t ready, size_t room, size_t runBytes) {
  const bool leftover = std::exchange(leftover_, false);
  // A report that fills what the buffer can take counts as full too: more may be waiting.
  const bool full = ready >= std::min(kFullClientBuffer, room);
  // What the client still holds of an earlier receive says nothing about the link when it is
  // less than a full buffer: it is taken, and the next report decides.
  if (leftover && !full) return step{std::min(ready, room), false};
  backlog_ = full ? backlog_ + ready : 0;
  if (full && backlog_ >= kBacklogForRuns && runBytes > ready && room > ready) {
    leftover_ = true;  // the run's last receive may reach past its end
    return step{std::min(room, runBytes), true};
  }
  leftover_ = room < ready;  // the rest stays in the client
  return step{std::min(ready, room), false};
}

}  // namespace download
