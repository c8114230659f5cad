#include "platform/gui/windowing/DisplayProbe.h"

#include "support/Posix.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

namespace tessaloom::platform {
namespace {

// The plugins Qt tries, in its order, when it is told none: Wayland where the session says so, then X11.
QStringList platformsToTry(const DisplaySettings &settings)
{
    QStringList names;
    if (!settings.platform.isEmpty()) {
        // Each entry may carry options ("xcb:nograb").
        for (const QString &entry : settings.platform.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            names << entry.section(QLatin1Char(':'), 0, 0).trimmed();
        return names;
    }
    if (!settings.waylandDisplay.isEmpty() || settings.waylandSession)
        names << QStringLiteral("wayland");
    names << QStringLiteral("xcb");
    return names;
}

// The connection when the display opens, else none.
xcb_connection_t *openX11Display(const QString &display)
{
    xcb_connection_t *connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(connection) == 0)
        return connection;
    xcb_disconnect(connection);
    return nullptr;
}

// Where the Wayland client library connects: WAYLAND_DISPLAY, "wayland-0" when unset, in the runtime
// folder unless it is a path of its own.
QString waylandSocketPath(const DisplaySettings &settings)
{
    const QString name = settings.waylandDisplay.isEmpty() ? QStringLiteral("wayland-0") : settings.waylandDisplay;
    if (QDir::isAbsolutePath(name))
        return name;
    if (settings.runtimeFolder.isEmpty())
        return {};
    return QDir(settings.runtimeFolder).filePath(name);
}

bool unixSocketAnswers(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (encoded.isEmpty() || size_t(encoded.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.isValid())
        return false;
    // A full backlog still means a compositor listens there.
    return ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 || errno == EAGAIN;
}

// Debian ships Qt's Wayland plugins in a package of their own, which a desktop without Wayland
// leaves out; without them Qt goes on to the next platform.
bool waylandPluginInstalled(const QStringList &folders)
{
    for (const QString &folder : folders)
        if (!QDir(folder).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty())
            return true;
    return false;
}

}  // namespace

DisplaySettings DisplaySettings::current(const QString &platformOption, const QString &displayOption,
                                         const QString &pluginPathOption)
{
    DisplaySettings settings;
    settings.platform = platformOption.isEmpty() ? qEnvironmentVariable("QT_QPA_PLATFORM") : platformOption;
    settings.x11Display = displayOption.isEmpty() ? qEnvironmentVariable("DISPLAY") : displayOption;
    settings.waylandDisplay = qEnvironmentVariable("WAYLAND_DISPLAY");
    settings.waylandSocket = !qEnvironmentVariableIsEmpty("WAYLAND_SOCKET");
    settings.waylandSession = qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
    settings.runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Qt's order: the platform plugin path, then each plugin path's "platforms" folder.
    for (const QString &path : {pluginPathOption, qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH")})
        if (!path.isEmpty())
            settings.pluginFolders << path;
    QStringList pluginPaths = qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    pluginPaths << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    for (const QString &path : std::as_const(pluginPaths))
        settings.pluginFolders << QDir(path).filePath(QStringLiteral("platforms"));
    return settings;
}

DisplayProbe::DisplayProbe(const DisplaySettings &settings)
{
    const QStringList platforms = platformsToTry(settings);
    if (platforms.isEmpty())
        return;
    QStringList problems;
    for (const QString &platform : platforms) {
        if (platform == QLatin1String("xcb")) {
            if (settings.x11Display.isEmpty())
                problems << QStringLiteral("DISPLAY is not set");
            else if ((m_x11 = openX11Display(settings.x11Display)))
                return;
            else
                problems << QStringLiteral("the X display \"%1\" could not be opened").arg(settings.x11Display);
        } else if (platform.startsWith(QLatin1String("wayland"))) {
            if (!settings.waylandSocket && !unixSocketAnswers(waylandSocketPath(settings)))
                problems << (settings.waylandDisplay.isEmpty()
                                 ? QStringLiteral("WAYLAND_DISPLAY is not set")
                                 : QStringLiteral("the Wayland display \"%1\" could not be reached")
                                       .arg(settings.waylandDisplay));
            else if (!waylandPluginInstalled(settings.pluginFolders))
                problems << QStringLiteral("Qt's Wayland platform plugin is not installed");
            else
                return;
        } else {
            // offscreen, minimal, vnc, eglfs, linuxfb: no display server to ask.
            return;
        }
    }
    problems.removeDuplicates();
    const bool nothingSet = settings.platform.isEmpty() && settings.x11Display.isEmpty()
                            && settings.waylandDisplay.isEmpty() && !settings.waylandSocket;
    const QString why = nothingSet ? QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set")
                                   : problems.join(QStringLiteral(" and "));
    m_problem = QStringLiteral("Tessaloom needs a graphical session, but %1.").arg(why);
}

DisplayProbe::~DisplayProbe()
{
    release();
}

void DisplayProbe::release()
{
    if (m_x11)
        xcb_disconnect(m_x11);
    m_x11 = nullptr;
}

}  // namespace tessaloom::platform
