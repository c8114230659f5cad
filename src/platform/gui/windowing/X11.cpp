/*
 * Holds the shared X11 helpers. One returns the application's XCB connection through Qt's X11
 * native interface, which is null without a GUI application or off X11. The other looks up an atom
 * and waits for the server's reply.
 */
#include "platform/gui/windowing/X11.h"

#include <QGuiApplication>

#include <cstdlib>
#include <cstring>

namespace tessaloom::platform::x11 {

xcb_connection_t *connection()
{
    auto *app = qGuiApp;
    auto *x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name, bool onlyIfExists)
{
    const auto cookie = xcb_intern_atom(connection, onlyIfExists, quint16(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    // A failed request leaves reply null and gives XCB_ATOM_NONE.
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

}  // namespace tessaloom::platform::x11
