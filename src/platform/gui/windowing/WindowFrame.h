#pragma once

#include <QMargins>

#include <chrono>
#include <optional>

class QWindow;

namespace tessaloom::platform {

// The frame the window manager puts around `window`, known also before the window is first shown:
// a window manager that supports it is asked (_NET_REQUEST_FRAME_EXTENTS) and given up to `wait` to
// answer. No window manager: no frame. None when it cannot tell in time, or outside X11.
std::optional<QMargins> frameExtents(QWindow *window, std::chrono::milliseconds wait);

}  // namespace tessaloom::platform
