/*
 * Tests the single-instance mechanism: InstanceServer listens on a local socket, runningInstanceAt
 * looks for another process's server at a path, and activate sends that server a request line. The
 * binary doubles as the other running copy when started with --serve, printing "listening" and
 * "activated" lines that the parent waits for through waitForLine. Wire tests use ServerWithClient
 * to write raw bytes and check the "ok" answer, dropped connections and the activation count. When
 * run as root, ChildOfAnotherUser forks a process running as nobody to show that both the server
 * and the lookup ignore peers of another user.
 */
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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using namespace tessaloom::platform;

namespace {

// Child mode: the test binary plays the running copy, printing one line per activation.
int serve(const QString &serverName)
{
    InstanceServer server(serverName);
    // Each line is flushed at once, because the parent reads stdout through a pipe and would
    // otherwise see nothing until stdio's buffer filled.
    QObject::connect(&server, &InstanceServer::activationRequested, [] {
        std::puts("activated");
        std::fflush(stdout);
    });
    if (!server.listen())
        return 1;
    // Printed only after listen succeeded, so a parent that has seen it can connect right away.
    std::puts("listening");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// Tries up to 100 times with 100 ms waits, about ten seconds in all, adding everything read to one
// buffer so a line split across reads still matches; comparing whole split lines means "listening"
// does not match a longer line that merely contains it.
bool waitForLine(QProcess &process, const QByteArray &line)
{
    QByteArray seen;
    for (int i = 0; i < 100; ++i) {
        // canReadLine covers data already buffered, which waitForReadyRead would not report again.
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
    // The spy is built on server in the initializer list; this works because server is declared
    // before activations, and members are constructed in declaration order.
    explicit ServerWithClient(const QString &path)
        : server(path)
        , activations(&server, &InstanceServer::activationRequested)
    {}
    // Listens and connects the client.
    bool connect()
    {
        // False when listening fails or the client is not connected within one second; the client
        // dials the server's resolved name rather than the path given.
        if (!server.listen())
            return false;
        client.connectToServer(server.serverName());
        return client.waitForConnected(1000);
    }

    InstanceServer server;
    QSignalSpy activations;
    QLocalSocket client;
};

// A forked child that runs as the user `nobody` and writes a report of what it saw to a pipe.
// The parent keeps running its event loop meanwhile, so a server of the parent can answer it.
class ChildOfAnotherUser final {
public:
    ChildOfAnotherUser() = default;
    ChildOfAnotherUser(const ChildOfAnotherUser &) = delete;
    ChildOfAnotherUser &operator=(const ChildOfAnotherUser &) = delete;
    // Kills the child outright and reaps it so no zombie is left, then closes the parent's read
    // end of the pipe.
    ~ChildOfAnotherUser()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_report >= 0)
            ::close(m_report);
    }

    // Runs `work(report descriptor)` in the child; false when there is no child.
    template <typename Work>
    bool start(const passwd &user, Work work)
    {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of any program exec'd later.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            // Qt messages in the child are discarded, so nothing it logs mixes with the parent's
            // test output.
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
            // Supplementary groups are dropped and the group set before the user, since after
            // setuid the process no longer has the right to change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) {
                report(fds[1], "cannot become nobody\n");
                ::_exit(1);
            }
            // _exit ends the child without running atexit handlers or static destructors for its
            // copy of the parent's state, such as the Qt application.
            work(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        m_report = fds[0];
        ::fcntl(m_report, F_SETFL, O_NONBLOCK);
        // When fork fails, m_pid is -1, start answers false, and the destructor still closes the
        // read end.
        return m_pid > 0;
    }

    // Takes in what the child has written so far; true once it has closed its end (exited).
    bool readReport()
    {
        // Drains everything available; read answers 0 only once every write end is closed, i.e.
        // the child has exited, while a live but silent child gives -1 with EAGAIN, which answers
        // false.
        char chunk[512];
        for (;;) {
            const ssize_t n = ::read(m_report, chunk, sizeof chunk);
            if (n > 0)
                m_received.append(chunk, n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return n == 0;
        }
    }
    QByteArray received() const { return m_received; }
    pid_t pid() const { return m_pid; }

    // The result of write is discarded, so a failed report line simply goes missing from
    // received().
    static void report(int fd, const QByteArray &line) { (void)::write(fd, line.constData(), size_t(line.size())); }

private:
    pid_t m_pid = -1;
    int m_report = -1;
    QByteArray m_received;
};

// Reads from `fd` until the peer closes or drops the connection, or `timeoutMs` passes.
// Answers what came, and whether the connection ended.
std::pair<QByteArray, bool> readUntilClosed(int fd, int timeoutMs)
{
    // Each poll waits timeoutMs afresh, so a peer that keeps sending can stretch the total; a poll
    // timeout or error ends with false, meaning the connection was still open.
    QByteArray received;
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, timeoutMs) > 0) {
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            received.append(chunk, n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            return {received, true};  // an end, or a reset: the other side dropped it either way
    }
    return {received, false};
}

// Percent-encodes everything outside the unreserved characters but leaves spaces as they are, so
// newlines or binary bytes in an answer stay on one report line; an empty answer becomes a pair of
// quote marks.
QByteArray quoted(const QByteArray &bytes)
{
    return '"' + bytes.toPercentEncoding(" ") + '"';
}

int unixStreamSocket()
{
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_un unixAddress(const QString &path)
{
    // The address is zero-initialised and at most sun_path minus one bytes are copied, so it
    // always ends in a NUL; a longer path is cut to fit.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), std::min(size_t(encoded.size()), sizeof address.sun_path - 1));
    return address;
}

// The user the tests run others as; none (with the reason) when they cannot.
std::optional<passwd> otherUser(QString *why)
{
    // Only root may switch to another user in ChildOfAnotherUser; a nobody with uid 0 is refused,
    // since the child would then still be root.
    if (::getuid() != 0) {
        *why = QStringLiteral("running a process of another user needs root");
        return std::nullopt;
    }
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody || nobody->pw_uid == 0) {
        *why = QStringLiteral("no user nobody");
        return std::nullopt;
    }
    return *nobody;
}

}  // namespace

