// The look at the display before Qt opens it: every platform Qt would try is asked, a display that
// answers is never turned down, and one that cannot be reached is named in one sentence.
#include "PrivateXServer.h"

#include "platform/gui/windowing/DisplayProbe.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <xcb/xcb.h>

#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using tessaloom::platform::DisplayProbe;
using tessaloom::platform::DisplaySettings;

namespace {

// A Wayland compositor as far as a connecting client can tell: a listening socket.
class ListeningSocket final {
public:
    // Binds a stream socket at path and listens on it. isListening() is true only when socket,
    // bind and listen all succeed. The zero-initialised address keeps a terminating byte after the
    // copied path.
    explicit ListeningSocket(const QString &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        // SOCK_CLOEXEC keeps the descriptor out of any process started by the test.
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_listening = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
                      && ::listen(m_fd, 8) == 0;
    }
    ~ListeningSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Q_DISABLE_COPY_MOVE(ListeningSocket)
    bool isListening() const { return m_listening; }

private:
    int m_fd = -1;
    bool m_listening = false;
};

// Every expected problem starts with this sentence opening, so each row spells out only the
// reason.
const QString kNeeds = QStringLiteral("Tessaloom needs a graphical session, but ");

}  // namespace

class TestDisplayProbe final : public QObject {
    Q_OBJECT

    std::unique_ptr<tessaloom::testing::PrivateXServer> m_x;
    // Given to the probe as runtimeFolder. The listening socket is created here, so a bare Wayland
    // display name such as wayland-test resolves to it.
    QTemporaryDir m_runtime;
    // Added to the plugin folders only for rows that want Qt's Wayland plugin present. It holds
    // just an empty file with that plugin's name.
    QTemporaryDir m_plugins;
    std::unique_ptr<ListeningSocket> m_compositor;

private Q_SLOTS:
    // Sets up, once for all tests, the private X server, the listening socket and the plugin file.
    // If a QVERIFY fails here, QtTest skips every test function.
    void initTestCase()
    {
        m_x = std::make_unique<tessaloom::testing::PrivateXServer>();
        QVERIFY(m_x->isRunning());
        QVERIFY(m_runtime.isValid() && m_plugins.isValid());
        m_compositor = std::make_unique<ListeningSocket>(m_runtime.filePath(QStringLiteral("wayland-test")));
        QVERIFY(m_compositor->isListening());
        QFile plugin(m_plugins.filePath(QStringLiteral("libqwayland-generic.so")));
        // Opening for writing creates the file, which is left empty.
        QVERIFY(plugin.open(QIODevice::WriteOnly));
    }

    void probe_asksWhatQtWouldTry_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("x11Display");  // "answers": the test's X server
        QTest::addColumn<QString>("waylandDisplay");
        QTest::addColumn<bool>("waylandSession");
        // True where a Wayland connection is handed over to the process rather than named by
        // WAYLAND_DISPLAY.
        QTest::addColumn<bool>("waylandSocket");
        QTest::addColumn<bool>("waylandPlugin");
        QTest::addColumn<QString>("problem");  // empty: the display can be reached

