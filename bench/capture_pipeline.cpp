// Capture pipeline timings, each printed next to its floor on the same machine:
//  1. a capture into an empty queue until its answer "delivered" (save, POST through the live
//     transport to a loopback server, removal save), against a bare POST of the same request;
//  2. draining 1000 queued captures (1000 POSTs and 1000 saves of the shrinking file), against
//     the 1000 saves alone.
// The queue file lives in $TESSALOOM_BENCH_DIR, else in a temporary folder in the current
// directory (the build tree), so that its syncs reach a real disk.

#include "capture/CaptureQueue.h"
#include "capture/HttpSession.h"
#include "capture/LiveCaptureTransport.h"
#include "capture/QueueFile.h"
#include "support/Completion.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tessaloom;
using Clock = std::chrono::steady_clock;

namespace {

template <typename T>
T runTask(QCoro::Task<T> task)
{
    std::optional<T> value;
    QEventLoop loop;
    [](QCoro::Task<T> task, std::optional<T> *value, QEventLoop *loop) -> QCoro::Task<> {
        value->emplace(co_await task);
        loop->quit();
    }(std::move(task), &value, &loop);
    if (!value)
        loop.exec();
    return std::move(*value);
}

struct LoopbackServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    LoopbackServer()
    {
        // Like a production server: without it, the answer's body waits for the client's delayed
        // ACK, 40 ms per request on loopback.
        server.set_tcp_nodelay(true);
        server.Post("/api/tasks", [](const httplib::Request &, httplib::Response &response) {
            response.status = 201;
            response.set_content("{}", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~LoopbackServer()
    {
        server.stop();
        thread.join();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }
};

QCoro::Task<capture::TokenAnswer> benchToken()
{
    co_return capture::TokenAnswer(std::optional<QString>(QStringLiteral("bench-token")));
}

QCoro::Task<std::optional<QString>> nobodySignedIn()
{
    co_return std::nullopt;
}

std::shared_ptr<capture::CaptureTransport> transportFor(const LoopbackServer &server)
{
    return std::make_shared<capture::LiveCaptureTransport>(server.url(), [](bool) { return benchToken(); });
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Summary {
    double median = 0;
    double p99 = 0;
};

Summary summarize(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))]; };
    return {at(0.5), at(0.99)};
}

QCoro::Task<capture::HttpResult> barePost(QUrl url, QByteArray body)
{
    capture::HttpRequest request;
    request.method = "POST";
    request.url = capture::appendingPathComponent(url, QStringLiteral("api/tasks"));
    request.headers = {{"Authorization", "Bearer bench-token"},
                       {"Content-Type", "application/json"},
                       {"Idempotency-Key", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}};
    request.body = std::move(body);
    request.timeout = 8s;
    co_return co_await capture::sharedSession().send(std::move(request));
}

std::vector<capture::PendingCapture> queuedCaptures(int count)
{
    std::vector<capture::PendingCapture> list;
    for (int i = 0; i < count; ++i)
        list.push_back(capture::PendingCapture::create(QStringLiteral("Follow up with the design review notes #%1").arg(i), std::nullopt));
    return list;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString base = qEnvironmentVariable("TESSALOOM_BENCH_DIR", QDir::currentPath());
    QTemporaryDir dir(base + QStringLiteral("/capture-bench-XXXXXX"));
    LoopbackServer server;
    constexpr int samples = 300;

    // 1. Interactive capture until "delivered", and the bare POST under it.
    std::vector<double> bare, captured;
    const QByteArray body = capture::LiveCaptureTransport::requestBody(capture::PendingCapture::create(QStringLiteral("Buy milk"), std::nullopt));
    for (int i = 0; i < samples + 20; ++i) {
        const auto start = Clock::now();
        const auto result = runTask(barePost(server.url(), body));
        if (!result || result.value().statusCode != 201) {
            std::fprintf(stderr, "bare POST failed\n");
            return 1;
        }
        if (i >= 20)  // warm-up
            bare.push_back(ms(Clock::now() - start));
    }
    {
        auto queue = capture::CaptureQueue::create(transportFor(server), dir.filePath(QStringLiteral("interactive/pending-captures.json")),
                                                   [] { return nobodySignedIn(); }, [](capture::CaptureQueue::State) {},
                                                   std::make_shared<support::EventStream<bool>>());
        runTask([](std::shared_ptr<capture::CaptureQueue> q) -> QCoro::Task<bool> { co_await q->start(); co_return true; }(queue));
        for (int i = 0; i < samples + 20; ++i) {
            const auto start = Clock::now();
            const auto result = runTask(queue->capture(QStringLiteral("Buy milk"), std::nullopt));
            if (result.kind != capture::CaptureResult::Kind::Delivered) {
                std::fprintf(stderr, "capture not delivered\n");
                return 1;
            }
            if (i >= 20)
                captured.push_back(ms(Clock::now() - start));
        }
    }
    const auto bareSummary = summarize(bare);
    const auto captureSummary = summarize(captured);
    std::printf("capture until delivered (%d samples)   median %7.2f ms   p99 %7.2f ms\n", samples, captureSummary.median, captureSummary.p99);
    std::printf("  floor: bare POST, same server          median %7.2f ms   p99 %7.2f ms\n", bareSummary.median, bareSummary.p99);

    // 2. Draining 1000 queued captures, and the 1000 saves of the shrinking file under it.
    constexpr int backlog = 1000;
    const auto entries = queuedCaptures(backlog);
    const QString floorPath = dir.filePath(QStringLiteral("floor/pending-captures.json"));
    auto start = Clock::now();
    for (int i = 1; i <= backlog; ++i)
        capture::persistQueueFile(floorPath, std::vector<capture::PendingCapture>(entries.begin() + i, entries.end()), {});
    const double floorMs = ms(Clock::now() - start);

    const QString drainPath = dir.filePath(QStringLiteral("drain/pending-captures.json"));
    capture::persistQueueFile(drainPath, entries, {});
    support::Completion<bool> drained;
    auto queue = capture::CaptureQueue::create(
        transportFor(server), drainPath, [] { return nobodySignedIn(); },
        [drained](capture::CaptureQueue::State state) mutable {
            if (state.pending == 0)
                drained.complete(true);
        },
        std::make_shared<support::EventStream<bool>>());
    start = Clock::now();
    queue->start();
    runTask([](support::Completion<bool> done) -> QCoro::Task<bool> { co_return co_await done; }(drained));
    const double drainMs = ms(Clock::now() - start);
    std::printf("drain %d queued captures              total %8.1f ms   (%.2f ms each)\n", backlog, drainMs, drainMs / backlog);
    std::printf("  floor: %d saves of the shrinking file total %8.1f ms   (%.2f ms each)\n", backlog, floorMs, floorMs / backlog);
    return 0;
}
