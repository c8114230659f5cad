#pragma once

#include <QString>
#include <QStringList>

#include <optional>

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

// Why the window system Qt would open cannot be reached, in one plain sentence; none when one of the
// platforms Qt would try can be, or needs no display (offscreen, for instance). Qt itself aborts
// with a core dump there. It opens and closes at most one connection per platform Qt would try.
std::optional<QString> unreachableDisplay(const DisplaySettings &settings);

}  // namespace tessaloom::platform
