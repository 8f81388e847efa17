// The first window size, from the system DPI and the primary monitor's work area.
#pragma once

#include <optional>

namespace window {

struct WindowLayout {
  int width = 1280, height = 820, minWidth = 760, minHeight = 480;
};

struct WorkArea {
  int left, top, right, bottom;  // physical pixels
};

/// Sizes in device-independent pixels. A DPI of 0 counts as 96; a missing or empty work area
/// gives the defaults.
WindowLayout startupWindowLayout(unsigned dpi, std::optional<WorkArea> workArea);
/// The layout for this machine (GetDpiForSystem and SPI_GETWORKAREA).
WindowLayout SystemWindowLayout();
/// The primary monitor's work area and DPI as the system reports them.
std::optional<WorkArea> SystemWorkArea();
unsigned SystemDpi();

}  // namespace window