        // A display number that no server of these tests listens on, so opening it fails.
        const QString absent = QStringLiteral(":64999");
        const QString answers = QStringLiteral("answers");
        const QString compositor = QStringLiteral("wayland-test");
        const QString gone = QStringLiteral("wayland-gone");
        QTest::newRow("nothing set") << QString() << QString() << QString() << false << false << true
                                     << kNeeds + "neither DISPLAY nor WAYLAND_DISPLAY is set.";
        // A Wayland session type alone does not count. Without WAYLAND_DISPLAY the message is the
        // same as with nothing set.
        QTest::newRow("a Wayland session without WAYLAND_DISPLAY")
            << QString() << QString() << QString() << true << false << true
            << kNeeds + "neither DISPLAY nor WAYLAND_DISPLAY is set.";
        QTest::newRow("an X display that answers")
            << QString() << answers << QString() << false << false << false << QString();
        QTest::newRow("an X display that is not there") << QString() << absent << QString() << false << false << true
                                                        << kNeeds + "the X display \":64999\" could not be opened.";
        // offscreen and minimal need no display, with or without options after the colon. So no
        // problem is expected even with both variables empty.
        QTest::newRow("offscreen needs no display")
            << QStringLiteral("offscreen") << QString() << QString() << false << false << false << QString();
        QTest::newRow("a platform with options")
            << QStringLiteral("minimal:enable_fonts") << QString() << QString() << false << false << false << QString();
        // Naming xcb limits the probe to X, so a reachable compositor does not help and the
        // missing DISPLAY is the only reason given.
        QTest::newRow("xcb asked for without DISPLAY") << QStringLiteral("xcb") << QString() << compositor << false
                                                       << false << true << kNeeds + "DISPLAY is not set.";
        QTest::newRow("xcb with options")
            << QStringLiteral("xcb:nograb") << answers << QString() << false << false << false << QString();
        QTest::newRow("a Wayland compositor")
            << QString() << QString() << compositor << false << false << true << QString();
        QTest::newRow("a Wayland compositor by its path")
            << QString() << QString() << m_runtime.filePath(compositor) << false << false << true << QString();
        QTest::newRow("a Wayland connection handed over")
            << QStringLiteral("wayland") << QString() << QString() << false << true << true << QString();
        // Without the plugin in any plugin folder the compositor is not used. With no DISPLAY
        // either, both reasons go into one sentence.
        QTest::newRow("a Wayland compositor without Qt's plugin")
            << QString() << QString() << compositor << false << false << false
            << kNeeds + "Qt's Wayland platform plugin is not installed and DISPLAY is not set.";
        // An unreachable Wayland display is not reported when X answers.
        QTest::newRow("a Wayland display that is not there, X answers")
            << QString() << answers << gone << false << false << true << QString();
        // When every platform fails, each reason is named in one sentence, Wayland first.
        QTest::newRow("a Wayland display that is not there, nor X")
            << QString() << absent << gone << false << false << true
            << kNeeds
                   + "the Wayland display \"wayland-gone\" could not be reached and the X display \":64999\" could "
                     "not be opened.";
        // A semicolon-separated platform list is tried in order, so xcb after an unreachable
        // wayland still gives a usable display.
        QTest::newRow("Wayland asked for, X as the fallback")
            << QStringLiteral("wayland;xcb") << answers << gone << false << false << true << QString();
        // With wayland named alone, X is not tried even though it answers.
        QTest::newRow("Wayland asked for without WAYLAND_DISPLAY")
            << QStringLiteral("wayland") << answers << QString() << false << false << true
            << kNeeds + "WAYLAND_DISPLAY is not set.";
    }
    void probe_asksWhatQtWouldTry()
    {
        QFETCH(QString, platform);
        QFETCH(QString, x11Display);
        QFETCH(QString, waylandDisplay);
        QFETCH(bool, waylandSession);
        QFETCH(bool, waylandSocket);
        QFETCH(bool, waylandPlugin);
        QFETCH(QString, problem);

        DisplaySettings settings;
        settings.platform = platform;
        // The word "answers" is replaced by the private server's display name, which is only known
        // once initTestCase has started it.
        settings.x11Display = x11Display == QLatin1String("answers") ? m_x->display() : x11Display;
        settings.waylandDisplay = waylandDisplay;
        settings.waylandSession = waylandSession;
        settings.waylandSocket = waylandSocket;
        settings.runtimeFolder = m_runtime.path();
        // The first plugin folder never exists. The folder holding the plugin file is appended
        // only when the row asks for it.
        settings.pluginFolders = {m_runtime.filePath(QStringLiteral("no-plugins"))};
        if (waylandPlugin)
            settings.pluginFolders << m_plugins.path();
        // An empty optional means the display can be reached, so it is compared as an empty
        // QString, matching the rows that expect no problem.
        QCOMPARE(DisplayProbe(settings).problem().value_or(QString()), problem);
    }

    // An X server with no other client resets when its last client leaves and turns the next one
    // away meanwhile: the probe keeps its connection until Qt has its own.
    void probe_keepsTheXServerUpUntilReleased()
    {
        using tessaloom::testing::PrivateXServer;
        // A separate server that resets once its last client disconnects, the case the probe has
        // to cover.
        const PrivateXServer x(QStringLiteral("640x480x24"), PrivateXServer::Reset::WhenLastClientLeaves);
        QVERIFY(x.isRunning());
        DisplaySettings settings;
        settings.x11Display = x.display();
        // Starting it took clients too: the server may be resetting still.
        auto probe = std::make_unique<DisplayProbe>(settings);
        // Builds a fresh probe every 20 ms, replacing the previous one, until a probe reports no
        // problem or 10 seconds pass.
        for (QDeadlineTimer deadline(10000); probe->problem() && !deadline.hasExpired();) {
            QThread::msleep(20);
            probe = std::make_unique<DisplayProbe>(settings);
        }
        QVERIFY2(!probe->problem(), qPrintable(probe->problem().value_or(QString())));

        // Qt connects next, with nobody else on that server; while the probe holds on, clients that
        // come and go never make it reset.
        for (int client = 0; client < 10; ++client) {
            // Each round connects and disconnects like a short-lived client. Every connect must
            // succeed while the probe holds its connection.
            xcb_connection_t *qt = xcb_connect(x.display().toLatin1().constData(), nullptr);
            const int error = xcb_connection_has_error(qt);
            xcb_disconnect(qt);
            QCOMPARE(error, 0);
        }
        // release() lets go of the probe's connection, as a caller does once Qt is connected.
        probe->release();
    }

    // As this process's environment gives them; Qt's options come first.
    void current_readsTheEnvironmentAndQtsOptions()
    {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", ":7");
        qputenv("WAYLAND_DISPLAY", "wayland-3");
        qputenv("XDG_SESSION_TYPE", "wayland");
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        qputenv("QT_PLUGIN_PATH", m_plugins.path().toLocal8Bit());
        // Empty arguments leave every value to the environment variables set just above.
        const DisplaySettings fromEnvironment = DisplaySettings::current({}, {}, {});
        QCOMPARE(fromEnvironment.platform, QStringLiteral("xcb"));
        QCOMPARE(fromEnvironment.x11Display, QStringLiteral(":7"));
        QCOMPARE(fromEnvironment.waylandDisplay, QStringLiteral("wayland-3"));
        QVERIFY(fromEnvironment.waylandSession);
        QCOMPARE(fromEnvironment.runtimeFolder, m_runtime.path());
        // The folder from QT_PLUGIN_PATH is listed with its platforms subfolder, where Qt looks
        // for platform plugins.
        QVERIFY(fromEnvironment.pluginFolders.contains(QDir(m_plugins.path()).filePath(QStringLiteral("platforms"))));

        // Non-empty arguments take precedence over QT_QPA_PLATFORM, DISPLAY and QT_PLUGIN_PATH.
        // The given plugin folder comes first in the list.
        const DisplaySettings fromOptions =
            DisplaySettings::current(QStringLiteral("offscreen"), QStringLiteral(":8"), QStringLiteral("/opt/qpa"));
        QCOMPARE(fromOptions.platform, QStringLiteral("offscreen"));
        QCOMPARE(fromOptions.x11Display, QStringLiteral(":8"));
        QCOMPARE(fromOptions.pluginFolders.value(0), QStringLiteral("/opt/qpa"));
    }
};

QTEST_GUILESS_MAIN(TestDisplayProbe)
#include "tst_displayprobe_x11.moc"
