// The tray: with a tray host on the display, the icon docks and a click opens the menu-bar window
// right below it; another click closes it.
#include "E2E.h"
#include "TrayHost.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using namespace e2e;

// The desktop panel's StatusNotifierItem watcher, as far as an application talks to it.
class StatusNotifierWatcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    // Starts false, so a watcher exported on the bus reports no host until a test sets it; the
    // later-tray test uses this to check that the icon waits.
    bool hostRegistered = false;
    // Every service name passed to RegisterStatusNotifierItem is appended in order, duplicates
    // included; the tests only check whether it is empty.
    QStringList registered;

    bool isHostRegistered() const { return hostRegistered; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return registered; }

public Q_SLOTS:
    Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString &service) { registered << service; }
    // Host registrations are accepted and ignored; only the test itself sets hostRegistered.
    Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    // These signals are declared for the exported interface; the later-tray test sends
    // StatusNotifierHostRegistered as a raw bus message instead of emitting it here.
    Q_SCRIPTABLE void StatusNotifierHostRegistered();
    Q_SCRIPTABLE void StatusNotifierItemRegistered(const QString &service);
};

// A session bus of the test's own.
class PrivateBus final {
public:
    PrivateBus()
    {
        m_process.start(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--print-address=1")});
        // --print-address=1 makes the daemon write its address to standard output. If it does not
        // start within 5 s or prints no line before waitUntil gives up, m_address stays empty and
        // isRunning() is false.
        if (m_process.waitForStarted(5000) && waitUntil([this] { return m_process.canReadLine(); }))
            m_address = QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // Asks the daemon to stop, then waits up to 5 s for it to exit.
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    // The object owns a running child process, so it cannot be copied or moved.
    Q_DISABLE_COPY_MOVE(PrivateBus)
    bool isRunning() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }

private:
    QProcess m_process;
    QString m_address;
};

// A desktop panel on that bus: a watcher with its host registered, for as long as it lives.
class Panel final {
public:
    // The connection is named, and the name is kept so the destructor can close exactly this
    // connection with disconnectFromBus.
    Panel(const QString &address, const QString &name)
        : m_name(name)
        , m_connection(QDBusConnection::connectToBus(address, name))
    {
        // Marked before the object is exported, so the first property read from the application
        // already sees a registered host.
        watcher.hostRegistered = true;
        // m_up is true only if all three steps succeed; && stops at the first failure, so a failed
        // connection registers nothing.
        m_up = m_connection.isConnected()
               && m_connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                              QDBusConnection::ExportAllContents)
               && m_connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    // Releases the org.kde.StatusNotifierWatcher name and the object path before disconnecting, so
    // the next Panel on the same bus can claim them.
    ~Panel()
    {
        m_connection.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        m_connection.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(m_name);
    }
    Q_DISABLE_COPY_MOVE(Panel)
    bool isUp() const { return m_up; }
    // Public so tests can read registered; it must stay alive for as long as it is exported on
    // m_connection.
    StatusNotifierWatcher watcher;

private:
    QString m_name;
    QDBusConnection m_connection;
    bool m_up = false;
};

// Each test function starts its own tray and application on the shared X server, so a tray left
// over from one case can still hold the selection when the next case begins.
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
        // The tray host is up before the application starts, so the icon can dock at once.
        TrayHost tray(m_x->display());
        QVERIFY2(tray.isRunning(), qPrintable(m_x->display()));
        Home home;
        // No DevServer is passed; only the tray is under test here.
        App app(home.environment(m_x->display(), nullptr));
        QVERIFY2(waitUntil([&] { return tray.iconCount() == 1; }, 20s), app.output().constData());
        QStringList before;
        // Waits for the first windows and records them.
        QVERIFY(waitUntil([&] { return !(before = m_xdo->visibleWindows(app.pid())).isEmpty(); }));
        // After 300 ms the list is read again, so windows mapped shortly after startup count as
        // already there and cannot be mistaken for the popup.
        QTest::qWait(300);
        before = m_xdo->visibleWindows(app.pid());

