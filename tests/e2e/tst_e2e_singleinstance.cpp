/*
 * Checks that copies started from one home share a single running instance over a socket in that
 * home. A second copy exits with status 0 after bringing the first back to the front. Of two
 * copies started at once, only one keeps running. A copy whose data folder is unusable shows its
 * alert window and never creates the socket.
 */
#include "E2E.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <unistd.h>

using namespace e2e;

namespace {

const QString kBundleID = QStringLiteral(TESSALOOM_BUNDLE_ID);

QString socketPath(const Home &home)
{
    // Built from the bundle id and the user id, for example a uid of 1000 gives "runtime/<bundle
    // id>.1000.instance".
    return home.path(QStringLiteral("runtime/%1.%2.instance").arg(kBundleID).arg(::getuid()));
}

}  // namespace

class TestSingleInstance final : public QObject {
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

    void secondCopy_exitsAndBringsTheFirstToTheFront()
    {
        Home home;
        App first(home.environment(m_x->display(), nullptr));
        QVERIFY2(waitUntil([&] { return !m_xdo->visibleWindows(first.pid()).isEmpty(); }, 20s),
                 first.output().constData());
        // The second copy is started only after the socket exists, so it finds the first rather
        // than racing it.
        QVERIFY(waitUntil([&] { return QFileInfo::exists(socketPath(home)); }));
        const QStringList shown = m_xdo->visibleWindows(first.pid());
        QCOMPARE(shown.size(), 1);

        // The user closed the window; the application stays.
        QVERIFY(m_xdo->requestClose(shown.first()));
        // Closing hides the only window, yet the process goes on running.
        QVERIFY2(waitUntil([&] { return m_xdo->visibleWindows(first.pid()).isEmpty(); }), first.output().constData());
        QVERIFY(first.isRunning());

        App second(home.environment(m_x->display(), nullptr));
        QCOMPARE(second.waitForExit(), std::optional<int>(0));
        QVERIFY2(second.output().contains("another copy is running"), second.output().constData());

        // Closing dropped the window's X resources; it comes back as a new one, with the keyboard focus.
        QStringList back;
        QVERIFY(waitUntil([&] { return !(back = m_xdo->visibleWindows(first.pid())).isEmpty(); }));
        QCOMPARE(back.size(), 1);
        QVERIFY(waitUntil([&] { return m_xdo->focusedWindow() == back.first(); }));
        QVERIFY(first.isRunning());
    }

    void twoCopiesAtOnce_oneRuns()
    {
        Home home;
        const auto env = home.environment(m_x->display(), nullptr);
        App a(env);
        App b(env);
        // The two race for the instance; the test continues once either has ended.
        QVERIFY(waitUntil([&] { return !a.isRunning() || !b.isRunning(); }, 30s));
        // Whichever process has ended is treated as the copy that lost.
        App &loser = a.isRunning() ? b : a;
        App &winner = a.isRunning() ? a : b;
        QCOMPARE(loser.waitForExit(), std::optional<int>(0));
        QVERIFY2(loser.output().contains("bringing it to the front"), loser.output().constData());
        QVERIFY(waitUntil([&] { return !m_xdo->visibleWindows(winner.pid()).isEmpty(); }));
        // It serves the instance socket, so it finished starting and stays.
        QVERIFY(waitUntil([&] { return QFileInfo::exists(socketPath(home)); }));
        QVERIFY(winner.isRunning());
    }

    void unusableDataFolder_showsTheAlert_andEndsCleanly()
    {
        Home home;
        auto env = home.environment(m_x->display(), nullptr);
        // The data folder is a plain file.
        const QString blocked = home.path(QStringLiteral("blocked"));
        {
            QFile file(blocked);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        env.insert(QStringLiteral("XDG_DATA_HOME"), blocked);
        App app(env);
        QStringList windows;
        QVERIFY(waitUntil([&] { return !(windows = m_xdo->visibleWindows(app.pid())).isEmpty(); }, 20s));
        QCOMPARE(windows.size(), 1);
        QCOMPARE(m_xdo->windowName(windows.first()), QStringLiteral("Tessaloom"));
        // With a journal socket present the output goes to the journal, so stderr is checked only
        // when it is absent.
        const bool logsToStderr = !QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket"));
        if (logsToStderr) {
            QVERIFY(waitUntil([&] { return app.output().contains("could not start safely: "); }));
            QVERIFY2(app.output().contains("Not a directory"), app.output().constData());
        }
        QVERIFY(app.isRunning());  // the alert waits for the user
        // While the alert shows, the copy has not claimed the instance.
        QVERIFY(!QFileInfo::exists(socketPath(home)));

        QVERIFY(m_xdo->requestClose(windows.first()));
        QCOMPARE(app.waitForExit(), std::optional<int>(0));
        // Ending from the alert leaves no socket behind.
        QVERIFY(!QFileInfo::exists(socketPath(home)));
    }

    void cleanupTestCase()
    {
        m_xdo.reset();
        m_x.reset();
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_e2e_singleinstance.moc"
