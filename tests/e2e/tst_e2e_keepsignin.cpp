// A person signs in, captures while the server is away, quits, and starts again (the stand-in restarted
// on its state file in between): still signed in, and both captures reach the server as that user.
#include "DevServerProcess.h"
#include "E2E.h"
#include "PrivateSecretService.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace e2e;
using tessaloom::testing::DevServerProcess;
using tessaloom::testing::PrivateSecretService;

namespace {

// The width and height of the first image in the window's _NET_WM_ICON, as a taskbar reads them.
QSize windowIconSize(const QString &display, const QString &window)
{
    xcb_connection_t *connection = xcb_connect(display.toLatin1().constData(), nullptr);
    QSize size;
    if (!xcb_connection_has_error(connection)) {
        auto *atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 12, "_NET_WM_ICON"), nullptr);
        if (atom) {
            auto *reply = xcb_get_property_reply(
                connection,
                xcb_get_property(connection, 0, xcb_window_t(window.toULong()), atom->atom, XCB_ATOM_CARDINAL, 0, 2),
                nullptr);
            if (reply && xcb_get_property_value_length(reply) >= 8) {
                const auto *values = static_cast<const quint32 *>(xcb_get_property_value(reply));
                size = QSize(int(values[0]), int(values[1]));
            }
            std::free(reply);
        }
        std::free(atom);
    }
    xcb_disconnect(connection);
    return size;
}

QJsonArray tasksOf(DevServerProcess &server)
{
    return server.request("GET", QStringLiteral("_dev/tasks")).json().toArray();
}

}  // namespace

class TestKeepSignIn final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signInQuitRestart_staysSignedIn()
    {
        XServer x;
        QVERIFY(x.isRunning());
        const Xdo xdo(x.display());
        Home home;
        // The sign-in is stored the way a desktop stores it, and nothing reaches the tester's own keyring.
        const PrivateSecretService secrets(home.path());
        QVERIFY2(secrets.isReady(),
                 qPrintable(secrets.error()
                            + QStringLiteral(" (dbus-daemon and gnome-keyring-daemon: scripts/setup test)")));

        const QString state = home.path(QStringLiteral("devserver-state.json"));
        DevServerProcess server;
        QVERIFY(server.start({QStringLiteral("--state"), state}));
        const QString port = QString::number(server.baseUrl().port());

        QProcessEnvironment env = home.environment(x.display(), nullptr);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), secrets.address());
        env.insert(QStringLiteral("TESSALOOM_API_BASE_URL"), server.baseUrl().toString());
        env.insert(QStringLiteral("IDENTITY_SERVICE_URL"), server.baseUrl().toString());
        env.insert(QStringLiteral("IDENTITY_PUBLISHABLE_KEY"), DevServerProcess::publishableKey());

        const QString email = QStringLiteral("ada@example.com");
        const QString offline = QStringLiteral("Captured while the server was away");
        QString userId;
        {
            App app(env);
            QStringList windows;
            QVERIFY2(waitUntil([&] { return (windows = xdo.visibleWindows(app.pid())).size() == 1; }, 20s),
                     app.output().constData());
            const QString mainWindow = windows.first();
            QVERIFY(waitUntil([&] { return xdo.focusedWindow() == mainWindow; }));
            // The window carries the application's icon, not a generic one.
            QVERIFY(windowIconSize(x.display(), mainWindow).width() >= 16);
            // The address field takes typing once the identity client has looked for a stored session;
            // until then keys go nowhere, so the address is typed again until a code is sent.
            std::optional<QString> code;
            for (int attempt = 0; attempt < 4 && !code; ++attempt) {
                QVERIFY(xdo.key(QStringLiteral("ctrl+a")));
                QVERIFY(xdo.type(email));
                QVERIFY(xdo.key(QStringLiteral("Return")));
                code = server.nextCode(email, 5s);
            }
            QVERIFY2(code.has_value(), app.output().constData());
            QVERIFY(xdo.type(*code));
            QVERIFY(xdo.key(QStringLiteral("Return")));
            // The time zone is reported once the user is signed in, which is after the session was
            // written to the secret store.
            QVERIFY2(waitUntil(
                         [&] {
                             const QJsonObject zones =
                                 server.request("GET", QStringLiteral("_dev/timezones")).json().toObject();
                             userId = zones.isEmpty() ? QString() : zones.keys().constFirst();
                             return !userId.isEmpty();
                         },
                         20s),
                     app.output().constData());
            QVERIFY2(!app.output().contains(e2e::kIdentityLoaded), app.output().constData());

            // With the stand-in away, a capture waits in the queue file.
            server.stop();
            QVERIFY(xdo.type(offline));
            QVERIFY(xdo.key(QStringLiteral("Return")));
            QVERIFY2(waitUntil(
                         [&] {
                             QFile queue(home.dataFolder() + QStringLiteral("/Tessaloom/pending-captures.json"));
                             return queue.open(QIODevice::ReadOnly) && queue.readAll().contains(offline.toUtf8());
                         },
                         20s),
                     app.output().constData());

            // "Quit" at the right end of the main window's footer.
            const QRect geometry = xdo.windowGeometry(mainWindow);
            QVERIFY(xdo.click(mainWindow, geometry.width() - 33, geometry.height() - 20));
            QCOMPARE(app.waitForExit(), std::optional<int>(0));
        }

        // The stand-in comes back on the same address with what it saved.
        QVERIFY(server.start({QStringLiteral("--state"), state, QStringLiteral("--port"), port}));

        App again(env);
        // Reported again only when this run found the user signed in.
        QVERIFY2(waitUntil([&] { return again.output().contains("reported timezone"); }, 20s),
                 again.output().constData());
        QStringList windows;
        QVERIFY(waitUntil([&] { return (windows = xdo.visibleWindows(again.pid())).size() == 1; }, 20s));
        QVERIFY(waitUntil([&] { return xdo.focusedWindow() == windows.first(); }));
        // Signed in, the window opens on the capture field: what is typed is captured as that user.
        const QString title = QStringLiteral("Still signed in");
        QVERIFY(xdo.type(title));
        QVERIFY(xdo.key(QStringLiteral("Return")));
        // That capture and the one queued while the stand-in was away both arrive as that user.
        QVERIFY2(waitUntil(
                     [&] {
                         QStringList titles;
                         for (const auto &task : tasksOf(server))
                             if (task[QStringLiteral("owner_id")].toString() == userId)
                                 titles << task[QStringLiteral("title")].toString();
                         return titles.contains(title) && titles.contains(offline);
                     },
                     30s),
                 again.output().constData());
        QCOMPARE(server.request("GET", QStringLiteral("_dev/sessions")).json().toArray().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestKeepSignIn)
#include "tst_e2e_keepsignin.moc"
