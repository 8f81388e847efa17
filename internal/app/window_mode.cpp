#include "internal/app/window_mode.h"

#include "internal/app/app.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/window/assets.h"
#include "internal/window/layout.h"

namespace app {

core::Status RunWindowMode(const WindowCall& call) {
  // The object lives until the process ends: background tasks may still use it after the window.
  App* a = NewAppWithBuildVersion(call.version).release();
  if (call.appReady) call.appReady();

  const window::WindowLayout layout = window::SystemWindowLayout();
  window::Options o;
  o.title = "Quillmere";
  o.width = layout.width;
  o.height = layout.height;
  o.minWidth = layout.minWidth;
  o.minHeight = layout.minHeight;
  o.dataFolder = call.webviewDir;
  o.asset = window::PageAsset;
  o.bound = a->contract.Binding();
  o.native = window::DefaultNative();
  // When only the address is printed, whoever brings the browser may take as long as they like.
  if (core::TrimSpace(core::Getenv("QUILLMERE_BROWSER")) == "none") o.firstConnectTimeoutMs = 0;
  o.onStartup = [a, mark = call.startHookReached](const window::Context& ctx) {
    if (mark) mark();
    a->Startup(ctx);
  };
  o.onDomReady = [a, mark = call.pagesLoaded](const window::Context& ctx) {
    if (mark) mark();
    a->DomReady(ctx);
  };
  o.onShutdown = [a](const window::Context& ctx) { a->Shutdown(ctx); };
  return window::Run(std::move(o));
}

}  // namespace app
