#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

#include <array>
#include <memory>

class QSocketNotifier;
struct xcb_connection_t;

namespace e2e {

// A bare system-tray host (the freedesktop XEmbed protocol): it owns _NET_SYSTEM_TRAY_S0 on the test's
// X server and docks every icon that asks, side by side in a strip at the top right of the screen. As a
// desktop's tray does, it counts the icons it holds: an icon window that is destroyed or leaves is gone,
// and one that asks again is still one icon. When another tray takes the selection, it lets its icons go
// and docks no more, while its window stays.
class TrayHost final : public QObject {
    Q_OBJECT
public:
    explicit TrayHost(const QString &display);
    ~TrayHost() override;
    Q_DISABLE_COPY_MOVE(TrayHost)

    bool isRunning() const { return m_window != 0; }
    // Whether some client owns the tray selection on `display` (a tray, or one that is going away).
    static bool selectionOwned(const QString &display);
    int iconCount() const { return int(m_icons.size()); }
    // How many dock requests arrived, also those for an icon it held already.
    int dockRequests() const { return m_dockRequests; }
    // Says again that this tray is there, as a tray does that takes over the selection.
    void announce();
    // Where the first docked icon sits on the screen.
    QRect firstIconGeometry() const;

private:
    void readEvents();
    void dock(quint32 icon);
    void forget(quint32 icon);
    void giveUp();
    void sendMessage(quint32 window, quint32 eventMask, const char *type, const std::array<quint32, 5> &data);
    void layOut();

    xcb_connection_t *m_connection = nullptr;
    quint32 m_window = 0;
    quint32 m_root = 0;
    quint32 m_selection = 0;
    quint32 m_opcodeAtom = 0;
    QList<quint32> m_icons;  // docked icon windows, left to right
    int m_dockRequests = 0;
    bool m_owner = true;
    QRect m_strip;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace e2e
