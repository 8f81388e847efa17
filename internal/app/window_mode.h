// Window mode: the application object bound to the one window.
#pragma once

#include <functional>
#include <string>

#include "internal/platform/core/error.h"

namespace app {

/// What window mode is handed: the version and web-view folder the entry point resolved, and the
/// marks of its start-up timing. The window mode builds the application object, calls appReady(),
/// runs the window with startHookReached() in its start hook and pagesLoaded() in its page-loaded
/// hook, and returns when the window has closed.
struct WindowCall {
  std::string version;
  /// "" when LOCALAPPDATA is blank: the window layer then uses its own default folder.
  std::string webviewDir;
  std::function<void()> appReady;
  std::function<void()> startHookReached;
  std::function<void()> pagesLoaded;
};

/// Builds the application object and runs the window until it has closed.
core::Status RunWindowMode(const WindowCall& call);

}  // namespace app
