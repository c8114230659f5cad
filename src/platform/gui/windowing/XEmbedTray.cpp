/*
 * Detects an XEmbed tray by who owns its selection, and re-docks the toolkit's tray icon when a
 * new tray takes that selection. The follower installs itself as a native event filter only when
 * an X connection exists. It watches for MANAGER announcements of the tray selection and defers
 * follow() by one event-loop pass. follow() finds the current owner and sends a dock request for
 * each icon window that is not already its child.
 */
#include "platform/gui/windowing/XEmbedTray.h"

#include "platform/gui/windowing/X11.h"

#include <QApplication>
#include <QByteArray>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>

namespace tessaloom::platform {
namespace {

// Opcode zero of _NET_SYSTEM_TRAY_OPCODE, the dock request.
constexpr quint32 kRequestDock = 0;

using x11::atom;

// The tray selection of the screen the display names (":0.1" is screen 1); that tray is the one we'd dock in.
QByteArray traySelectionName()
{
    // With ":0.1" the dot (2) comes after the colon (0), giving "_NET_SYSTEM_TRAY_S1". With
    // "host.lan:0" or an unset DISPLAY the dot is not after the colon, so the name ends in "0".
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype dot = display.lastIndexOf('.');
    const qsizetype colon = display.lastIndexOf(':');
    return "_NET_SYSTEM_TRAY_S" + (dot > colon ? display.mid(dot + 1) : QByteArray("0"));
}

xcb_window_t selectionOwner(xcb_connection_t *connection, xcb_atom_t selection)
{
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    // No reply or no owner both give XCB_WINDOW_NONE, which callers read as "no tray".
    const xcb_window_t result = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(owner);
    return result;
}

xcb_window_t parentOf(xcb_connection_t *connection, xcb_window_t window)
{
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    // A failed query gives XCB_WINDOW_NONE, which never equals a tray window, so the icon is then
    // docked again.
    const xcb_window_t result = tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
    std::free(tree);
    return result;
}

}  // namespace

bool xembedTrayPresent()
{
    xcb_connection_t *connection = x11::connection();
    if (!connection)
        return false;
    // With onlyIfExists, a name no client ever interned yields NONE, and no atom is created just
    // to ask.
    const xcb_atom_t selection = atom(connection, traySelectionName().constData(), true);
    return selection != XCB_ATOM_NONE && selectionOwner(connection, selection) != XCB_WINDOW_NONE;
}

XEmbedTrayFollower::XEmbedTrayFollower(QObject *parent)
    : QObject(parent)
{
    xcb_connection_t *connection = x11::connection();
    if (!connection)
        return;
    m_manager = atom(connection, "MANAGER");
    // Interned unconditionally so that a tray appearing later can be matched against it.
    m_selection = atom(connection, traySelectionName().constData());
    QCoreApplication::instance()->installNativeEventFilter(this);
}

XEmbedTrayFollower::~XEmbedTrayFollower()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool XEmbedTrayFollower::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    // m_selection stays at its zero initial value, XCB_ATOM_NONE, when the lookup failed, and then
    // nothing is matched.
    if (eventType != "xcb_generic_event_t" || m_selection == XCB_ATOM_NONE)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The mask clears the high bit that marks events delivered through SendEvent, which is how
    // tray announcements arrive.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *client = static_cast<const xcb_client_message_event_t *>(message);
    // A tray announces itself; the toolkit remakes its icon window on this, so look after it has.
    if (client->type == m_manager && client->format == 32 && client->data.data32[1] == m_selection)
        QTimer::singleShot(0, this, &XEmbedTrayFollower::follow);
    // Always returns false, so the toolkit still receives the announcement and remakes its icon
    // window.
    return false;
}

void XEmbedTrayFollower::follow()
{
    xcb_connection_t *connection = x11::connection();
    if (!connection)
        return;
    const xcb_window_t tray = selectionOwner(connection, m_selection);
    if (tray == XCB_WINDOW_NONE)
        return;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // The toolkit's XEmbed icon window goes by this name.
        if (widget->objectName() != QLatin1String("QSystemTrayIconSys") || !widget->internalWinId())
            continue;
        const auto icon = xcb_window_t(widget->internalWinId());
        // An icon already inside the current tray is skipped, so repeated announcements do not
        // dock it again.
        if (parentOf(connection, icon) == tray)
            continue;
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = tray;
        request.type = atom(connection, "_NET_SYSTEM_TRAY_OPCODE");
        // The data is laid out as the timestamp, the dock opcode, then the icon window.
        request.data.data32[0] = XCB_CURRENT_TIME;
        request.data.data32[1] = kRequestDock;
        request.data.data32[2] = icon;
        // Sent to the tray window with no event mask, so it reaches only the client that created
        // that window.
        xcb_send_event(connection, 0, tray, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&request));
    }
    // One flush sends all the dock requests queued in the loop.
    xcb_flush(connection);
}

}  // namespace tessaloom::platform
