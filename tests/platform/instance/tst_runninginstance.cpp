#include "platform/instance/RunningInstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <sys/stat.h>
#include <sys/un.h>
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

// A listening server, the activations it reports, and a raw client of the protocol.
struct ServerWithClient {
    explicit ServerWithClient(const QString &path)
        : server(path)
        , activations(&server, &InstanceServer::activationRequested)
    {}
    // Listens and connects the client.
    bool connect()
    {
        if (!server.listen())
            return false;
        client.connectToServer(server.serverName());
        return client.waitForConnected(1000);
    }

    InstanceServer server;
    QSignalSpy activations;
    QLocalSocket client;
};

}  // namespace

class TestRunningInstance : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString socketPath(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    // A path in the test's folder exactly `length` bytes long.
    QString socketPathOfLength(qsizetype length) const
    {
        const QString folder = m_dir.path() + QLatin1Char('/');
        return folder + QString(length - folder.size(), QLatin1Char('s'));
    }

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

    void socketPath_mustFitTheAddress_data()
    {
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<bool>("fits");
        constexpr auto longest = qsizetype(sizeof(sockaddr_un::sun_path)) - 1;  // room for the ending NUL
        QTest::newRow("longest that fits") << longest << true;
        QTest::newRow("one byte too long") << longest + 1 << false;
        QTest::newRow("far too long") << qsizetype(4096) << false;
    }
    void socketPath_mustFitTheAddress()
    {
        QFETCH(qsizetype, length);
        QFETCH(bool, fits);
        QVERIFY2(m_dir.path().size() + 2 <= length, "the temporary folder's path is too long for this test");
        const QString path = socketPathOfLength(length);
        QCOMPARE(QFile::encodeName(path).size(), length);

        InstanceServer server(path);
        QCOMPARE(server.listen(), fits);
        QCOMPARE(QFileInfo::exists(path), fits);
        QVERIFY(!runningInstanceAt(path));  // this process's own, or none at all
        QSignalSpy spy(&server, &InstanceServer::activationRequested);
        QCoro::waitFor(activate(RunningApplication{1, path}));
        if (fits)
            QTRY_COMPARE(spy.count(), 1);
        else
            QCOMPARE(spy.count(), 0);
    }

    void socketFile_isOwnerOnly_andRemovedWithTheServer()
    {
        const QString path = socketPath("private");
        const mode_t previous = ::umask(0);  // nothing taken away by the process's mask
        auto server = std::make_unique<InstanceServer>(path);
        const bool listening = server->listen();
        ::umask(previous);
        QVERIFY(listening);
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
        QVERIFY(S_ISSOCK(status.st_mode));
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
        server.reset();
        QVERIFY(!QFileInfo::exists(path));
    }

    void server_answersTheRequestOnTheWire_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("exact") << QByteArray("activate\n");
        QTest::newRow("in two writes") << QByteArray("activ|ate\n");
        QTest::newRow("more after the line") << QByteArray("activate\nmore");
    }
    void server_answersTheRequestOnTheWire()
    {
        QFETCH(QByteArray, request);
        ServerWithClient wire(socketPath("wire"));
        QVERIFY(wire.connect());
        for (const QByteArray &part : request.split('|')) {
            wire.client.write(part);
            QVERIFY(wire.client.waitForBytesWritten(1000));
        }
        QTRY_VERIFY(wire.client.canReadLine());
        QCOMPARE(wire.client.readLine(), QByteArray("ok\n"));
        QTRY_COMPARE(wire.client.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(wire.activations.count(), 1);
    }

    void server_dropsAConnection_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("unknown line") << QByteArray("quit\n");
        QTest::newRow("65 bytes, no line end") << QByteArray(65, 'a');
        QTest::newRow("line end past 64 bytes") << QByteArray(70, 'a') + '\n';
        QTest::newRow("says nothing") << QByteArray();
    }
    void server_dropsAConnection()
    {
        QFETCH(QByteArray, request);
        ServerWithClient drop(socketPath("drop"));
        QVERIFY(drop.connect());
        drop.client.write(request);
        drop.client.flush();
        // A bad request goes at once; a silent peer after the idle timeout of a few seconds.
        const int timeout = request.isEmpty() ? 20000 : 4000;
        QTRY_COMPARE_WITH_TIMEOUT(drop.client.state(), QLocalSocket::UnconnectedState, timeout);
        QCOMPARE(drop.client.bytesAvailable(), 0);
        QCOMPARE(drop.activations.count(), 0);
    }

    void silentRunningCopy_activateGivesUp_withoutBlocking()
    {
        // Accepts connections into its backlog, never reads nor answers.
        QLocalServer silent;
        QVERIFY(silent.listen(socketPath("silent")));
        bool done = false;
        int turns = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(50);
        auto task = activate(RunningApplication{1, silent.fullServerName()}).then([&] { done = true; });
        QVERIFY(!done);
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QVERIFY(turns > 0);  // the event loop ran while it waited for the answer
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
        ServerWithClient junk(socketPath("junk"));
        QVERIFY(junk.connect());
        junk.client.write(request);
        junk.client.flush();
        QTest::qWait(100);
        QCOMPARE(junk.activations.count(), 0);
        // The server still answers a proper request afterwards.
        QCoro::waitFor(activate(RunningApplication{1, junk.server.serverName()}));
        QTRY_COMPARE(junk.activations.count(), 1);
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
