/*
 * Reads window state straight from the X server over the application's own xcb connection. Each
 * helper sends an xcb request, waits for its reply, copies what it needs and frees the reply with
 * std::free; a null reply becomes an empty result or none. frameOnScreen combines the
 * _NET_FRAME_EXTENTS property, the map state, the window's root-relative origin and its size into
 * a frame rectangle, then divides it by the device pixel ratio.
 */
#include "X11Windows.h"

#include <QGuiApplication>
#include <QWidget>

#include <cstdlib>
#include <cstring>

namespace tessaloom::testing {

xcb_connection_t *x11Connection()
{
    // Assumes a QGuiApplication running on the X11 (xcb) platform.
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_atom_t x11Atom(const char *name)
{
    xcb_connection_t *connection = x11Connection();
    // only_if_exists is 0, so the server creates the atom for an unknown name; XCB_ATOM_NONE
    // results only when no reply arrives.
    auto *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, quint16(qstrlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

xcb_window_t x11Root()
{
    // The root window of the first screen in the setup data.
    return xcb_setup_roots_iterator(xcb_get_setup(x11Connection())).data->root;
}

QByteArray windowProperty(xcb_window_t window, const char *name)
{
    xcb_connection_t *connection = x11Connection();
    // Reads at most 1024 four-byte units (4096 bytes) of any type without deleting the property;
    // type NONE means the property is absent, giving empty bytes.
    auto *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, x11Atom(name), XCB_ATOM_ANY, 0, 1024), nullptr);
    QByteArray bytes;
    if (reply && reply->type != XCB_ATOM_NONE)
        bytes =
            QByteArray(static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    std::free(reply);
    return bytes;
}

QList<quint32> windowProperty32(xcb_window_t window, const char *name)
{
    const QByteArray bytes = windowProperty(window, name);
    // Integer division drops a trailing partial value: 16 bytes give four values, 18 bytes still
    // four.
    QList<quint32> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.constData(), size_t(values.size()) * 4);
    return values;
}

std::optional<QRect> frameOnScreen(QWidget *widget)
{
    const auto window = xcb_window_t(widget->winId());
    const qreal pixelRatio = widget->devicePixelRatioF();
    xcb_connection_t *connection = x11Connection();
    const QList<quint32> extents = windowProperty32(window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    auto *attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    // None until the window manager has set all four extents and the window is viewable.
    if (extents.size() != 4 || !viewable)
        return std::nullopt;
    auto *origin = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, x11Root(), 0, 0), nullptr);
    auto *geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    std::optional<QRect> frame;
    if (origin && geometry) {
        // Origin (100, 50), extents left 2, right 2, top 30, bottom 2 and size 800×600 give the
        // frame (98, 20, 804, 632) in device pixels.
        const QRect pixels(origin->dst_x - int(extents[0]), origin->dst_y - int(extents[2]),
                           geometry->width + int(extents[0] + extents[1]),
                           geometry->height + int(extents[2] + extents[3]));
        // Each edge value is divided and rounded: with ratio 2 the frame above becomes (49, 10,
        // 402, 316).
        frame = QRect(QPoint(qRound(pixels.x() / pixelRatio), qRound(pixels.y() / pixelRatio)),
                      QSize(qRound(pixels.width() / pixelRatio), qRound(pixels.height() / pixelRatio)));
    }
    // Both replies are freed even when only one arrived; std::free ignores null.
    std::free(origin);
    std::free(geometry);
    return frame;
}

}  // namespace tessaloom::testing
