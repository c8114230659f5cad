// A capture client that the crash test kills, quits or terminates at awkward moments. It starts a
// capture service on the given queue file and server and then either submits captures in a loop,
// printing each answer as soon as it has it, or (--drain) only waits until the queue is empty, or
// (--serve) only lets the queue send. In every mode a "quit" line on stdin quits the event loop as
// the Quit button does, and SIGTERM quits it as at logout.
//
//   capture_crash_child <server base URL> <queue file> (--submit <prefix> | --drain | --serve)

#include "capture/CaptureService.h"
#include "capture/LiveCaptureTransport.h"
#include "platform/process/TerminationSignal.h"
#include "support/BootSleep.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

using namespace std::chrono_literals;
using namespace tessaloom;

namespace {

QCoro::Task<capture::TokenAnswer> fixedToken()
{
    co_return capture::TokenAnswer(std::optional<QString>(QStringLiteral("crash-test-token")));
}

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QString describe(const capture::CaptureResult &result)
{
    switch (result.kind) {
    case capture::CaptureResult::Kind::Delivered:
        return QStringLiteral("delivered");
    case capture::CaptureResult::Kind::Queued:
        return QStringLiteral("queued");
    case capture::CaptureResult::Kind::Rejected:
        return QStringLiteral("rejected");
    }
    return QString();
}

QCoro::Task<> submitForever(capture::CaptureService *service, QString prefix)
{
    for (int i = 0;; ++i) {
        const QString title = QStringLiteral("%1-%2").arg(prefix).arg(i);
        service->setDraft(title);
        const auto result = co_await service->submit();
        if (result)
            say(QStringLiteral("ANSWER %1 %2").arg(title, describe(*result)));
        co_await support::sleepFor(std::chrono::milliseconds(i % 3));
    }
}

QCoro::Task<> drainThenQuit(capture::CaptureService *service)
{
    for (;;) {
        const auto snapshot = co_await service->queue()->snapshot();
        if (snapshot.entries.empty() && !snapshot.isFlushing && snapshot.inFlight == 0) {
            say(QStringLiteral("DRAINED"));
            QCoreApplication::exit(0);
            co_return;
        }
        co_await support::sleepFor(20ms);
    }
}

// Quits on a "quit" line (or the end of input) on stdin.
void quitOnStdinLine(QCoreApplication *app)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier] {
        char buffer[64];
        const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0 || QByteArray(buffer, int(n)).contains("quit")) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || (args[3] == QLatin1String("--submit") && args.size() < 5)) {
        std::fputs("usage: capture_crash_child <base URL> <queue file> (--submit <prefix> | --drain | --serve)\n",
                   stderr);
        return 2;
    }
    const QUrl baseURL(args[1]);
    const QString queueFile = args[2];
    const bool drain = args[3] == QLatin1String("--drain");
    const bool serve = args[3] == QLatin1String("--serve");
    platform::quitOnTerminationSignal();
    quitOnStdinLine(&app);

    auto transport = std::make_shared<capture::LiveCaptureTransport>(baseURL, [](bool) { return fixedToken(); });
    capture::CaptureQueue::Options options;
    options.backoffBase = 0.02;  // server errors are retried within milliseconds
    // No connectivity reports: the network on 127.0.0.1 is always there.
    auto connectivity = std::make_shared<support::EventStream<bool>>();
    capture::CaptureService service;
    service.start(transport, queueFile, options, connectivity);

    QTimer::singleShot(0, &app, [&service, drain, serve, prefix = args.value(4)] {
        if (serve)
            say(QStringLiteral("SERVING"));
        else if (drain)
            drainThenQuit(&service);
        else
            submitForever(&service, prefix);
    });
    const int status = app.exec();
    say(QStringLiteral("QUIT"));
    return status;
}
