#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace tessaloom::platform {

// Whether a system tray of the older XEmbed kind runs on the display: some client owns the tray
// selection (_NET_SYSTEM_TRAY_S<screen>). False outside X11.
bool xembedTrayPresent();

// Keeps the application's XEmbed tray icon in the tray that owns the selection now. The toolkit keeps
// docking into the first tray it found until that tray's window is destroyed, so after another tray
// takes the selection over the icon would stay with the old one. Does nothing outside X11.
class XEmbedTrayFollower final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit XEmbedTrayFollower(QObject *parent = nullptr);
    ~XEmbedTrayFollower() override;
    Q_DISABLE_COPY_MOVE(XEmbedTrayFollower)

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    void follow();

    quint32 m_manager = 0;
    quint32 m_selection = 0;
};

}  // namespace tessaloom::platform
