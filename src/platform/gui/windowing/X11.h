#pragma once

#include <xcb/xcb.h>

// The few X11 look-ups the window, tray and hotkey layers share.
namespace tessaloom::platform::x11 {

// The application's X connection; none when it does not run on X11 (Wayland, offscreen).
xcb_connection_t *connection();

// The atom of that name, XCB_ATOM_NONE when the server gives none (or, with `onlyIfExists`, when
// nobody ever named it).
xcb_atom_t atom(xcb_connection_t *connection, const char *name, bool onlyIfExists = false);

}  // namespace tessaloom::platform::x11
