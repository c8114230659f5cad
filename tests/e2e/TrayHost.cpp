/*
 * Runs a minimal system tray on one X display for tests to dock icons into. The constructor
 * connects, maps an override-redirect strip at the top right, takes the tray selection and
 * announces it. A socket notifier on the xcb connection then calls readEvents, which sends dock
 * requests to dock, a lost selection to giveUp, and destroyed or re-parented icons to forget. All
 * three keep m_icons in left-to-right order, and layOut places icon i at x = i·24. Once m_owner is
 * cleared, no further icon is docked.
 */
#include "TrayHost.h"

#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace e2e {
namespace {

// Icons are square: every docked icon is resized to 24×24 and the strip holds four of them.
constexpr int kIconSide = 24;
// Opcode values from the system-tray and XEmbed protocols: SYSTEM_TRAY_REQUEST_DOCK and
// XEMBED_EMBEDDED_NOTIFY are both 0.
constexpr quint32 kRequestDock = 0;
constexpr quint32 kEmbeddedNotify = 0;

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    auto *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, quint16(std::strlen(name)), name), nullptr);
    // A failed round trip yields XCB_ATOM_NONE rather than a null dereference; the reply is
    // heap-allocated by xcb, so it is freed either way.
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

}  // namespace

TrayHost::TrayHost(const QString &display)
{
    const QByteArray name = display.toLatin1();
    m_connection = xcb_connect(name.constData(), nullptr);
    // On a failed connect m_window stays 0, so isRunning() is false, and no notifier exists; the
    // destructor still disconnects the error connection.
    if (xcb_connection_has_error(m_connection))
        return;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    // On a 1024-pixel-wide screen this gives x = 1024 − 96 = 928, width 96, height 24.
    m_strip = QRect(screen->width_in_pixels - 4 * kIconSide, 0, 4 * kIconSide, kIconSide);

    const xcb_window_t window = xcb_generate_id(m_connection);
    const quint32 values[] = {screen->white_pixel,
                              XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, screen->root, qint16(m_strip.x()), 0,
                      quint16(m_strip.width()), quint16(m_strip.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // Override-redirect keeps any window manager from moving, resizing or decorating the strip.
    const quint32 override = 1;
    xcb_change_window_attributes(m_connection, window, XCB_CW_OVERRIDE_REDIRECT, &override);
    xcb_map_window(m_connection, window);

    const xcb_atom_t selection = atom(m_connection, "_NET_SYSTEM_TRAY_S0");
    m_opcodeAtom = atom(m_connection, "_NET_SYSTEM_TRAY_OPCODE");
    const quint32 horizontal = 0;
    // Orientation 0 is horizontal, matching layOut's side-by-side placement.
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom(m_connection, "_NET_SYSTEM_TRAY_ORIENTATION"),
                        XCB_ATOM_CARDINAL, 32, 1, &horizontal);
    xcb_set_selection_owner(m_connection, window, selection, XCB_CURRENT_TIME);
    m_window = window;
    m_root = screen->root;
    m_selection = selection;
    // The MANAGER broadcast lets clients that were already waiting for a tray send their dock
    // requests now.
    announce();

    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TrayHost::readEvents);
    // A client may have asked to dock while the round trips above ran: its request waits in xcb's
    // queue, and the socket has nothing more to say about it.
    QTimer::singleShot(0, this, &TrayHost::readEvents);
}

TrayHost::~TrayHost()
{
    // The notifier goes first so it never watches the descriptor of a closed connection.
    m_notifier.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
}

QRect TrayHost::firstIconGeometry() const
{
    // The position is the strip's left end whichever icon sits there, and an empty rectangle while
    // nothing is docked.
    return m_icons.isEmpty() ? QRect() : QRect(m_strip.topLeft(), QSize(kIconSide, kIconSide));
}

void TrayHost::announce()
{
    // Tell the clients that a tray is there.
    sendMessage(m_root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, "MANAGER", {XCB_CURRENT_TIME, m_selection, m_window, 0, 0});
}

