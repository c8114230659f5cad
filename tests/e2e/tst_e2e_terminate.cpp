// The session ends (logout, shutdown): SIGTERM ends the application as cleanly as its Quit button.
#include "E2E.h"

#include <QTest>

#include <csignal>

using namespace e2e;

// Each test case shares this one X server, its Xdo helper and the DevServer; an application is
// started per test function.
class TestTerminate final : public QObject {
    Q_OBJECT

    std::unique_ptr<XServer> m_x;
    std::unique_ptr<Xdo> m_xdo;
    std::unique_ptr<DevServer> m_server;

private Q_SLOTS:
    void initTestCase()
    {
        m_x = std::make_unique<XServer>();
        QVERIFY(m_x->isRunning());
        m_xdo = std::make_unique<Xdo>(m_x->display());
        m_server = std::make_unique<DevServer>();
        QVERIFY2(m_server->isRunning(), "TESSALOOM_DEVSERVER must name the stand-in server");
    }

    void sigterm_exitsWithStatusZero()
    {
        Home home;
        App app(home.environment(m_x->display(), m_server.get()));
        // SIGTERM is sent only once the application shows exactly one window, so the signal
        // arrives after startup and not while it is still coming up.
        QVERIFY2(waitUntil([&] { return m_xdo->visibleWindows(app.pid()).size() == 1; }, 20s), app.output().constData());
        ::kill(pid_t(app.pid()), SIGTERM);
        // The expected value is an engaged optional holding 0, so a process that reports any other
        // exit status fails the comparison.
        QCOMPARE(app.waitForExit(), std::optional<int>(0));
    }

    // Torn down in reverse order of creation; the Xdo was built from this X server's display.
    void cleanupTestCase()
    {
        m_server.reset();
        m_xdo.reset();
        m_x.reset();
    }
};

QTEST_GUILESS_MAIN(TestTerminate)
#include "tst_e2e_terminate.moc"
