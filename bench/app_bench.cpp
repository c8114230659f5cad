// The real application on an X server of its own, against the stand-in server:
//  - start: process start until its first window is mapped, against the bare Qt Widgets window
//    (bench_bare_window), in alternating pairs on the same X server;
//  - memory: resident set after an idle spell (signed in, deck fetched), against the bare window
//    after the same spell;
//  - libcurl alone: the bare window with libcurl linked and one request made
//    (bench_bare_window_curl) against the bare window, for start and memory: what the HTTP stack
//    costs before any code of the application;
//  - the panel: Return in the capture panel until the panel is unmapped, as the X server sees it.
// Keys go in through XTEST, as a keyboard's do; maps and unmaps are read from the X server's events.

#include "E2E.h"
#include "Pairs.h"

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <poll.h>

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One client connection that watches top-level windows come and go and types through XTEST.
class XWatch {
public:
    explicit XWatch(const QString &display)
    {
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        m_symbols = xcb_key_symbols_alloc(m_connection);
        xcb_flush(m_connection);
    }
    ~XWatch()
    {
        xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_connection);
    }
    bool ok() const { return !xcb_connection_has_error(m_connection); }

    // Forgets the events so far.
    void drain()
    {
        xcb_flush(m_connection);
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection))
            std::free(event);
    }

    // The next top-level window mapped (MapNotify) or unmapped (UnmapNotify of `window`).
    std::optional<xcb_window_t> nextMapped(std::chrono::milliseconds timeout)
    {
        return next(XCB_MAP_NOTIFY, 0, timeout);
    }
    bool unmapped(xcb_window_t window, std::chrono::milliseconds timeout)
    {
        return next(XCB_UNMAP_NOTIFY, window, timeout).has_value();
    }

    xcb_window_t focus()
    {
        auto *reply = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const xcb_window_t window = reply ? reply->focus : 0;
        std::free(reply);
        return window;
    }

    void key(xcb_keysym_t symbol, bool press)
    {
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(m_symbols, symbol);
        if (!codes)
            return;
        xcb_test_fake_input(m_connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, codes[0], XCB_CURRENT_TIME, m_root,
                            0, 0, 0);
        std::free(codes);
    }
    void tap(xcb_keysym_t symbol)
    {
        key(symbol, true);
        key(symbol, false);
    }
    void flush() { xcb_flush(m_connection); }

private:
    std::optional<xcb_window_t> next(uint8_t type, xcb_window_t window, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        xcb_flush(m_connection);
        for (;;) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                std::optional<xcb_window_t> found;
                const uint8_t kind = event->response_type & 0x7f;
                if (kind == type && type == XCB_MAP_NOTIFY)
                    found = reinterpret_cast<xcb_map_notify_event_t *>(event)->window;
                if (kind == type && type == XCB_UNMAP_NOTIFY
                    && reinterpret_cast<xcb_unmap_notify_event_t *>(event)->window == window)
                    found = window;
                std::free(event);
                if (found)
                    return found;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || xcb_connection_has_error(m_connection))
                return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            ::poll(&fd, 1, int(left));
        }
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_key_symbols_t *m_symbols = nullptr;
};

QString bareWindowPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare_window");
}

QString bareWindowWithCurlPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare_window_curl");
}

// Resident set of a process, in MB.
double residentMB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    const auto match = rss.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : -1;
}

// Where a process's resident memory lies: kB by mapped file (the anonymous rest as "[anon]"), and
// how many shared libraries it has mapped.
struct Breakdown {
    QMap<QString, double> kB;
    int libraries = 0;
    double mb = -1;  // the resident set, in MB
};

Breakdown breakdown(qint64 pid)
{
    Breakdown result;
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return result;
    static const QRegularExpression header(QStringLiteral("^[0-9a-f]+-[0-9a-f]+ \\S+ \\S+ \\S+ \\S+\\s*(.*)$"));
    QString current;
    QSet<QString> libraries;
    for (const QByteArray &raw : smaps.readAll().split('\n')) {
        const QString line = QString::fromLatin1(raw);
        if (const auto match = header.match(line); match.hasMatch()) {
            const QString file = match.captured(1).trimmed();
            current = file.isEmpty() ? QStringLiteral("[anon]") : file.section(QLatin1Char('/'), -1);
            if (file.contains(QLatin1String(".so")))
                libraries.insert(file);
        } else if (line.startsWith(QLatin1String("Rss:"))) {
            result.kB[current] +=
                line.section(QLatin1Char(':'), 1).trimmed().section(QLatin1Char(' '), 0, 0).toDouble();
        }
    }
    result.libraries = int(libraries.size());
    return result;
}

