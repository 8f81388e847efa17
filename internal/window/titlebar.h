// The window's title-bar colours. The browser draws the window, so the layer hands the colours to
// the desktop window manager on the browser's own windows, found by the browser's process, and
// gives them again whenever the foreground window changes: the window manager keeps one set per
// window, the window has one for its active and one for its inactive state.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace window {

/// Windows colour values, byte order blue, green, red (0x00BBGGRR).
struct TitleBarColours {
  uint32_t caption = 0, text = 0, border = 0;
  bool operator==(const TitleBarColours&) const = default;
};

/// The window manager's attributes of the three colours (DWMWA_BORDER_COLOR, DWMWA_CAPTION_COLOR,
/// DWMWA_TEXT_COLOR); systems without custom caption colours refuse them and keep their own.
enum class ColourAttribute : uint32_t { Border = 34, Caption = 35, Text = 36 };

struct TitleBarPainter {
  /// Sets one colour attribute of a window (DwmSetWindowAttribute); false when it was refused.
  std::function<bool(uintptr_t window, ColourAttribute attribute, uint32_t colour)> setColour;
  /// A process's windows that have a title bar of their own (TopLevelWindowsOf).
  std::function<std::vector<uintptr_t>(uint32_t pid)> windowsOf;
  /// The foreground window, 0 when there is none.
  std::function<uintptr_t()> foreground;
};

/// The painter over the system: the window manager's call, the process's windows and the
/// foreground window as the system reports them.
TitleBarPainter SystemTitleBarPainter();

/// The process's top-level windows that are visible, have a caption and are owned by no other
/// window: the browser's message and helper windows are none of these.
std::vector<uintptr_t> TopLevelWindowsOf(uint32_t pid);

/// Gives every window of the process the colours of its state: `active` for the foreground
/// window, `inactive` for the others.
void PaintTitleBars(const TitleBarPainter& painter, uint32_t pid, const TitleBarColours& active,
                   const TitleBarColours& inactive);

/// Paints the process's windows at once and again after every change of the foreground window,
/// on a thread of its own, until the returned function is called (which waits for that thread).
std::function<void()> KeepTitleBarsPainted(TitleBarPainter painter, uint32_t pid, TitleBarColours active,
                                           TitleBarColours inactive);

}  // namespace window
