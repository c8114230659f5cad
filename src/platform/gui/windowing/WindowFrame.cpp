#include "platform/gui/windowing/WindowFrame.h"

#include "platform/gui/windowing/X11.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tessaloom::platform {
namespace {

using x11::atom;

// The 32-bit values of a property, empty when it is not set.
QList<quint32> cardinals(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    QList<quint32> values;
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr);
    if (reply && reply->format == 32) {
        const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
            values.append(data[i]);
    }
    std::free(reply);
    return values;
}

// The window manager's pixels become the toolkit's (QT_SCALE_FACTOR and the like), as for the frame
// it reports itself.
std::optional<QMargins> storedExtents(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t extents,
                                      qreal pixelRatio)
{
    const QList<quint32> v = cardinals(connection, window, extents, XCB_ATOM_CARDINAL);
    if (v.size() != 4)
        return std::nullopt;
    const auto scaled = [pixelRatio](quint32 pixels) { return int(qRound(pixels / pixelRatio)); };
    return QMargins(scaled(v[0]), scaled(v[2]), scaled(v[1]), scaled(v[3]));  // stored as left, right, top, bottom
}

bool isMapped(xcb_connection_t *connection, xcb_window_t window)
{
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return mapped;
}

}  // namespace

std::optional<QMargins> frameExtents(QWindow *window, std::chrono::milliseconds wait)
{
    xcb_connection_t *connection = x11::connection();
    if (!window || !connection)
        return std::nullopt;
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (!screens.rem)
        return std::nullopt;
    const xcb_window_t root = screens.data->root;
    const auto id = xcb_window_t(window->winId());
    const qreal pixelRatio = window->devicePixelRatio() > 0 ? window->devicePixelRatio() : 1.0;

    const xcb_atom_t extents = atom(connection, "_NET_FRAME_EXTENTS");
    if (isMapped(connection, id)) {
        if (const auto known = storedExtents(connection, id, extents, pixelRatio))
            return known;
    }
    if (cardinals(connection, root, atom(connection, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).isEmpty())
        return QMargins();  // nobody draws frames
    const xcb_atom_t request = atom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    if (!cardinals(connection, root, atom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM).contains(request))
        return std::nullopt;

    // A caller that does not wait could not see a fresh answer; and a window being mapped may already
    // be managed, its record set, with no new answer to come: leave that record alone.
    if (wait <= std::chrono::milliseconds(0))
        return std::nullopt;

    // What a hidden window carries may be stale (some window managers zero it on withdrawal): ask
    // afresh and wait for the new answer.
    xcb_delete_property(connection, id, extents);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = request;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(connection);

    // The window manager answers by setting the property; it usually has within a millisecond.
    const QDeadlineTimer deadline(wait);
    for (;;) {
        if (const auto answered = storedExtents(connection, id, extents, pixelRatio))
            return answered;
        if (deadline.hasExpired())
            return std::nullopt;
        QThread::msleep(2);
    }
}

std::optional<QMargins> frameExtentsOnScreen(QWindow *window)
{
    xcb_connection_t *connection = x11::connection();
    if (!window || !connection)
        return std::nullopt;
    const auto id = xcb_window_t(window->winId());
    if (!isMapped(connection, id))
        return std::nullopt;
    const qreal pixelRatio = window->devicePixelRatio() > 0 ? window->devicePixelRatio() : 1.0;
    return storedExtents(connection, id, atom(connection, "_NET_FRAME_EXTENTS"), pixelRatio);
}

}  // namespace tessaloom::platform