void printBreakdown(const char *who, const Breakdown &b)
{
    double glib = 0, svg = 0, libs = 0;
    for (auto it = b.kB.cbegin(); it != b.kB.cend(); ++it) {
        if (it.key().contains(QLatin1String(".so")))
            libs += it.value();
        if (it.key().contains(QLatin1String("glib")) || it.key().contains(QLatin1String("gio"))
            || it.key().contains(QLatin1String("gobject")) || it.key().contains(QLatin1String("gmodule")))
            glib += it.value();
        if (it.key().contains(QLatin1String("Svg")) || it.key().contains(QLatin1String("qsvg")))
            svg += it.value();
    }
    std::printf("  %-12s %3d libraries mapped; resident: libraries %.1f MB (GLib/GIO %.2f MB, Qt SVG %.2f MB), "
                "heap %.1f MB, other anonymous %.1f MB\n",
                who, b.libraries, libs / 1024, glib / 1024, svg / 1024, b.kB.value(QStringLiteral("[heap]")) / 1024,
                b.kB.value(QStringLiteral("[anon]")) / 1024);
}

// The largest differences by mapped file, so that a change in the ratio can be traced to a library.
void printLargestDifferences(const Breakdown &application, const Breakdown &bare, const char *who = "application")
{
    QList<std::pair<double, QString>> differences;
    QSet<QString> files(application.kB.keyBegin(), application.kB.keyEnd());
    for (auto it = bare.kB.cbegin(); it != bare.kB.cend(); ++it)
        files.insert(it.key());
    for (const QString &file : files)
        differences.append({application.kB.value(file) - bare.kB.value(file), file});
    std::sort(differences.begin(), differences.end(), std::greater<>());
    std::printf("  largest differences (%s - bare window, kB):", who);
    for (qsizetype i = 0; i < std::min<qsizetype>(differences.size(), 10); ++i)
        std::printf("%s %s %+.0f", i ? "," : "", qPrintable(differences[i].second), differences[i].first);
    std::printf("\n");
}

// The environment a user's copy runs in: the tests' home, but with the log at its default level
// (tests turn debug messages on to read them).
QProcessEnvironment asAUserRunsIt(const Home &home, const QString &display, const DevServer *server)
{
    QProcessEnvironment env = home.environment(display, server);
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    return env;
}

