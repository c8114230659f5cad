#pragma once

#include <QObject>
#include <QRect>
#include <QString>

#include <memory>

class QSocketNotifier;
struct xcb_connection_t;

namespace e2e {

// A bare system-tray host (the freedesktop XEmbed protocol): it owns _NET_SYSTEM_TRAY_S0 on the test's
// X server and docks every icon that asks, side by side in a strip at the top right of the screen.
class TrayHost final : public QObject {
    Q_OBJECT
public:
    explicit TrayHost(const QString &display);
    ~TrayHost() override;
    Q_DISABLE_COPY_MOVE(TrayHost)

    bool isRunning() const { return m_window != 0; }
    // Whether some client owns the tray selection on `display` (a tray, or one that is going away).
    static bool selectionOwned(const QString &display);
    int iconCount() const { return m_icons; }
    // Where the first docked icon sits on the screen.
    QRect firstIconGeometry() const;

private:
    void readEvents();
    void dock(quint32 icon);

    xcb_connection_t *m_connection = nullptr;
    quint32 m_window = 0;
    quint32 m_opcodeAtom = 0;
    int m_icons = 0;
    QRect m_strip;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace e2e
