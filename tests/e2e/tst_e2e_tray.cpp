// The tray: with a tray host on the display, the icon docks and a click opens the menu-bar window
// right below it; another click closes it.
#include "E2E.h"
#include "TrayHost.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using namespace e2e;

class TestTray final : public QObject {
    Q_OBJECT

    std::unique_ptr<XServer> m_x;
    std::unique_ptr<Xdo> m_xdo;

private Q_SLOTS:
    void initTestCase()
    {
        m_x = std::make_unique<XServer>();
        QVERIFY(m_x->isRunning());
        m_xdo = std::make_unique<Xdo>(m_x->display());
    }

    void iconClick_opensTheMenuBarWindowBelowIt()
    {
        TrayHost tray(m_x->display());
        QVERIFY2(tray.isRunning(), qPrintable(m_x->display()));
        Home home;
        App app(home.environment(m_x->display(), nullptr));
        QVERIFY2(waitUntil([&] { return tray.iconCount() == 1; }, 20s), app.output().constData());
        QStringList before;
        QVERIFY(waitUntil([&] { return !(before = m_xdo->visibleWindows(app.pid())).isEmpty(); }));
        QTest::qWait(300);
        before = m_xdo->visibleWindows(app.pid());

        const QRect icon = tray.firstIconGeometry();
        QVERIFY(m_xdo->run({QStringLiteral("mousemove"), QString::number(icon.center().x()), QString::number(icon.center().y()),
                            QStringLiteral("click"), QStringLiteral("1")}));
        QString popup;
        QVERIFY2(waitUntil([&] {
            for (const QString &window : m_xdo->visibleWindows(app.pid()))
                if (!before.contains(window) && m_xdo->windowGeometry(window).width() == 320)
                    popup = window;
            return !popup.isEmpty();
        }), app.output().constData());
        const QRect geometry = m_xdo->windowGeometry(popup);
        QVERIFY2(geometry.top() > icon.bottom() && geometry.top() <= icon.bottom() + 10,
                 qPrintable(QStringLiteral("%1,%2").arg(geometry.x()).arg(geometry.y())));
        QVERIFY(geometry.right() <= 1280);

        QVERIFY(m_xdo->run({QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(waitUntil([&] { return !m_xdo->visibleWindows(app.pid()).contains(popup); }));
        QVERIFY(app.isRunning());
    }

    void sessionWithoutTrayYet_waitsForTheWatcherBeforeMakingTheIcon()
    {
        // A private session bus on which the panel's tray watcher shows up only later, as at login.
        QProcess bus;
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        if (!bus.waitForStarted(5000))
            QSKIP("dbus-daemon is not available");
        QVERIFY(waitUntil([&] { return bus.canReadLine(); }));
        const QString address = QString::fromUtf8(bus.readLine()).trimmed();
        const auto stopBus = qScopeGuard([&bus] {
            bus.terminate();
            bus.waitForFinished(5000);
        });

        TrayHost tray(m_x->display());
        QVERIFY(tray.isRunning());
        Home home;
        auto env = home.environment(m_x->display(), nullptr);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        App app(env);
        QVERIFY2(waitUntil([&] { return !m_xdo->visibleWindows(app.pid()).isEmpty(); }, 20s), app.output().constData());
        QTest::qWait(1500);
        QCOMPARE(tray.iconCount(), 0); // still waiting for the watcher

        {
            QDBusConnection watcher = QDBusConnection::connectToBus(address, QStringLiteral("watcher"));
            QVERIFY(watcher.isConnected());
            QVERIFY(watcher.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
            QVERIFY2(waitUntil([&] { return tray.iconCount() == 1; }, 10s), app.output().constData());
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
    }

    void cleanupTestCase()
    {
        m_xdo.reset();
        m_x.reset();
    }
};

QTEST_GUILESS_MAIN(TestTray)
#include "tst_e2e_tray.moc"
