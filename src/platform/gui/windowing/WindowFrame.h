#pragma once

#include <QMargins>

#include <chrono>
#include <optional>

class QWindow;

namespace tessaloom::platform {

// Leaves the window manager no title text to draw for `window` (_NET_WM_NAME and WM_NAME empty);
// the window keeps its class and its accessible name. Call once the native window exists and again
// after the title changed. Does nothing outside X11.
void hideTitleText(QWindow *window);

// Asks the window manager for a titled frame whose only button closes the window: it may be moved,
// not resized, minimised or maximised, and has no window menu (Motif hints, which the toolkit would
// otherwise fill in with a window menu and resizing). Call once the native window exists and after
// its window flags changed. Does nothing outside X11.
void askForCloseButtonOnly(QWindow *window);

// The frame the window manager puts around `window`, known also before the window is first shown:
// a window manager that supports it is asked (_NET_REQUEST_FRAME_EXTENTS) and given up to `wait` to
// answer. No window manager: no frame. None when it cannot tell in time, or outside X11. With no
// wait, only the record of a window on screen is read: nothing is asked, nothing removed.
std::optional<QMargins> frameExtents(QWindow *window, std::chrono::milliseconds wait);

}  // namespace tessaloom::platform
