#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

struct xcb_connection_t;

namespace tessaloom::platform {

// What decides which window system Qt opens, and where, as it stands before the application object
// exists.
struct DisplaySettings {
    QString platform;             // -platform, else QT_QPA_PLATFORM: Qt's ";"-separated plugins; empty: Qt's choice
    QString x11Display;           // -display, else DISPLAY
    QString waylandDisplay;       // WAYLAND_DISPLAY
    bool waylandSocket = false;   // WAYLAND_SOCKET: a connection handed over by whoever started us
    bool waylandSession = false;  // XDG_SESSION_TYPE is "wayland"
    QString runtimeFolder;        // XDG_RUNTIME_DIR, where Wayland displays are
    QStringList pluginFolders;    // where Qt looks for its platform plugins

    // This process's, with Qt's -platform, -display and -platformpluginpath options (empty when not given).
    static DisplaySettings current(const QString &platformOption, const QString &displayOption,
                                   const QString &pluginPathOption);
};

// A look at the display Qt would open, before Qt aborts with a core dump where none answers. It
// opens at most one connection per platform Qt would try, and keeps the X connection that answered
// until release(): an X server with no other client (a bare Xvfb, xinit) resets when its last
// client leaves, and would turn Qt away while it does.
class DisplayProbe final {
public:
    explicit DisplayProbe(const DisplaySettings &settings);
    ~DisplayProbe();
    Q_DISABLE_COPY_MOVE(DisplayProbe)

    // Why none of the platforms Qt would try can be reached, in one plain sentence; none when one
    // can, or needs no display (offscreen, for instance).
    const std::optional<QString> &problem() const { return m_problem; }
    // Closes what the look kept open: once Qt has its own connection.
    void release();

private:
    std::optional<QString> m_problem;
    xcb_connection_t *m_x11 = nullptr;
};

}  // namespace tessaloom::platform
