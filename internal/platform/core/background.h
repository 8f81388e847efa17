// Background tasks that nobody waits for.
#pragma once

#include <functional>

#include "internal/platform/core/error.h"

namespace core {

/// Runs task on a thread of its own that nobody joins. Use this instead of
/// std::thread(...).detach(): MinGW's thread library can lose a thread that is detached before it
/// has started, so its task never runs (a job that never ends, a call that is never answered).
/// An exception that leaves the task ends the process, as it would on a std::thread.
Status Go(std::function<void()> task);

}  // namespace core