class TestRunningInstance : public QObject {
    Q_OBJECT

private:
    // One temporary folder per test object, so every socket path starts fresh and is removed with
    // the object.
    QTemporaryDir m_dir;
    QString socketPath(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    // A path in the test's folder exactly `length` bytes long.
    QString socketPathOfLength(qsizetype length) const
    {
        // Pads the folder path with 's' characters: for a folder "/tmp/x", 7 bytes with the slash,
        // and length 107, 100 of them follow. Expects length to exceed the folder's size, which
        // socketPath_mustFitTheAddress checks first.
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
        // The stale row leaves a plain file where the socket would be; either way the lookup must
        // answer none.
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
        // The child is this same binary in serve mode, so it runs as the same user with another
        // process id.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), path});
        QVERIFY(waitForLine(child, "listening"));

        const auto running = runningInstanceAt(path);
        QVERIFY(running.has_value());
        // The found process id must be the child's, showing the lookup reports the peer process
        // rather than this one.
        QCOMPARE(running->processId, child.processId());

        // QCoro::waitFor spins an event loop until the activate task finishes.
        QCoro::waitFor(activate(*running));
        QVERIFY(waitForLine(child, "activated"));
        child.kill();
        child.waitForFinished();
    }

    void thisProcess_isNeverChosen_butStillActivates()
    {
        InstanceServer server(socketPath("self"));
        QVERIFY(server.listen());
        // The lookup skips a server owned by this very process, yet activate given its address
        // still triggers the signal.
        QVERIFY(!runningInstanceAt(server.serverName()));

        QSignalSpy spy(&server, &InstanceServer::activationRequested);
        QCoro::waitFor(activate(RunningApplication{::getpid(), server.serverName()}));
        QTRY_COMPARE(spy.count(), 1);
    }

    void listen_replacesAStaleSocket()
    {
        // Leaves a plain file at the path, which a bind would otherwise meet as an address in use;
        // listen must replace it.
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
        // Needs room for the folder, its slash and at least one name byte; in a folder nested too
        // deep the row fails here instead of building a wrong path.
        QVERIFY2(m_dir.path().size() + 2 <= length, "the temporary folder's path is too long for this test");
        const QString path = socketPathOfLength(length);
        QCOMPARE(QFile::encodeName(path).size(), length);

        InstanceServer server(path);
        QCOMPARE(server.listen(), fits);
        QCOMPARE(QFileInfo::exists(path), fits);
        QVERIFY(!runningInstanceAt(path));  // this process's own, or none at all
        QSignalSpy spy(&server, &InstanceServer::activationRequested);
        // Process id 1 stands for a process other than this one; the spy sees an activation only
        // in the row where the path fit and listen succeeded.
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
        // Masking with 07777 compares only permission bits, and with the mask cleared above, the
        // 0600 can only come from the server itself.
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
        // Resetting the unique_ptr destroys the server here, while the test can still check that
        // the file went with it.
        server.reset();
        QVERIFY(!QFileInfo::exists(path));
    }

    void server_answersTheRequestOnTheWire_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("exact") << QByteArray("activate\n");
        // The '|' marks where the request is split; each part waits in waitForBytesWritten before
        // the next is written.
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
        // After answering, the server closes the connection, so the client ends up unconnected.
        QTRY_COMPARE(wire.client.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(wire.activations.count(), 1);
    }

    void server_dropsAConnection_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("unknown line") << QByteArray("quit\n");
        // The limit tested is 64 bytes: 65 bytes with no newline and a newline past 64 both end in
        // a drop.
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
        // Nothing may be waiting to be read: a dropped request gets no answer at all, not an error
        // line.
        QCOMPARE(drop.client.bytesAvailable(), 0);
        QCOMPARE(drop.activations.count(), 0);
    }

