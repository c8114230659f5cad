#include "platform/instance/RunningInstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace tessaloom::platform;

namespace {

// Child mode: the test binary plays the running copy, printing one line per activation.
int serve(const QString &serverName)
{
    InstanceServer server(serverName);
    QObject::connect(&server, &InstanceServer::activationRequested, [] {
        std::puts("activated");
        std::fflush(stdout);
    });
    if (!server.listen())
        return 1;
    std::puts("listening");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

bool waitForLine(QProcess &process, const QByteArray &line)
{
    QByteArray seen;
    for (int i = 0; i < 100; ++i) {
        if (process.canReadLine() || process.waitForReadyRead(100)) {
            seen += process.readAll();
            if (seen.split('\n').contains(line))
                return true;
        }
    }
    return false;
}

}  // namespace

class TestRunningInstance : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString socketPath(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

private Q_SLOTS:
    void serverName_isPerUserAndPerBundle()
    {
        const QString name = instanceServerName(QStringLiteral("app.tessaloom.Tessaloom"));
        QVERIFY(name.contains(QStringLiteral("app.tessaloom.Tessaloom")));
        QVERIFY(name.contains(QString::number(::getuid())));
        QVERIFY(QDir::isAbsolutePath(name));
        QVERIFY(name != instanceServerName(QStringLiteral("other.bundle")));
    }

    void nothingListening_findsNone_data()
    {
        QTest::addColumn<bool>("staleFile");
        QTest::newRow("no socket") << false;
        QTest::newRow("file left behind") << true;
    }
    void nothingListening_findsNone()
    {
        QFETCH(bool, staleFile);
        const QString path = socketPath(staleFile ? "stale" : "none");
        if (staleFile) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(!runningInstanceAt(path));
    }

    void anotherProcess_isFound_andActivated()
    {
        const QString path = socketPath("other");
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), path});
        QVERIFY(waitForLine(child, "listening"));

        const auto running = runningInstanceAt(path);
        QVERIFY(running.has_value());
        QCOMPARE(running->processId, child.processId());

        QCoro::waitFor(activate(*running));
        QVERIFY(waitForLine(child, "activated"));
        child.kill();
        child.waitForFinished();
    }

    void thisProcess_isNeverChosen_butStillActivates()
    {
        InstanceServer server(socketPath("self"));
        QVERIFY(server.listen());
        QVERIFY(!runningInstanceAt(server.serverName()));

        QSignalSpy spy(&server, &InstanceServer::activationRequested);
        QCoro::waitFor(activate(RunningApplication{::getpid(), server.serverName()}));
        QTRY_COMPARE(spy.count(), 1);
    }

    void listen_replacesAStaleSocket()
    {
        const QString path = socketPath("replaced");
        {
            QFile stale(path);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        InstanceServer server(path);
        QVERIFY(server.listen());
        QLocalSocket probe;
        probe.connectToServer(path);
        QVERIFY(probe.waitForConnected(1000));
    }

    void server_ignoresOtherRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("unknown") << QByteArray("quit\n");
        QTest::newRow("no line end") << QByteArray("activate");
        QTest::newRow("oversized") << QByteArray(4096, 'a');
    }
    void server_ignoresOtherRequests()
    {
        QFETCH(QByteArray, request);
        InstanceServer server(socketPath("junk"));
        QVERIFY(server.listen());
        QSignalSpy spy(&server, &InstanceServer::activationRequested);
        QLocalSocket client;
        client.connectToServer(server.serverName());
        QVERIFY(client.waitForConnected(1000));
        client.write(request);
        client.flush();
        QTest::qWait(100);
        QCOMPARE(spy.count(), 0);
        // The server still answers a proper request afterwards.
        QCoro::waitFor(activate(RunningApplication{1, server.serverName()}));
        QTRY_COMPARE(spy.count(), 1);
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--serve") == 0)
        return serve(QString::fromLocal8Bit(argv[2]));
    TestRunningInstance test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_runninginstance.moc"
