// A capture client that the crash test kills at random moments. It starts a capture service on
// the given queue file and server and then either submits captures in a loop, printing each
// answer as soon as it has it, or (--drain) only waits until the queue is empty.
//
//   capture_crash_child <server base URL> <queue file> (--submit <prefix> | --drain)

#include "capture/CaptureService.h"
#include "capture/LiveCaptureTransport.h"
#include "support/BootSleep.h"

#include <QCoreApplication>
#include <QTimer>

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

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || (args[3] == QLatin1String("--submit") && args.size() < 5)) {
        std::fputs("usage: capture_crash_child <base URL> <queue file> (--submit <prefix> | --drain)\n", stderr);
        return 2;
    }
    const QUrl baseURL(args[1]);
    const QString queueFile = args[2];
    const bool drain = args[3] == QLatin1String("--drain");

    auto transport = std::make_shared<capture::LiveCaptureTransport>(baseURL, [](bool) { return fixedToken(); });
    capture::CaptureQueue::Options options;
    options.backoffBase = 0.02;  // server errors are retried within milliseconds
    // No connectivity reports: the network on 127.0.0.1 is always there.
    auto connectivity = std::make_shared<support::EventStream<bool>>();
    capture::CaptureService service;
    service.start(transport, queueFile, options, connectivity);

    QTimer::singleShot(0, &app, [&service, drain, prefix = drain ? QString() : args[4]] {
        if (drain)
            drainThenQuit(&service);
        else
            submitForever(&service, prefix);
    });
    return app.exec();
}
