#include "platform/process/TerminationSignal.h"

#include "support/Posix.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTermination, TESSALOOM_BUNDLE_ID ".Termination")

namespace tessaloom::platform {

namespace {

// The handler may only do async-signal-safe work: it writes one byte, and the event loop reads it.
// Plain descriptors, open for the life of the process: a signal handler can reach no object.
int wakeFds[2] = {-1, -1};

void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeFds[0], &byte, 1);
    errno = saved;
}

}  // namespace

void quitOnTerminationSignal()
{
    auto *app = QCoreApplication::instance();
    if (!app || wakeFds[0] != -1)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wakeFds) != 0) {
        qCWarning(lcTermination, "cannot watch for SIGTERM: %s", qUtf8Printable(support::errnoText(errno)));
        wakeFds[0] = wakeFds[1] = -1;
        return;
    }
    auto *notifier = new QSocketNotifier(wakeFds[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        char buffer[16];
        while (::read(wakeFds[1], buffer, sizeof buffer) > 0) {}
        qCInfo(lcTermination, "SIGTERM: quitting");
        QCoreApplication::quit();
    });

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0)
        qCWarning(lcTermination, "cannot handle SIGTERM: %s", qUtf8Printable(support::errnoText(errno)));
}

}  // namespace tessaloom::platform
