#pragma once

// Drives the real application under an X server of the test's own, against the stand-in server.
#include "PrivateXServer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>

namespace e2e {

using namespace std::chrono_literals;

// Polls `condition` while the event loop runs, up to `timeout`.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 10s);

// An X server of the test's own.
using XServer = tessaloom::testing::PrivateXServer;

// xdotool on one display.
class Xdo final {
public:
    explicit Xdo(QString display)
        : m_display(std::move(display))
    {}

    std::optional<QString> run(const QStringList &arguments) const;
    bool key(const QString &combination) const;              // press and release
    bool pressAndRelease(const QString &combination) const;  // keydown, then keyup (as a person does)
    bool type(const QString &text) const;
    QStringList visibleWindows(qint64 pid) const;  // mapped windows of that process
    QString windowName(const QString &window) const;
    QRect windowGeometry(const QString &window) const;
    QString focusedWindow() const;
    QString rootWindow() const;
    bool click(const QString &window, int x, int y) const;
    // Asks the window to close, as a window manager's close button does.
    bool requestClose(const QString &window) const;

private:
    QString m_display;
};

// The stand-in server, on a free port of 127.0.0.1.
class DevServer final {
public:
    DevServer();
    ~DevServer();
    Q_DISABLE_COPY_MOVE(DevServer)

    bool isRunning() const { return m_port > 0; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString publishableKey() const { return m_publishableKey; }
    // The one-time code the server "e-mailed" to `email`, once it has.
    std::optional<QString> waitForCode(const QString &email, std::chrono::milliseconds timeout = 15s);
    // The tasks created so far.
    QJsonArray tasks() const;
    QByteArray log() const { return m_log; }

private:
    void readOutput();

    QProcess m_process;
    QByteArray m_log;
    int m_port = 0;
    QString m_publishableKey;
};

// One user's home with its own folders, shared by every copy of the application started from it.
class Home final {
public:
    Home();
    QString path(const QString &relative = QString()) const { return m_dir.filePath(relative); }
    QString dataFolder() const { return path(QStringLiteral("data")); }
    QProcessEnvironment environment(const QString &display, const DevServer *server) const;

private:
    QTemporaryDir m_dir;
};

// One run of the application.
class App final {
public:
    // `program`: the executable under test unless another copy of it is named.
    App(const QProcessEnvironment &environment, const QStringList &arguments = {}, const QString &program = {});
    ~App();
    Q_DISABLE_COPY_MOVE(App)

    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // Waits for the process to end; its exit status, or none when it is still running or crashed.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s);
    QByteArray output();

private:
    QProcess m_process;
    QByteArray m_output;
};

// The application executable under test.
QString applicationPath();

// What the application writes once its identity client has loaded in a test home: without a
// session bus there is no secure store, so sessions stay in memory (and every run signs in anew).
inline constexpr char kIdentityLoaded[] = "will not be remembered after you quit";

// Signs the running application in as `email` through its sign-in form, with the code the stand-in
// server "e-mailed", and waits until the server has given it the user's deck. Empty when it worked,
// else what went wrong.
QString signIn(App &app, DevServer &server, const Xdo &xdo, const QString &email);

}  // namespace e2e
