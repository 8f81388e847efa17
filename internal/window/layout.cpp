/*
 * Works out the first window size by turning the physical work area into units of 96 per inch,
 * leaving a margin and capping the result at the default size. The system readers only feed the
 * calculation, which touches no system state itself.
 */
#include "internal/window/layout.h"

#include <windows.h>

#include <algorithm>

namespace window {

WindowLayout startupWindowLayout(unsigned dpi, std::optional<WorkArea> area) {
  WindowLayout layout;
  if (dpi == 0) dpi = 96;
  if (!area || area->left >= area->right || area->top >= area->bottom) return layout;
  const int availW = static_cast<int>(static_cast<double>(area->right - area->left) * 96.0 / dpi);
  const int availH = static_cast<int>(static_cast<double>(area->bottom - area->top) * 96.0 / dpi);
  if (availW <= 0 || availH <= 0) return layout;
  // At 144 DPI a 1920 by 1040 area is 1280 by 693 units, so the window gets 1232 by 645.
  const int w = std::max(availW - 48, 320);
  const int h = std::max(availH - 48, 240);
  layout.width = std::min(1280, w);
  layout.height = std::min(820, h);
  // The minimum may not exceed the size just chosen.
  layout.minWidth = std::min(760, layout.width);
  layout.minHeight = std::min(480, layout.height);
  return layout;
}

unsigned SystemDpi() {
  // GetDpiForSystem exists from Windows 10 1607; look it up so older systems count as 96.
  using Fn = UINT(WINAPI*)();
  static const Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  return fn ? fn() : 96;
}

std::optional<WorkArea> SystemWorkArea() {
  RECT r{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return std::nullopt;
  return WorkArea{r.left, r.top, r.right, r.bottom};
}

WindowLayout SystemWindowLayout() { return startupWindowLayout(SystemDpi(), SystemWorkArea()); }

}  // namespace window