bool TrayHost::selectionOwned(const QString &display)
{
    // A connection of its own, so a test can ask without a TrayHost, or after one has given up.
    xcb_connection_t *connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(connection)) {
        auto *reply = xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, atom(connection, "_NET_SYSTEM_TRAY_S0")), nullptr);
        owned = reply && reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
    }
    xcb_disconnect(connection);
    return owned;
}

void TrayHost::readEvents()
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        // Masking off the top bit also matches events that clients sent with xcb_send_event, as
        // dock requests are.
        switch (event->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
            const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
            // In a tray opcode message, data32[1] is the opcode and data32[2] the icon window.
            if (message->type == m_opcodeAtom && message->data.data32[1] == kRequestDock)
                dock(message->data.data32[2]);
            break;
        }
        case XCB_SELECTION_CLEAR:
            giveUp();
            break;
        case XCB_DESTROY_NOTIFY:
            forget(reinterpret_cast<xcb_destroy_notify_event_t *>(event)->window);
            break;
        case XCB_REPARENT_NOTIFY: {
            const auto *reparent = reinterpret_cast<xcb_reparent_notify_event_t *>(event);
            // The reparent done by dock reports the tray window as parent and is ignored; any
            // other parent means the icon left.
            if (reparent->parent != m_window)
                forget(reparent->window);
            break;
        }
        default:
            break;
        }
        std::free(event);
    }
}

void TrayHost::dock(quint32 icon)
{
    ++m_dockRequests;
    // Requests are counted before this check, so a repeated request raises dockRequests but leaves
    // iconCount unchanged.
    if (!m_owner || m_icons.contains(icon))
        return;
    // The icon may be gone already (its client replaced it before this request was read); once it is a
    // child here, its end is reported here.
    xcb_generic_error_t *error = xcb_request_check(
        m_connection, xcb_reparent_window_checked(m_connection, icon, m_window, qint16(m_icons.size() * kIconSide), 0));
    // A failed reparent means the icon is gone; it is neither recorded nor mapped.
    if (error) {
        std::free(error);
        return;
    }
    m_icons.append(icon);
    // Should this tray go away first, the icon goes back to the root window rather than down with it.
    xcb_change_save_set(m_connection, XCB_SET_MODE_INSERT, icon);
    // The icon is already last in m_icons, so it lands at x = (count − 1) · 24.
    layOut();
    xcb_map_window(m_connection, icon);

    // XEmbed version 0, with the tray window as embedder.
    sendMessage(icon, XCB_EVENT_MASK_NO_EVENT, "_XEMBED", {XCB_CURRENT_TIME, kEmbeddedNotify, 0, m_window, 0});
}

void TrayHost::sendMessage(quint32 window, quint32 eventMask, const char *type, const std::array<quint32, 5> &data)
{
    // Zero-initialised so the unused bytes of the event are not sent as garbage.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(m_connection, type);
    std::copy(data.begin(), data.end(), message.data.data32);
    // Sent without propagation: a MANAGER broadcast reaches only root listeners, and the XEMBED
    // message goes straight to the icon.
    xcb_send_event(m_connection, 0, window, eventMask, reinterpret_cast<const char *>(&message));
    xcb_flush(m_connection);
}

void TrayHost::forget(quint32 icon)
{
    // Events for windows that were never docked remove nothing and trigger no relayout.
    if (m_icons.removeAll(icon) == 0)
        return;
    layOut();
    xcb_flush(m_connection);
}

void TrayHost::giveUp()
{
    // Another tray took the selection: this one hands its icons back to the root window and takes no more.
    m_owner = false;
    // m_icons is emptied first, so destroy notifications arriving later find nothing to forget.
    const QList<quint32> icons = std::exchange(m_icons, {});
    for (const quint32 icon : icons)
        xcb_reparent_window(m_connection, icon, m_root, 0, 0);
    xcb_flush(m_connection);
}

void TrayHost::layOut()
{
    for (qsizetype i = 0; i < m_icons.size(); ++i) {
        // For i = 2 the icon is configured at (48, 0), size 24×24.
        const quint32 geometry[] = {quint32(i * kIconSide), 0, kIconSide, kIconSide};
        xcb_configure_window(
            m_connection, m_icons[i],
            XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, geometry);
    }
}

}  // namespace e2e