        // Moves the pointer to the centre of the first docked icon and clicks button 1.
        const QRect icon = tray.firstIconGeometry();
        QVERIFY(m_xdo->run({QStringLiteral("mousemove"), QString::number(icon.center().x()),
                            QString::number(icon.center().y()), QStringLiteral("click"), QStringLiteral("1")}));
        QString popup;
        // The popup is a window that was not in before and is 320 pixels wide; if several match,
        // the last one listed wins.
        QVERIFY2(waitUntil([&] {
                     for (const QString &window : m_xdo->visibleWindows(app.pid()))
                         if (!before.contains(window) && m_xdo->windowGeometry(window).width() == 320)
                             popup = window;
                     return !popup.isEmpty();
                 }),
                 app.output().constData());
        const QRect geometry = m_xdo->windowGeometry(popup);
        // The top edge must be strictly below the icon and at most 10 pixels lower: for an icon
        // whose bottom is 23, the top must fall in 24..33.
        QVERIFY2(geometry.top() > icon.bottom() && geometry.top() <= icon.bottom() + 10,
                 qPrintable(QStringLiteral("%1,%2").arg(geometry.x()).arg(geometry.y())));
        QVERIFY(geometry.right() <= 1280);

        // The pointer has not moved, so this second click lands on the icon again.
        QVERIFY(m_xdo->run({QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(waitUntil([&] { return !m_xdo->visibleWindows(app.pid()).contains(popup); }));
        // The click closed only the popup; the application itself is still running.
        QVERIFY(app.isRunning());
    }

    void trayComingUpLater_isWaitedFor_thenTheIconRegistersWithIt()
    {
        // A private session bus on which the desktop's tray comes up only later, as at login.
        QProcess bus;
        // The daemon is started inline; if it cannot start, the case is skipped.
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        if (!bus.waitForStarted(5000))
            QSKIP("dbus-daemon is not available");
        QVERIFY(waitUntil([&] { return bus.canReadLine(); }));
        // The first line on standard output is the bus address.
        const QString address = QString::fromUtf8(bus.readLine()).trimmed();
        // The guard stops the daemon on every exit from this function, including an early return
        // from a failing QVERIFY.
        const auto stopBus = qScopeGuard([&bus] {
            bus.terminate();
            bus.waitForFinished(5000);
        });

        Home home;
        auto env = home.environment(m_x->display(), nullptr);
        // The application joins the private bus while no watcher exists on it yet.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        App app(env);
        QVERIFY2(waitUntil([&] { return !m_xdo->visibleWindows(app.pid()).isEmpty(); }, 20s), app.output().constData());

        {
            // The panel joins only after the application shows a window, as a desktop that comes
            // up later would.
            QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("panel"));
            QVERIFY(connection.isConnected());
            StatusNotifierWatcher watcher;
            QVERIFY(connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                              QDBusConnection::ExportAllContents));
            QVERIFY(connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
            // After a second the list is still empty, because hostRegistered is false.
            QTest::qWait(1000);
            QVERIFY(watcher.registered.isEmpty());  // a watcher without a host is not a tray yet

            // The flag is set before the signal goes out, so a client that reacts to the signal
            // reads true when it queries the property.
            watcher.hostRegistered = true;
            QVERIFY(connection.send(QDBusMessage::createSignal(QStringLiteral("/StatusNotifierWatcher"),
                                                               QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                               QStringLiteral("StatusNotifierHostRegistered"))));
            QVERIFY2(waitUntil([&] { return !watcher.registered.isEmpty(); }, 10s), app.output().constData());
            connection.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        }
        // Closes the named connection after the block has released the service and destroyed the
        // watcher.
        QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
    }

    // With only an XEmbed tray (a bus without a watcher, or no bus at all), the icon docks as soon as
    // the tray is there, long before the wait for a watcher would end.
    void xembedTrayOnly_theIconDocksOnceTheTrayIsThere_data()
    {
        QTest::addColumn<bool>("sessionBus");
        QTest::addColumn<bool>("trayFirst");
        // The two rows cover a bus with no watcher while the tray is already up, and no reachable
        // bus while the tray appears only later.
        QTest::newRow("bus without a watcher, tray up first") << true << true;
        QTest::newRow("no session bus, tray comes later") << false << false;
    }
    void xembedTrayOnly_theIconDocksOnceTheTrayIsThere()
    {
        QFETCH(bool, sessionBus);
        QFETCH(bool, trayFirst);
        std::unique_ptr<PrivateBus> bus;
        if (sessionBus) {
            bus = std::make_unique<PrivateBus>();
            if (!bus->isRunning())
                QSKIP("dbus-daemon is not available");
        }
        // The tray of an earlier case is gone before this one starts.
        QVERIFY(waitUntil([&] { return !TrayHost::selectionOwned(m_x->display()); }));
        std::unique_ptr<TrayHost> tray;
        if (trayFirst)
            tray = std::make_unique<TrayHost>(m_x->display());
        Home home;
        auto env = home.environment(m_x->display(), nullptr);
        // Without a bus, the address names a socket path under the test home that the shown code
        // never creates or serves.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   bus ? bus->address() : QStringLiteral("unix:path=%1").arg(home.path(QStringLiteral("no-bus"))));
        App app(env);
        QVERIFY2(waitUntil([&] { return !m_xdo->visibleWindows(app.pid()).isEmpty(); }, 20s), app.output().constData());
        // In the tray-later row, the tray appears only after the application already shows a
        // window.
        if (!tray)
            tray = std::make_unique<TrayHost>(m_x->display());
        QVERIFY(tray->isRunning());
        // Well inside the wait for a watcher (30 s), which is what it shows the icon does not sit out.
        QVERIFY2(waitUntil([&] { return tray->iconCount() == 1; }, 20s), app.output().constData());
    }

    // The XEmbed tray changes under a docked icon: the icon ends up in the tray that owns the selection
    // now, once. A tray that takes over says so like a new one, so the icon asks to dock again.
    void xembedTrayChanges_theIconDocksInTheCurrentTrayOnce_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("the tray announces itself again") << QStringLiteral("announce");
        QTest::newRow("the tray restarts") << QStringLiteral("restart");
        QTest::newRow("another tray takes over, the old one's window stays") << QStringLiteral("takeover");
    }
    void xembedTrayChanges_theIconDocksInTheCurrentTrayOnce()
    {
        QFETCH(QString, change);
        // Waits until no earlier tray still owns the selection.
        QVERIFY(waitUntil([&] { return !TrayHost::selectionOwned(m_x->display()); }));
        auto first = std::make_unique<TrayHost>(m_x->display());
        QVERIFY(first->isRunning());
        Home home;
        auto env = home.environment(m_x->display(), nullptr);
        // No reachable session bus, so only the XEmbed path can dock the icon.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=%1").arg(home.path(QStringLiteral("no-bus"))));
        App app(env);
        QVERIFY2(waitUntil([&] { return first->iconCount() == 1; }, 20s), app.output().constData());

        std::unique_ptr<TrayHost> second;
        TrayHost *current = first.get();
        // announce keeps the same tray. restart destroys it and waits until the selection is free
        // before a second tray starts. takeover starts the second tray while the first is still
        // alive.
        if (change == QLatin1String("announce")) {
            first->announce();
        } else {
            if (change == QLatin1String("restart")) {
                first.reset();
                QVERIFY(waitUntil([&] { return !TrayHost::selectionOwned(m_x->display()); }));
            }
            second = std::make_unique<TrayHost>(m_x->display());
            QVERIFY(second->isRunning());
            current = second.get();
        }
        // The icon has asked the current tray since the change.
        const int before = current == first.get() ? first->dockRequests() : 0;
        QVERIFY2(waitUntil([&] { return current->dockRequests() > before; }, 20s), app.output().constData());
        QVERIFY2(waitUntil([&] { return current->iconCount() == 1; }), app.output().constData());
        // After a takeover, the old tray is still alive and must hold no icon.
        if (first && current != first.get())
            QCOMPARE(first->iconCount(), 0);
        // The tray change did not end the application.
        QVERIFY(app.isRunning());
    }

