/*
 * Puts a window on every X11 desktop. It sets _NET_WM_DESKTOP on the window itself, then sends the
 * same value and an add-sticky state change to the root window as client messages. It returns
 * early with a null window, no X connection, no screen or no desktop atom.
 */
#include "platform/gui/windowing/AllDesktops.h"

#include "platform/gui/windowing/X11.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tessaloom::platform {
namespace {

using x11::atom;

constexpr quint32 kAllDesktops = 0xFFFFFFFF;
constexpr quint32 kStateAdd = 1;
constexpr quint32 kSourceApplication = 1;

// At most five values fit in data32. Slots that are not given stay zero because the event is
// value-initialised. The message goes to the root with the substructure masks so that the window
// manager receives it.
void sendToWindowManager(xcb_connection_t *connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                         std::initializer_list<quint32> data)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    int i = 0;
    for (quint32 value : data)
        event.data.data32[i++] = value;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
}

}  // namespace

void showOnAllDesktops(QWindow *window)
{
    xcb_connection_t *const connection = x11::connection();
    if (!window || !connection)
        return;
    const auto id = xcb_window_t(window->winId());
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem)
        return;
    // Only the first screen's root is used.
    const xcb_window_t root = screens.data->root;

    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY");
    if (desktop == XCB_ATOM_NONE)
        return;

    // Setting the property directly covers a session with no window manager to answer the message
    // below.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
    sendToWindowManager(connection, root, id, desktop, {kAllDesktops, kSourceApplication});
    // Sent only when both state atoms exist. The data is: add, the sticky atom, no second
    // property, and the application as the source.
    if (state != XCB_ATOM_NONE && sticky != XCB_ATOM_NONE)
        sendToWindowManager(connection, root, id, state, {kStateAdd, sticky, 0, kSourceApplication});
    xcb_flush(connection);
}

}  // namespace tessaloom::platform
