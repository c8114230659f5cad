// The launcher and the running windows belong together: a dock that groups windows by the launcher's
// StartupWMClass finds the application's windows under its one icon.
#include "E2E.h"

#include <QFile>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace e2e;

namespace {

// The window's WM_CLASS: instance and class, as a dock reads them.
QStringList wmClass(const QString &display, const QString &window)
{
    // WM_CLASS is read over a separate connection, as a dock would; if the connection fails, an
    // empty list results.
    xcb_connection_t *connection = xcb_connect(display.toLatin1().constData(), nullptr);
    QStringList names;
    if (!xcb_connection_has_error(connection)) {
        auto *reply = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, xcb_window_t(window.toULong()), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
            nullptr);
        if (reply) {
            const QByteArray value(static_cast<const char *>(xcb_get_property_value(reply)),
                                   xcb_get_property_value_length(reply));
            // WM_CLASS holds instance and class, each NUL-terminated; skipping empty pieces drops
            // the one after the final NUL.
            for (const QByteArray &name : value.split('\0'))
                if (!name.isEmpty())
                    names << QString::fromLatin1(name);
        }
        std::free(reply);
    }
    xcb_disconnect(connection);
    return names;
}

// The value of the first "key=" line in the launcher template; empty when the file cannot be read
// or the key is absent.
QString launcherKey(const QString &key)
{
    QFile launcher(QStringLiteral(TESSALOOM_LAUNCHER_TEMPLATE));
    if (!launcher.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    while (!launcher.atEnd()) {
        const QString line = QString::fromUtf8(launcher.readLine()).trimmed();
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return {};
}

}  // namespace

class TestLauncher final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void mainWindow_carriesTheLaunchersWindowClass()
    {
        XServer x;
        QVERIFY(x.isRunning());
        const Xdo xdo(x.display());
        Home home;
        App app(home.environment(x.display(), nullptr));
        QStringList windows;
        QVERIFY2(waitUntil([&] { return (windows = xdo.visibleWindows(app.pid())).size() == 1; }, 20s),
                 app.output().constData());

        const QString startupClass = launcherKey(QStringLiteral("StartupWMClass"));
        QVERIFY(!startupClass.isEmpty());
        // The instance name is fixed, and the class must equal the launcher's StartupWMClass so a
        // dock can group the window under it.
        QCOMPARE(wmClass(x.display(), windows.first()), (QStringList{QStringLiteral("tessaloom"), startupClass}));
    }
};

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_e2e_launcher.moc"