    // The panel restarts: its new watcher hears from the icon again (the toolkit follows the watcher).
    void trayHostRestart_theIconRegistersAgain()
    {
        PrivateBus bus;
        if (!bus.isRunning())
            QSKIP("dbus-daemon is not available");
        // The panel registers its host before the application starts, so the icon can register at
        // once.
        auto panel = std::make_unique<Panel>(bus.address(), QStringLiteral("panel"));
        QVERIFY(panel->isUp());
        Home home;
        auto env = home.environment(m_x->display(), nullptr);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        App app(env);
        QVERIFY2(waitUntil([&] { return !panel->watcher.registered.isEmpty(); }, 20s), app.output().constData());

        // Destroying the panel releases the watcher name; the new panel connects under a different
        // connection name.
        panel.reset();
        Panel restarted(bus.address(), QStringLiteral("panel again"));
        QVERIFY(restarted.isUp());
        // Passes only if the icon registers again with the new watcher within 10 s.
        QVERIFY2(waitUntil([&] { return !restarted.watcher.registered.isEmpty(); }, 10s), app.output().constData());
    }

    // Torn down in reverse order of creation.
    void cleanupTestCase()
    {
        m_xdo.reset();
        m_x.reset();
    }
};

QTEST_GUILESS_MAIN(TestTray)
#include "tst_e2e_tray.moc"
