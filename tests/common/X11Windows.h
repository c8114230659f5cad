#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>

#include <xcb/xcb.h>

#include <optional>

class QWidget;

// What the X server itself holds about a window of this process, read over the application's own
// connection: for tests that check what a window manager was told and did.
namespace tessaloom::testing {

xcb_connection_t *x11Connection();
xcb_atom_t x11Atom(const char *name);
xcb_window_t x11Root();

// A property as the X server holds it: its bytes, or its 32-bit values.
QByteArray windowProperty(xcb_window_t window, const char *name);
QList<quint32> windowProperty32(xcb_window_t window, const char *name);

// The frame the window manager put around `window`, as the X server has it, in the toolkit's pixels;
// none until the window is mapped and framed.
std::optional<QRect> frameOnScreen(QWidget *window);

}  // namespace tessaloom::testing
