// The capture pipeline against floors built without the application's code, in alternating pairs:
//  - one capture into an empty queue until "delivered", against two durable saves of the same files
//    and one POST of the same request over a plain kept-alive socket to the same server;
//  - the HTTP stacks alone: a POST through the application's session and a bare libcurl POST on a
//    kept handle, each beside the raw socket POST;
//  - draining 100, 1000 and 5000 queued captures, against n durable saves of the shrinking file and
//    n raw POSTs.
// The queue files live in $TESSALOOM_BENCH_DIR, else in a temporary folder in the current directory
// (the build tree), so that their syncs reach a real disk.

#include "BenchCaptures.h"
#include "Floors.h"
#include "Pairs.h"

#include "capture/CaptureQueue.h"
#include "capture/HttpSession.h"
#include "capture/LiveCaptureTransport.h"
#include "capture/QueueFile.h"
#include "support/Completion.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <httplib.h>

#include <thread>

using namespace std::chrono_literals;
using namespace tessaloom;

namespace {

// Every capture gets this owner, and signedInOwner answers it, so the queue treats each capture as
// the signed-in user's.
const QString kOwner = QStringLiteral("user_2a7Yc0f8LrXQ");
// The floor writes this name in its own folder, the same name the queue's paths below use.
const char kFileName[] = "pending-captures.json";

// Runs a QCoro task to completion on a local event loop. If the task finishes synchronously, the
// value is already set and exec is skipped; otherwise the quit() issued before exec would be lost
// and exec would never return.
template <typename T>
T runTask(QCoro::Task<T> task)
{
    std::optional<T> value;
    QEventLoop loop;
    // The wrapper coroutine holds pointers to `value` and `loop`; both outlive it because runTask
    // returns only after the value is set.
    [](QCoro::Task<T> task, std::optional<T> *value, QEventLoop *loop) -> QCoro::Task<> {
        value->emplace(co_await task);
        loop->quit();
    }(std::move(task), &value, &loop);
    if (!value)
        loop.exec();
    return std::move(*value);
}

// An in-process HTTP server on its own thread that answers every POST to /api/tasks with 201 and
// "{}", so a request costs only loopback.
struct LoopbackServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    LoopbackServer()
    {
        // Like a production server: without it, the answer's body waits for the client's delayed
        // ACK, 40 ms per request on loopback.
        server.set_tcp_nodelay(true);
        // Large keep-alive limits keep the raw, curl and session connections open across a whole
        // run.
        server.set_keep_alive_max_count(1 << 30);
        server.set_keep_alive_timeout(60);
        server.Post("/api/tasks", [](const httplib::Request &, httplib::Response &response) {
            response.status = 201;
            response.set_content("{}", "application/json");
        });
        // Binds a free port on loopback; the port is known before the serving thread starts.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits until the server is listening, so the first request does not race the thread.
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    // stop makes listen_after_bind return, so join does not block.
    ~LoopbackServer()
    {
        server.stop();
        thread.join();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }
};

// Always answers the same token, whatever the flag; the raw and curl requests send the matching
// Bearer header.
QCoro::Task<capture::TokenAnswer> benchToken(bool)
{
    co_return capture::TokenAnswer(std::optional<QString>(QStringLiteral("bench-token")));
}

QCoro::Task<std::optional<QString>> signedInOwner()
{
    co_return kOwner;
}

// The headers the transport sends, for the raw and bare POSTs of the same request.
struct Request {
    QByteArray body;
    QByteArray idempotencyKey;
    // Each header ends in CRLF, as RawHttpClient::post appends Content-Length right after them.
    std::string rawHeaders() const
    {
        return "Authorization: Bearer bench-token\r\nContent-Type: application/json\r\nIdempotency-Key: "
               + idempotencyKey.toStdString() + "\r\n";
    }
};

// The body comes from the transport's own encoder; the key is the capture's id, lowercase and
// without braces.
Request requestFor(const capture::PendingCapture &capture)
{
    return {capture::LiveCaptureTransport::requestBody(capture),
            capture.id.toString(QUuid::WithoutBraces).toLower().toUtf8()};
}

// Each queue gets its own transport aimed at the loopback server with the fixed token and owner;
// by default state changes are ignored.
std::shared_ptr<capture::CaptureQueue> makeQueue(
    const LoopbackServer &server, const QString &path,
    capture::CaptureQueue::StateHandler onState = [](capture::CaptureQueue::State) {})
{
    auto transport = std::make_shared<capture::LiveCaptureTransport>(server.url(), benchToken);
    return capture::CaptureQueue::create(
        transport, path, [] { return signedInOwner(); }, std::move(onState),
        std::make_shared<support::EventStream<bool>>());
}

// One POST on a kept easy handle, performed in place: libcurl with nothing of ours around it.
double curlPost(CURL *easy, const QUrl &url, const Request &request)
{
    // libcurl does not copy CURLOPT_POSTFIELDS, so request.body must live until perform returns,
    // which it does.
    const QByteArray target = url.toEncoded();
    const QByteArray key = "Idempotency-Key: " + request.idempotencyKey;
    curl_slist *headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, key.constData());
    // An empty Expect header suppresses libcurl's Expect: 100-continue, which could add a wait for
    // an interim reply on larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
    // The write callback claims every byte, discarding the answer's body.
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t count, void *) { return size * count; });
    // Only the transfer is timed; the kept handle reuses its connection across calls, like
    // RawHttpClient.
    const auto start = bench::Clock::now();
    const CURLcode code = curl_easy_perform(easy);
    const double ms = bench::msSince(start);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // Anything but a completed transfer with 201 gives -1, which stops alternate.
    return code == CURLE_OK && status == 201 ? ms : -1.0;
}

