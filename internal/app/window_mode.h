// Window mode: the application object bound to the one window.
#pragma once

#include "internal/entry/entry.h"
#include "internal/platform/core/error.h"

namespace app {

/// Builds the application object and runs the window until it has closed.
core::Status RunWindowMode(const entry::WindowCall& call);

}  // namespace app
