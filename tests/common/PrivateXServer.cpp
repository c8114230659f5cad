/*
 * Forks Xvfb on a randomly chosen display number and learns through a pipe which display it took.
 * It then polls with xcb until the server accepts a connection. A failure at any step leaves
 * m_display empty, which isRunning() reports. The destructor stops and reaps the child only when a
 * pid was recorded.
 */
#include "PrivateXServer.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tessaloom::testing {

namespace {

bool accepts(const QByteArray &display)
{
    // xcb_connect returns a connection object even on failure, so it is checked for an error and
    // disconnected either way.
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    const bool connected = !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return connected;
}

}  // namespace

PrivateXServer::PrivateXServer(const QString &screen, Reset reset)
{
    // Displays from 100 up, away from the low numbers that other servers on this machine pick first.
    const QByteArray screenArg = screen.toLatin1();
    for (int attempt = 0; attempt < 20 && m_display.isEmpty(); ++attempt) {
        // bounded(800) yields 0 to 799, so the display number falls between 100 and 899.
        const int number = 100 + int(QRandomGenerator::global()->bounded(800));
        // A lock file means another server holds that number. Skipping it still uses up one of the
        // 20 attempts.
        if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
            continue;
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        const QByteArray display = ":" + QByteArray::number(number);
        // With -displayfd, Xvfb writes the display number it took, followed by a newline, to this
        // descriptor.
        const QByteArray fd = QByteArray::number(fds[1]);
        std::vector<const char *> arguments{"Xvfb", display.constData(),   "-displayfd", fd.constData(), "-screen",
                                            "0",    screenArg.constData(), "-nolisten",  "tcp"};
        if (reset == Reset::Never)
            arguments.push_back("-noreset");
        arguments.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::execvp("Xvfb", const_cast<char *const *>(arguments.data()));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent closed its copy of the write end first, so read() sees end of file if Xvfb
        // exits or exec fails before reporting.
        QByteArray reported;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            reported.append(c);
        ::close(fds[0]);
        if (reported.isEmpty()) {  // it could not take that display
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            continue;
        }
        // Only a reported display records the pid, so the destructor never signals a child that
        // was already reaped here.
        m_pid = pid;
        m_display = QStringLiteral(":") + QString::fromLatin1(reported);
    }
    if (m_display.isEmpty())
        return;
    // The number comes before the server takes clients; wait until one can connect.
    const QByteArray display = m_display.toLatin1();
    // After 10 s without a successful connection, isRunning() becomes false. The child is still
    // recorded, so the destructor stops it.
    QDeadlineTimer deadline(10000);
    while (!accepts(display)) {
        if (deadline.hasExpired()) {
            m_display.clear();
            return;
        }
        ::usleep(20000);
    }
}

PrivateXServer::~PrivateXServer()
{
    if (m_pid > 0) {
        ::kill(pid_t(m_pid), SIGTERM);
        ::waitpid(pid_t(m_pid), nullptr, 0);
    }
}

void PrivateXServer::makeDefault() const
{
    ::setenv("DISPLAY", m_display.toLocal8Bit().constData(), 1);
}

}  // namespace tessaloom::testing
