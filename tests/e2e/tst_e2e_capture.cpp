// A person's first run: sign in with the e-mailed code, press the capture hotkey anywhere, type a
// line, press Return, and the task is on the server.
#include "E2E.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace e2e;

namespace {

bool serverHasTask(DevServer &server, const QString &title)
{
    for (const auto &task : server.tasks())
        if (task.toObject().value(QStringLiteral("title")).toString() == title)
            return true;
    return false;
}

}  // namespace

class TestCapture final : public QObject {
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

    void signIn_thenHotkeyCapture_reachesTheServer()
    {
        Home home;
        App app(home.environment(m_x->display(), m_server.get()));
        QStringList windows;
        QVERIFY2(waitUntil([&] { return (windows = m_xdo->visibleWindows(app.pid())).size() == 1; }, 20s),
                 app.output().constData());
        const QString mainWindow = windows.first();
        QVERIFY(waitUntil([&] { return m_xdo->focusedWindow() == mainWindow; }));

        const QString signInProblem = signIn(app, *m_server, *m_xdo, QStringLiteral("ada@example.com"));
        QVERIFY2(signInProblem.isEmpty(),
                 qPrintable(signInProblem + QLatin1Char('\n') + QString::fromUtf8(app.output())));
        QVERIFY2(waitUntil([&] { return m_server->log().contains("identity: session"); }), m_server->log().constData());
        const QByteArray sessionLine = "identity: session ";
        const QByteArray session =
            m_server->log().mid(m_server->log().indexOf(sessionLine) + sessionLine.size()).split(' ').constFirst();

        // The hotkey, from wherever the user is.
        QVERIFY(m_xdo->pressAndRelease(QStringLiteral("ctrl+super+c")));
        QString panel;
        QVERIFY2(waitUntil([&] {
                     const QStringList now = m_xdo->visibleWindows(app.pid());
                     for (const QString &window : now)
                         if (window != mainWindow)
                             panel = window;
                     return !panel.isEmpty() && m_xdo->focusedWindow() == panel;
                 }),
                 app.output().constData());
        QCOMPARE(m_xdo->windowGeometry(panel).width(), 420);

        const QString title = QStringLiteral("Buy oat milk");
        QVERIFY(m_xdo->type(title));
        QVERIFY(m_xdo->key(QStringLiteral("Return")));
        QVERIFY2(waitUntil([&] { return serverHasTask(*m_server, title); }, 15s), m_server->log().constData());
        // Delivered with nothing left in the field: the panel goes away.
        QVERIFY(waitUntil([&] { return !m_xdo->visibleWindows(app.pid()).contains(panel); }));
        QVERIFY(app.isRunning());

        // "Quit" at the right end of the main window's footer ends the run cleanly. Without a secret
        // store (this home has no session bus) the sign-in could not be kept: it is ended at the service.
        const QRect geometry = m_xdo->windowGeometry(mainWindow);
        QVERIFY(m_xdo->click(mainWindow, geometry.width() - 33, geometry.height() - 20));
        QCOMPARE(app.waitForExit(), std::optional<int>(0));
        QVERIFY2(waitUntil([&] { return m_server->log().contains(sessionLine + session + " ended"); }),
                 m_server->log().constData());
    }

    // The session ends (logout, shutdown): SIGTERM ends the run as cleanly as "Quit".
    void sigterm_endsTheRunWithStatusZero()
    {
        Home home;
        App app(home.environment(m_x->display(), m_server.get()));
        QVERIFY2(waitUntil([&] { return m_xdo->visibleWindows(app.pid()).size() == 1; }, 20s),
                 app.output().constData());
        ::kill(pid_t(app.pid()), SIGTERM);
        QCOMPARE(app.waitForExit(), std::optional<int>(0));
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_xdo.reset();
        m_x.reset();
    }
};

QTEST_GUILESS_MAIN(TestCapture)
#include "tst_e2e_capture.moc"