// Runs the event loop for `seconds`: the measured process idles meanwhile.
void idle(int seconds)
{
    waitUntil([] { return false; }, std::chrono::seconds(seconds));
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    XServer x;
    DevServer server;
    if (!x.isRunning() || !server.isRunning()) {
        std::fprintf(stderr, "app_bench: needs Xvfb and TESSALOOM_DEVSERVER naming the stand-in server\n");
        return 1;
    }
    XWatch watch(x.display());
    Xdo xdo(x.display());
    if (!watch.ok())
        return 1;

    // Start-up: the same returning user's home for every run of the application.
    const bool startRow = bench::selected("start to first window");
    const bool curlStartRow = bench::selected("libcurl alone: start");
    if (startRow || curlStartRow) {
        Home home;
        const auto env = asAUserRunsIt(home, x.display(), &server);
        const auto startUntilMapped = [&](const QString &program) {
            watch.drain();
            const auto start = Clock::now();
            QProcess process;
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(program, {});
            const auto window = watch.nextMapped(20s);
            const double ms = msSince(start);
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished(10000);
            return window ? ms : -1.0;
        };
        if (startRow) {
            const auto samples = bench::alternate(
                bench::count("TESSALOOM_BENCH_START_PAIRS", 40), 2, [&] { return startUntilMapped(applicationPath()); },
                [&] { return startUntilMapped(bareWindowPath()); });
            bench::report("start to first window", "application", "bare window", samples, 1.3);
        }
        if (curlStartRow) {
            const auto curlSamples = bench::alternate(
                bench::count("TESSALOOM_BENCH_START_PAIRS", 40), 2,
                [&] { return startUntilMapped(bareWindowWithCurlPath()); },
                [&] { return startUntilMapped(bareWindowPath()); });
            bench::report("libcurl alone: start", "with curl", "bare window", curlSamples, 0);
        }
    }

    // Memory after an idle spell, signed in with the deck loaded. The panel's measure needs its copy.
    const bool panelRow = bench::selected("Return to panel hidden");
    const int idleSeconds = bench::count("TESSALOOM_BENCH_IDLE_SECONDS", 30);
    int attempt = 0;
    // A bare window after the idle spell; the one with libcurl makes its request to the stand-in.
    const auto idleBareWindow = [&](const QString &program) {
        Home home;
        QProcess process;
        QProcessEnvironment env = asAUserRunsIt(home, x.display(), &server);
        env.insert(QStringLiteral("TESSALOOM_BENCH_CURL_URL"), server.baseUrl() + QStringLiteral("/api/deck"));
        process.setProcessEnvironment(env);
        process.start(program, {});
        Breakdown result;
        if (!process.waitForStarted(10000))
            return result;
        idle(idleSeconds);
        result = breakdown(process.processId());
        result.mb = residentMB(process.processId());
        process.terminate();
        process.waitForFinished(10000);
        return result;
    };
    std::unique_ptr<Home> panelHome;
    std::unique_ptr<App> panelApp;
    if (panelRow || bench::selected("memory after idle")) {
        // On a fresh Xvfb the first signed-in copy's panel did not get the keys sent below; a Qt
        // client that has come and gone first, as the start-up row's do, avoids that.
        if (!startRow) {
            Home home;
            QProcess process;
            process.setProcessEnvironment(asAUserRunsIt(home, x.display(), &server));
            watch.drain();
            process.start(bareWindowPath(), {});
            watch.nextMapped(20s);
            process.terminate();
            process.waitForFinished(10000);
        }
        std::printf("memory: resident set after %d s idle\n", idleSeconds);
        Breakdown lastApplication, lastBare;
        const auto samples = bench::alternate(
            bench::count("TESSALOOM_BENCH_MEMORY_PAIRS", 3), 0,
            [&] {
                // One signed-in copy at a time: an earlier one still running would keep the hotkey.
                panelApp.reset();
                panelHome.reset();
                auto home = std::make_unique<Home>();
                auto app = std::make_unique<App>(asAUserRunsIt(*home, x.display(), &server));
                const QString problem = signIn(*app, server, xdo, QStringLiteral("bench%1@example.com").arg(++attempt));
                if (!problem.isEmpty()) {
                    std::fprintf(stderr, "app_bench: %s\n%s\n", qPrintable(problem), app->output().constData());
                    return -1.0;
                }
                idle(idleSeconds);
                const double mb = residentMB(app->pid());
                lastApplication = breakdown(app->pid());
                printBreakdown("application", lastApplication);
                // The last signed-in run serves the panel's measure.
                panelApp = std::move(app);
                panelHome = std::move(home);
                return mb;
            },
            [&] {
                lastBare = idleBareWindow(bareWindowPath());
                printBreakdown("bare window", lastBare);
                return lastBare.mb;
            });
        bench::report("memory after idle", "application", "bare window", samples, 1.3, "MB");
        printLargestDifferences(lastApplication, lastBare);
    }
    if (bench::selected("libcurl alone: memory")) {
        Breakdown lastCurl, lastBare;
        const auto samples = bench::alternate(
            bench::count("TESSALOOM_BENCH_MEMORY_PAIRS", 3), 0,
            [&] {
                lastCurl = idleBareWindow(bareWindowWithCurlPath());
                return lastCurl.mb;
            },
            [&] {
                lastBare = idleBareWindow(bareWindowPath());
                return lastBare.mb;
            });
        bench::report("libcurl alone: memory", "with curl", "bare window", samples, 0, "MB");
        printLargestDifferences(lastCurl, lastBare, "bare window with libcurl");
    }

    // Return in the panel until the panel is unmapped.
    if (panelApp && panelRow) {
        std::vector<double> latencies;
        const int rounds = bench::count("TESSALOOM_BENCH_PANEL_ROUNDS", 200);
        for (int i = 0; i < rounds + 5; ++i) {
            watch.drain();
            watch.key(0xffe3, true);  // Control_L
            watch.key(0xffeb, true);  // Super_L
            watch.tap('c');
            watch.key(0xffeb, false);
            watch.key(0xffe3, false);
            const auto panel = watch.nextMapped(10s);
            if (!panel || !waitUntil([&] { return watch.focus() == *panel; }, 10s)) {
                std::fprintf(stderr, "app_bench: the panel did not open\n%s\n", panelApp->output().constData());
                break;
            }
            for (char c : QByteArray("buy oat milk"))
                watch.tap(c == ' ' ? 0x20 : xcb_keysym_t(c));
            watch.focus();  // a round trip: the X server has taken the keys
            // A moment for the field to take them, so that the clock times Return and not the typing.
            QThread::msleep(20);
            const auto start = Clock::now();
            watch.tap(0xff0d);  // Return
            watch.flush();
            if (!watch.unmapped(*panel, 10s)) {
                std::fprintf(stderr, "app_bench: the panel stayed open\n%s\n", panelApp->output().constData());
                break;
            }
            if (i >= 5)
                latencies.push_back(msSince(start));
        }
        bench::reportLatency("Return to panel hidden", latencies, 16);
    }
    return 0;
}