    void silentRunningCopy_activateGivesUp_withoutBlocking()
    {
        // Accepts connections into its backlog, never reads nor answers.
        QLocalServer silent;
        QVERIFY(silent.listen(socketPath("silent")));
        // The ticker counts event-loop turns while activate, a coroutine, waits on a peer that
        // never answers; done turns true only once it gives up.
        bool done = false;
        int turns = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(50);
        auto task = activate(RunningApplication{1, silent.fullServerName()}).then([&] { done = true; });
        // Still false right after the call, so activate returned before finishing rather than
        // blocking inside it.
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
    // Unlike the drop test, this checks only that junk activates nothing and that a later,
    // separate connection still activates.
    void server_ignoresOtherRequests()
    {
        QFETCH(QByteArray, request);
        ServerWithClient junk(socketPath("junk"));
        QVERIFY(junk.connect());
        junk.client.write(request);
        junk.client.flush();
        // Gives the server 100 ms to act on the junk before the count is checked.
        QTest::qWait(100);
        QCOMPARE(junk.activations.count(), 0);
        // The server still answers a proper request afterwards.
        QCoro::waitFor(activate(RunningApplication{1, junk.server.serverName()}));
        QTRY_COMPARE(junk.activations.count(), 1);
    }

    // The server answers only its own user: a process of another user that connects and asks is
    // dropped unanswered, and it never takes the server for its own running copy. The socket is
    // opened to everyone here, so that the peer check, not the file's mode, is what turns it away.
    void clientOfAnotherUser_isDroppedUnanswered_andFindsNoRunningCopy()
    {
        QString why;
        const auto nobody = otherUser(&why);
        if (!nobody)
            QSKIP(qPrintable(why));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // 0711 lets nobody pass through this user's folder to the socket without being able to
        // list it.
        QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 0711), 0);
        const QString path = folder.filePath(QStringLiteral("shared"));
        ServerWithClient server(path);
        QVERIFY(server.server.listen());
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);

        ChildOfAnotherUser child;
        // Everything in this lambda runs in the forked child after it became nobody, and reports
        // each step as one line so the parent can compare the whole transcript.
        QVERIFY(child.start(*nobody, [&path](int report) {
            // The lookup also runs as nobody, against this user's server, and must find nothing.
            const auto running = runningInstanceAt(path);
            ChildOfAnotherUser::report(report, running
                                                   ? "running copy: " + QByteArray::number(running->processId) + '\n'
                                                   : QByteArray("running copy: none\n"));
            const int fd = unixStreamSocket();
            const sockaddr_un address = unixAddress(path);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                ChildOfAnotherUser::report(report, "connect: " + QByteArray(std::strerror(errno)) + '\n');
                return;
            }
            ChildOfAnotherUser::report(report, "connect: ok\n");
            (void)::send(fd, "activate\n", 9, MSG_NOSIGNAL);  // may fail: the server can have dropped it already
            // Allows ten seconds for the server to hang up; closed false would mean the connection
            // was held open.
            const auto [answer, closed] = readUntilClosed(fd, 10000);
            ChildOfAnotherUser::report(report,
                                       "answer: " + quoted(answer) + (closed ? "\nclosed\n" : "\nstill open\n"));
        }));
        // QTRY keeps the parent's event loop turning, so its server can accept and drop the child,
        // until the child exits and its pipe end closes.
        QTRY_VERIFY_WITH_TIMEOUT(child.readReport(), 30000);
        // Expected transcript: no running copy found, connect succeeded, no answer bytes came, and
        // the server closed the connection.
        QCOMPARE(child.received(), QByteArray("running copy: none\nconnect: ok\nanswer: \"\"\nclosed\n"));
        QCOMPARE(server.activations.count(), 0);

        // The server is still there for its own user.
        QCoro::waitFor(activate(RunningApplication{1, path}));
        QTRY_COMPARE(server.activations.count(), 1);
    }

    // The other way round: a socket at the path that a process of another user listens on is not
    // taken for the running copy, and is sent nothing.
    void serverOfAnotherUser_isNeitherFoundNorAsked()
    {
        QString why;
        const auto nobody = otherUser(&why);
        if (!nobody)
            QSKIP(qPrintable(why));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // 0777 lets nobody create its socket inside this user's temporary folder.
        QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 0777), 0);
        const QString path = folder.filePath(QStringLiteral("foreign"));

        ChildOfAnotherUser child;
        QVERIFY(child.start(*nobody, [&path](int report) {
            const int listener = unixStreamSocket();
            const sockaddr_un address = unixAddress(path);
            // The child opens its socket to everyone, so this user's client can connect and only
            // the peer checks in the lookup and in activate can refuse it.
            if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
                || ::chmod(address.sun_path, 0666) != 0 || ::listen(listener, 4) != 0) {
                ChildOfAnotherUser::report(report, "cannot listen: " + QByteArray(std::strerror(errno)) + '\n');
                return;
            }
            ChildOfAnotherUser::report(report, "listening\n");
            // The lookup's connection, then activation's.
            for (int connection = 1; connection <= 2; ++connection) {
                pollfd pending{listener, POLLIN, 0};
                // If a connection does not arrive within 20 s the child returns and exits, so the
                // parent's report ends early and the final comparison fails.
                if (::poll(&pending, 1, 20000) != 1)
                    return;
                const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                // An empty request with the connection ended means the peer left without writing
                // anything.
                const auto [request, closed] = readUntilClosed(peer, 10000);
                ChildOfAnotherUser::report(report, "connection " + QByteArray::number(connection) + ": "
                                                       + quoted(request) + (closed ? "\n" : ", still open\n"));
                ::close(peer);
            }
        }));
        // Reads what has come so far without waiting for the child to exit, since the child keeps
        // running until it has handled both connections.
        const auto firstLine = [&child] {
            child.readReport();
            return child.received().contains('\n');
        };
        QTRY_VERIFY_WITH_TIMEOUT(firstLine(), 20000);
        // Until "listening" arrives, the socket may not exist yet and the lookup below would find
        // nothing for the wrong reason.
        QCOMPARE(child.received(), QByteArray("listening\n"));

        QVERIFY(!runningInstanceAt(path));
        // The child's pid and path are passed straight to activate, bypassing the lookup, to show
        // activate alone also sends nothing to another user's server.
        QCoro::waitFor(activate(RunningApplication{child.pid(), path}));
        QTRY_VERIFY_WITH_TIMEOUT(child.readReport(), 30000);
        // Two connections came, one from the lookup and one from activate, and both left without
        // sending a single byte.
        QCOMPARE(child.received(), QByteArray("listening\nconnection 1: \"\"\nconnection 2: \"\"\n"));
    }
};

int main(int argc, char *argv[])
{
    // The application object exists in both modes; "--serve" plus a path makes the binary the
    // other running copy, anything else runs the tests.
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--serve") == 0)
        return serve(QString::fromLocal8Bit(argv[2]));
    TestRunningInstance test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_runninginstance.moc"
