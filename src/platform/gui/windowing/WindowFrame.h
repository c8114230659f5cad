#pragma once

#include <QMargins>

#include <chrono>
#include <optional>

class QWindow;

namespace tessaloom::platform {

// The frame the window manager puts around `window`, known also before the window is first shown:
// a window manager that supports it is asked (_NET_REQUEST_FRAME_EXTENTS) and given up to `wait` to
// answer. No window manager: no frame. None when it cannot tell in time, or outside X11. With no
// wait, only the record of a window on screen is read: nothing is asked, nothing removed. In the
// toolkit's device-independent pixels, as the window's own geometry.
std::optional<QMargins> frameExtents(QWindow *window, std::chrono::milliseconds wait);

// The frame the window manager has put around `window` while it is on screen, as it told it; none
// while the window is not mapped or the window manager has not told yet, or outside X11. It asks
// nothing: a window manager leaves a request about a window it already manages unanswered, so asking
// then (and clearing the old answer to wait for the new one) could lose the answer for good.
std::optional<QMargins> frameExtentsOnScreen(QWindow *window);

}  // namespace tessaloom::platform
