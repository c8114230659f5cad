/*
 * Helpers for end-to-end tests of the app on an X display. Xdo runs xdotool under a given DISPLAY
 * and uses direct XCB connections for the root window and for close requests. DevServer starts the
 * binary named in TESSALOOM_DEVSERVER on a free port and scrapes its merged output for the port,
 * the publishable key and one-time codes. Home builds a private directory tree and an environment
 * that points the app at it and at the server. App runs and stops the program, and signIn drives
 * the email and code form, waiting for each step in the server's log.
 */
#include "E2E.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>

namespace e2e {

// The condition is checked before the deadline, so one already true returns true even with a zero
// timeout; between checks, events are processed for up to 50 ms and the thread then sleeps 50 ms,
// letting signals such as readyRead run.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

// Returns nothing if xdotool takes longer than 15 seconds, crashes or exits non-zero; otherwise
// its trimmed standard output, so callers can tell failure apart from empty output.
std::optional<QString> Xdo::run(const QStringList &arguments) const
{
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(15000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool Xdo::key(const QString &combination) const
{
    return run({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), combination}).has_value();
}

bool Xdo::pressAndRelease(const QString &combination) const
{
    // keyup runs only if keydown succeeded.
    return run({QStringLiteral("keydown"), combination}) && run({QStringLiteral("keyup"), combination});
}

bool Xdo::type(const QString &text) const
{
    // A 20 ms delay between typed characters.
    return run({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text}).has_value();
}

QStringList Xdo::visibleWindows(qint64 pid) const
{
    // The empty pattern matches every window name, so the search is by process id alone.
    const auto out = run({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                          QString::number(pid), QStringLiteral("")});
    QStringList windows = out ? out->split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
    // This xdotool lists the root window among any process's windows.
    windows.removeAll(rootWindow());
    return windows;
}

QString Xdo::rootWindow() const
{
    // Opens its own XCB connection and reads the first screen's root id in decimal, the form in
    // which xdotool prints ids; the result is empty if the connection fails.
    const QByteArray display = m_display.toLatin1();
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    QString root;
    if (!xcb_connection_has_error(connection))
        root = QString::number(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root);
    // xcb_connect returns a connection object even on error, so it is disconnected in both cases.
    xcb_disconnect(connection);
    return root;
}

QString Xdo::windowName(const QString &window) const
{
    return run({QStringLiteral("getwindowname"), window}).value_or(QString());
}

// Reads KEY=value lines, for example "WIDTH=800" giving width 800; lines without exactly one '='
// are skipped, missing keys count as 0, and a failed run gives a null QRect.
QRect Xdo::windowGeometry(const QString &window) const
{
    const auto out = run({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    if (!out)
        return {};
    QHash<QString, int> values;
    for (const QString &line : out->split(QLatin1Char('\n'))) {
        const auto parts = line.split(QLatin1Char('='));
        if (parts.size() == 2)
            values.insert(parts[0], parts[1].toInt());
    }
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                 values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")));
}

QString Xdo::focusedWindow() const
{
    return run({QStringLiteral("getwindowfocus"), QStringLiteral("-f")}).value_or(QString());
}

bool Xdo::click(const QString &window, int x, int y) const
{
    // Moves the pointer relative to the window and clicks button 1 in one xdotool run.
    return run({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x), QString::number(y),
                QStringLiteral("click"), QStringLiteral("1")})
        .has_value();
}

bool Xdo::requestClose(const QString &window) const
{
    // What a window manager's close button does: a WM_DELETE_WINDOW message to the client.
    const QByteArray display = m_display.toLatin1();
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    // Interns an atom, creating it if absent, and frees the reply that XCB allocated; a failed
    // lookup gives XCB_ATOM_NONE.
    const auto atom = [connection](const char *name) {
        auto *reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, quint16(qstrlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 makes the receiver read data as 32-bit values.
    event.format = 32;
    // The decimal id from xdotool becomes the target window.
    event.window = xcb_window_t(window.toULong());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask, the X server delivers the event to the client that created the
    // window.
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    // A round trip, so that the server has handled the message before this connection goes.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    return true;
}

// Without TESSALOOM_DEVSERVER no process starts, and callers see no port or key.
DevServer::DevServer()
{
    const QString path = qEnvironmentVariable("TESSALOOM_DEVSERVER");
    if (path.isEmpty())
        return;
    // Merged channels let the listening line be found on either stream.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyRead, &m_process, [this] { readOutput(); });
    // Port 0 lets the server pick any free port; the real one is read back from its output.
    m_process.start(path, {QStringLiteral("--port"), QStringLiteral("0")});
    if (!m_process.waitForStarted(10000))
        return;
    // Waits until a port has been parsed or the server has exited, for up to 15 seconds; the
    // constructor returns either way.
    waitUntil([this] { return m_port > 0 || m_process.state() == QProcess::NotRunning; }, 15s);
}

DevServer::~DevServer()
{
    // Asks the process to terminate, kills it after 5 seconds if it is still running, then waits
    // again so that it has ended before the QProcess goes.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void DevServer::readOutput()
{
    m_log += m_process.readAll();
    static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)/"));
    static const QRegularExpression key(QStringLiteral("publishable key: (\\S+)"));
    const QString text = QString::fromUtf8(m_log);
    if (const auto match = listening.match(text); match.hasMatch())
        m_port = match.captured(1).toInt();
    if (const auto match = key.match(text); match.hasMatch())
        m_publishableKey = match.captured(1);
}

std::optional<QString> DevServer::waitForCode(const QString &email, std::chrono::milliseconds timeout)
{
    // The email is escaped so characters in it such as '.' and '+' match literally.
    const QRegularExpression code(
        QStringLiteral("one-time code for %1: (\\S+)").arg(QRegularExpression::escape(email)));
    std::optional<QString> found;
    waitUntil(
        [&] {
            // Reads explicitly as well, so new output is seen even if readyRead has not yet been
            // delivered.
            readOutput();
            QRegularExpressionMatchIterator it = code.globalMatch(QString::fromUtf8(m_log));
            // Walks every match, so the last code sent to this email wins when a code is sent more
            // than once.
            while (it.hasNext())
                found = it.next().captured(1);
            return found.has_value();
        },
        timeout);
    return found;
}

QJsonArray DevServer::tasks() const
{
    const QUrl base(baseUrl());
    // A blocking request with a 10-second read timeout.
    httplib::Client client(base.host().toStdString(), base.port());
    client.set_read_timeout(10);
    const httplib::Result result = client.Get("/_dev/tasks");
    // A failed request gives an empty body, an invalid document and so an empty array; a bare
    // array or an object holding "tasks" is accepted.
    const QJsonDocument document =
        QJsonDocument::fromJson(result ? QByteArray::fromStdString(result->body) : QByteArray());
    if (document.isArray())
        return document.array();
    return document.object().value(QStringLiteral("tasks")).toArray();
}

Home::Home()
{
    // Subfolders under the temporary directory m_dir, which the environment below points at.
    for (const char *folder : {"data", "config", "cache", "runtime"})
        QDir(m_dir.path()).mkpath(QString::fromLatin1(folder));
    // The XDG base directory rules require the runtime directory to be accessible only by its
    // owner.
    QFile::setPermissions(path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment Home::environment(const QString &display, const DevServer *server) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataFolder());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
    // No session bus: no tray host, no secret store; nothing reaches the desktop the tests run in.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + path(QStringLiteral("no-bus")));
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    // Debug output on for every category except Qt's own, so the app's debug messages reach its
    // merged output.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true;qt.*.debug=false"));
    // Keeps the app from using an update feed taken from the environment the tests run in.
    env.remove(QStringLiteral("TESSALOOM_UPDATE_FEED_URL"));
    // Without a server, the app gets no API or identity address; the URLs it does get end with
    // '/'.
    if (server) {
        env.insert(QStringLiteral("TESSALOOM_API_BASE_URL"), server->baseUrl() + QLatin1Char('/'));
        env.insert(QStringLiteral("IDENTITY_SERVICE_URL"), server->baseUrl() + QLatin1Char('/'));
        env.insert(QStringLiteral("IDENTITY_PUBLISHABLE_KEY"), server->publishableKey());
    }
    return env;
}

App::App(const QProcessEnvironment &environment, const QStringList &arguments, const QString &program)
{
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // An empty program means the app under test.
    m_process.start(program.isEmpty() ? applicationPath() : program, arguments);
    m_process.waitForStarted(10000);
}

App::~App()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// Returns nothing on timeout or abnormal exit; otherwise the exit code.
std::optional<int> App::waitForExit(std::chrono::milliseconds timeout)
{
    if (!waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, timeout))
        return std::nullopt;
    if (m_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_process.exitCode();
}

QByteArray App::output()
{
    // readAll drains the buffer, so output is kept here and every call returns all output seen so
    // far.
    m_output += m_process.readAll();
    return m_output;
}

QString applicationPath()
{
    // The path is fixed when the tests are built.
    return QStringLiteral(TESSALOOM_APP_PATH);
}

// Returns an empty string on success, otherwise a description of the step that failed.
QString signIn(App &app, DevServer &server, const Xdo &xdo, const QString &email)
{
    // The form takes keys once the identity client has loaded: it focuses the address field then.
    if (!waitUntil([&] { return app.output().contains(kIdentityLoaded); }, 20s))
        return QStringLiteral("the identity client never loaded");
    // Only /prepare successes after this count are new, so ones from earlier sign-ins in the same
    // log are ignored.
    const qsizetype prepared = server.log().count("/prepare 200");
    if (!xdo.type(email) || !xdo.key(QStringLiteral("Return")))
        return QStringLiteral("xdotool failed");
    const auto code = server.waitForCode(email);
    // The code field takes the focus as the answer to the code request arrives.
    if (!code || !waitUntil([&] { return server.log().count("/prepare 200") > prepared; }))
        return QStringLiteral("no code was sent");
    // Deck fetches are counted before the code is entered, so success requires a fetch made after
    // sign-in.
    const qsizetype decks = server.log().count("GET /api/deck 200");
    if (!xdo.type(*code) || !xdo.key(QStringLiteral("Return")))
        return QStringLiteral("xdotool failed");
    if (!waitUntil([&] { return server.log().count("GET /api/deck 200") > decks; }, 20s))
        return QStringLiteral("signed in, no deck fetched");
    return {};
}

}  // namespace e2e