double sessionPost(const QUrl &url, const Request &request)
{
    capture::HttpRequest r;
    r.method = "POST";
    r.url = capture::appendingPathComponent(url, QStringLiteral("api/tasks"));
    r.headers = {{"Authorization", "Bearer bench-token"},
                 {"Content-Type", "application/json"},
                 {"Idempotency-Key", request.idempotencyKey}};
    r.body = request.body;
    r.timeout = 8s;
    // The request is built before the clock starts; runTask spins the event loop until the shared
    // session answers.
    const auto start = bench::Clock::now();
    const auto result = runTask(capture::sharedSession().send(std::move(r)));
    const double ms = bench::msSince(start);
    return result && result.value().statusCode == 201 ? ms : -1.0;
}

// The encoded file of entries [from, n) for every `from`, sliced out of the encoding of all n, so
// that building the floor's bytes costs no encoding. Checked against the encoder once.
class ShrinkingFile {
public:
    // Encodes all entries once, then splits the empty encoding at "[]" into a prefix ending in '['
    // and the rest. Each entry's length is its single-entry encoding minus the empty one, plus 1
    // for its comma, so with an empty file of 20 bytes and a single-entry file of 120, the next
    // entry starts 101 bytes later.
    explicit ShrinkingFile(const std::vector<capture::PendingCapture> &entries)
    {
        m_full = capture::encodeQueueFile(entries, {}).value();
        const QByteArray empty = capture::encodeQueueFile({}, {}).value();
        const qsizetype open = empty.indexOf("[]");
        m_prefix = empty.left(open + 1);
        m_suffix = empty.mid(open + 1);
        qsizetype at = m_prefix.size();
        for (const auto &entry : entries) {
            const QByteArray one = capture::encodeQueueFile({entry}, {}).value();
            m_starts.push_back(at);
            at += one.size() - empty.size() + 1;  // the entry and its comma
        }
    }
    // Compares the slice with a fresh encoding of entries [from, n).
    bool check(const std::vector<capture::PendingCapture> &entries, std::size_t from) const
    {
        return bytes(from)
               == capture::encodeQueueFile(std::vector(entries.begin() + qsizetype(from), entries.end()), {}).value();
    }
    // For from = 0, prefix plus full from prefix.size() is the full encoding; the tail of m_full
    // already carries the closing bytes, and from >= n gives the empty file.
    QByteArray bytes(std::size_t from) const
    {
        if (from >= m_starts.size())
            return m_prefix + m_suffix;
        return m_prefix + m_full.mid(m_starts[from]);
    }

private:
    QByteArray m_full, m_prefix, m_suffix;
    // Offset in m_full where each entry begins.
    std::vector<qsizetype> m_starts;
};

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString base = qEnvironmentVariable("TESSALOOM_BENCH_DIR", QDir::currentPath());
    // QTemporaryDir removes the folder and its files when main returns.
    QTemporaryDir dir(base + QStringLiteral("/capture-bench-XXXXXX"));
    if (!dir.isValid())
        return 1;
    // The floor writes in its own subfolder, so its files never collide with the queue's.
    QDir().mkpath(dir.filePath(QStringLiteral("floor")));
    const std::string floorFolder = QFile::encodeName(dir.filePath(QStringLiteral("floor"))).toStdString();
    std::printf("capture_pipeline: files in %s, %s\n", qPrintable(dir.path()),
                bench::describeFolder(floorFolder).c_str());
    LoopbackServer server;
    bench::RawHttpClient raw(server.port);
    const int pairs = bench::count("TESSALOOM_BENCH_PAIRS", 200);

    // The files before and after delivering this capture, encoded once, outside any timing.
    const auto one = capture::PendingCapture::create(QStringLiteral("Buy milk"), kOwner);
    const Request request = requestFor(one);
    const QByteArray savedOne = capture::encodeQueueFile({one}, {}).value();
    const QByteArray savedNone = capture::encodeQueueFile({}, {}).value();
    // The clock starts before the header and body strings are built, so their copying is timed
    // too.
    const auto rawPost = [&] {
        const auto start = bench::Clock::now();
        return raw.post("/api/tasks", request.rawHeaders(), request.body.toStdString()) == 201 ? bench::msSince(start)
                                                                                               : -1.0;
    };

    // The HTTP stacks alone.
    if (bench::selected("bare curl POST")) {
        // One easy handle for all pairs, so curl, like the raw client, keeps its connection.
        CURL *easy = curl_easy_init();
        const QUrl url = capture::appendingPathComponent(server.url(), QStringLiteral("api/tasks"));
        // 20 warm-up pairs; a target of 0 prints no target.
        bench::report("bare curl POST", "curl POST", "raw POST ",
                      bench::alternate(
                          pairs, 20, [&] { return curlPost(easy, url, request); }, rawPost),
                      0);
        curl_easy_cleanup(easy);
    }
    if (bench::selected("session POST")) {
        bench::report("session POST", "app POST ", "raw POST ",
                      bench::alternate(
                          pairs, 20, [&] { return sessionPost(server.url(), request); }, rawPost),
                      0);
    }

    // One capture until "delivered": saved, sent, its removal saved.
    if (bench::selected("capture until delivered")) {
        auto queue = makeQueue(server, dir.filePath(QStringLiteral("interactive/pending-captures.json")));
        // Started once, untimed; the coroutine returns a bool because runTask needs a storable
        // value and std::optional<void> is not valid.
        runTask([](std::shared_ptr<capture::CaptureQueue> q) -> QCoro::Task<bool> {
            co_await q->start();
            co_return true;
        }(queue));
        const auto samples = bench::alternate(
            pairs, 20,
            [&] {
                const auto start = bench::Clock::now();
                // Timed until the capture resolves; any result but Delivered gives -1 and ends the
                // row.
                const auto result = runTask(queue->capture(QStringLiteral("Buy milk"), kOwner));
                return result.kind == capture::CaptureQueue::CaptureResult::Kind::Delivered ? bench::msSince(start)
                                                                                            : -1.0;
            },
            [&] {
                const auto start = bench::Clock::now();
                // Save with the capture, POST, save without it; && stops at the first failing
                // step.
                const bool ok =
                    bench::durableReplace(floorFolder, kFileName, savedOne.constData(), size_t(savedOne.size()))
                    && raw.post("/api/tasks", request.rawHeaders(), request.body.toStdString()) == 201
                    && bench::durableReplace(floorFolder, kFileName, savedNone.constData(), size_t(savedNone.size()));
                return ok ? bench::msSince(start) : -1.0;
            });
        bench::report("capture until delivered", "capture", "floor  ", samples, 2.0);
    }

    // Draining a backlog.
    struct Drain {
        int n, pairs;
        double target;
    };
    // Larger backlogs take fewer pairs, since each pair drains the whole backlog.
    for (const Drain drain : {Drain{100, bench::count("TESSALOOM_BENCH_DRAIN_PAIRS_100", 15), 2.5},
                              Drain{1000, bench::count("TESSALOOM_BENCH_DRAIN_PAIRS_1000", 7), 2.5},
                              Drain{5000, bench::count("TESSALOOM_BENCH_DRAIN_PAIRS_5000", 3), 3.0}}) {
        const std::string name = "drain " + std::to_string(drain.n);
        if (!bench::selected(name))
            continue;
        // Deterministic captures, so the queue's files and the floor's slices hold the same bytes.
        const auto entries = bench::captures(drain.n);
        std::vector<Request> requests;
        for (const auto &entry : entries)
            requests.push_back(requestFor(entry));
        const ShrinkingFile shrinking(entries);
        // Checked at the start, the middle and the end before any timing; a mismatch ends the
        // program with 1.
        if (!shrinking.check(entries, 0) || !shrinking.check(entries, entries.size() / 2)
            || !shrinking.check(entries, entries.size())) {
            std::fprintf(stderr, "capture_pipeline: the sliced file differs from the encoder's\n");
            return 1;
        }
        // Each drain gets its own folder, so no file from an earlier run is picked up.
        int run = 0;
        const auto samples = bench::alternate(
            drain.pairs, 0,
            [&] {
                const QString path = dir.filePath(QStringLiteral("drain-%1/pending-captures.json").arg(++run));
                // The backlog is written before the clock starts.
                if (!capture::persistQueueFile(path, entries, {}))
                    return -1.0;
                // Completes when the queue reports no pending captures; runTask below waits on it.
                support::Completion<bool> drained;
                auto queue = makeQueue(server, path, [drained](capture::CaptureQueue::State state) mutable {
                    if (state.pending == 0)
                        drained.complete(true);
                });
                // The clock starts before start(), so loading the backlog file is timed.
                const auto start = bench::Clock::now();
                // Not awaited here: its progress runs inside runTask's event loop.
                queue->start();
                runTask([](support::Completion<bool> done) -> QCoro::Task<bool> { co_return co_await done; }(drained));
                const double ms = bench::msSince(start);
                // Untimed teardown: the queue is released before its file is removed.
                queue.reset();
                QFile::remove(path);
                return ms;
            },
            [&] {
                double total = 0;
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    // After entry i is delivered, the file holds entries i+1 to n-1; for the last
                    // entry it is the empty file.
                    const QByteArray bytes = shrinking.bytes(i + 1);  // untimed
                    const std::string body = requests[i].body.toStdString();
                    const std::string headers = requests[i].rawHeaders();
                    const auto start = bench::Clock::now();
                    // Only the POST and the save are timed and summed per entry; building the
                    // strings stays outside.
                    if (raw.post("/api/tasks", headers, body) != 201
                        || !bench::durableReplace(floorFolder, kFileName, bytes.constData(), size_t(bytes.size())))
                        return -1.0;
                    total += bench::msSince(start);
                }
                return total;
            });
        bench::report(name, "drain", "floor", samples, drain.target);
    }
    // Closes the session's kept connection first: the server would otherwise wait out its
    // keep-alive time on it before it stops.
    capture::sharedSession().shutdown();
    return 0;
}
