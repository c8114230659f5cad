#pragma once

class QWindow;

namespace tessaloom::platform {

// Puts a top-level window on every virtual desktop (EWMH _NET_WM_DESKTOP 0xFFFFFFFF plus the sticky
// state), so that it shows wherever the user is. Call after the window is shown; the window manager
// is asked through the root window, and the property is set as well for a session without one.
// Does nothing outside X11.
void showOnAllDesktops(QWindow *window);

}  // namespace tessaloom::platform
