/*
 * Exercises the update check against a small HTTP feed server running on a thread of this process.
 * Updater fetches the JSON feed, compares latestVersion with the running version and reports
 * through UpdateAlerts, opening the download page through Workspace when the user accepts. Both
 * are replaced process-wide by recording fakes in initTestCase and reset in cleanupTestCase. A
 * check is possible only after start and not while one runs, as canCheckForUpdates and its change
 * signal show, and CheckForUpdatesViewModel and CheckForUpdatesView follow them. init gives each
 * test a new server and empty records.
 */
#include "app/CheckForUpdatesViewModel.h"
#include "platform/gui/updater/UpdateAlerts.h"
#include "platform/gui/updater/UpdateFeed.h"
#include "platform/gui/updater/Updater.h"
#include "platform/gui/updater/UpdaterController.h"
#include "platform/gui/workspace/Workspace.h"
#include "views/CheckForUpdatesView.h"

#include <QAction>
#include <QSignalSpy>
#include <QTest>

#include <httplib.h>

#include <atomic>
#include <thread>

using namespace tessaloom::platform;
using tessaloom::app::CheckForUpdatesViewModel;
using tessaloom::views::CheckForUpdatesView;

namespace {

// A feed server on 127.0.0.1 in this process; each test sets what it answers.
class FeedServer final {
public:
    FeedServer()
    {
        // The handler runs on the server's thread; the counter is atomic, and status and body are
        // read under m_mutex because answer() sets them from the test thread.
        m_server.Get("/feed.json", [this](const httplib::Request &, httplib::Response &response) {
            ++m_requests;
            std::lock_guard lock(m_mutex);
            response.status = m_status;
            response.set_content(m_body, "application/json");
        });
        // One request per connection: a kept one would hold up stop() for the keep-alive time.
        m_server.set_keep_alive_max_count(1);
        // Binds to a free port chosen by the system, then waits until the thread is listening so
        // the first request cannot arrive too early.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FeedServer()
    {
        // stop makes listen_after_bind return, which lets the thread end and be joined.
        m_server.stop();
        m_thread.join();
    }
    void answer(int status, std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(m_port)); }
    int requests() const { return m_requests; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body;
    std::atomic<int> m_requests{0};
};

// Records the dialogs instead of showing them; answers the update offer with nextAnswer.
class RecordingAlerts final : public UpdateAlerts {
public:
    QStringList shown;
    // The user's reply to the next update offer; true leads the updater to open the download page.
    bool nextAnswer = false;
    void showUpToDate(const QString &current) override { shown << QStringLiteral("up to date %1").arg(current); }
    bool showUpdateAvailable(const QString &current, const UpdateFeedEntry &update) override
    {
        shown << QStringLiteral("available %1 over %2: %3").arg(update.latestVersion, current, update.notes);
        return nextAnswer;
    }
    void showCheckFailed(const QString &reason) override { shown << QStringLiteral("failed: %1").arg(reason); }
};

class RecordingWorkspace final : public Workspace {
public:
    QList<QUrl> opened;
    bool openUrl(const QUrl &url) override
    {
        opened << url;
        return true;
    }
};

// Builds the feed body by plain concatenation, so version and page are inserted without JSON
// escaping.
std::string feed(const std::string &version, const std::string &page = "https://tessaloom.example/download")
{
    return "{\"latestVersion\": \"" + version + "\", \"downloadPageURL\": \"" + page
           + "\", \"notes\": \"Faster sync.\"}";
}

}  // namespace

class TestUpdater final : public QObject {
    Q_OBJECT

    std::unique_ptr<FeedServer> m_server;
    RecordingAlerts m_alerts;
    RecordingWorkspace m_workspace;

    void checkAndWait(Updater &updater)
    {
        // The spy exists before the call so that a checkFinished emitted early is not missed; the
        // wait is bounded at 10 seconds.
        QSignalSpy finished(&updater, &Updater::checkFinished);
        updater.checkForUpdates();
        QVERIFY(finished.wait(10000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        UpdateAlerts::setShared(&m_alerts);
        Workspace::setShared(&m_workspace);
    }
    void cleanupTestCase()
    {
        UpdateAlerts::setShared(nullptr);
        Workspace::setShared(nullptr);
    }
    void init()
    {
        m_server = std::make_unique<FeedServer>();
        // Assigning a fresh RecordingAlerts clears the recorded dialogs and the answer while the
        // same object stays registered as shared.
        m_alerts = RecordingAlerts();
        m_workspace.opened.clear();
    }

    void check_tellsTheOutcome_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("download");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QList<QUrl>>("opened");
        const QList<QUrl> page{QUrl(QStringLiteral("https://tessaloom.example/download"))};
        QTest::newRow("newer, user opens the page") << 200 << QByteArray::fromStdString(feed("1.10.0")) << true
                                                    << "available 1.10.0 over 1.9.2: Faster sync." << page;
        QTest::newRow("newer, user declines") << 200 << QByteArray::fromStdString(feed("1.9.3")) << false
                                              << "available 1.9.3 over 1.9.2: Faster sync." << QList<QUrl>();
        QTest::newRow("same") << 200 << QByteArray::fromStdString(feed("1.9.2")) << true << "up to date 1.9.2"
                              << QList<QUrl>();
        QTest::newRow("same, shorter spelling")
            << 200 << QByteArray::fromStdString(feed("1.9.2.0")) << true << "up to date 1.9.2" << QList<QUrl>();
        QTest::newRow("older") << 200 << QByteArray::fromStdString(feed("1.8.9")) << true << "up to date 1.9.2"
                               << QList<QUrl>();
        QTest::newRow("server error") << 500 << QByteArray("oops") << true << "failed: the feed answered HTTP 500"
                                      << QList<QUrl>();
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << true << "failed: the feed is not JSON"
                                  << QList<QUrl>();
        QTest::newRow("no version") << 200 << QByteArray("{\"downloadPageURL\": \"https://x.example/\"}") << true
                                    << "failed: the feed has no readable latestVersion" << QList<QUrl>();
        QTest::newRow("unreadable version") << 200 << QByteArray::fromStdString(feed("2.0-beta")) << true
                                            << "failed: the feed has no readable latestVersion" << QList<QUrl>();
        QTest::newRow("download page not http(s)")
            << 200 << QByteArray::fromStdString(feed("9.0", "file:///etc/passwd")) << true
            << "failed: the feed's downloadPageURL is not an http(s) URL" << QList<QUrl>();
        QTest::newRow("download page a script")
            << 200 << QByteArray::fromStdString(feed("9.0", "javascript:alert(1)")) << true
            << "failed: the feed's downloadPageURL is not an http(s) URL" << QList<QUrl>();
    }
    void check_tellsTheOutcome()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, download);
        QFETCH(QString, shown);
        m_server->answer(status, body.toStdString());
        m_alerts.nextAnswer = download;
        Updater updater(m_server->url(), QStringLiteral("1.9.2"));
        updater.start();
        // Failures are also logged as a warning; ignoreMessage both expects that warning and keeps
        // it out of the output.
        if (shown.startsWith(QLatin1String("failed")))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("update check failed")));
        checkAndWait(updater);
        QCOMPARE(m_alerts.shown.size(), 1);
        QVERIFY2(m_alerts.shown.first().startsWith(shown), qPrintable(m_alerts.shown.first()));
        QTEST(m_workspace.opened, "opened");
        // After any outcome, including a failure, a new check may start.
        QVERIFY(updater.canCheckForUpdates());
    }

    void unreachableFeed_tellsAFailure()
    {
        const QUrl url = m_server->url();
        // Destroying the server closes its port, so the fetch cannot connect.
        m_server.reset();  // nothing listens there any more
        Updater updater(url, QStringLiteral("1.0"));
        updater.start();
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("update check failed: the feed could not be fetched")));
        checkAndWait(updater);
        QCOMPARE(m_alerts.shown.size(), 1);
        QVERIFY(m_alerts.shown.first().startsWith(QLatin1String("failed: the feed could not be fetched")));
    }

    void canCheck_isFalseWhileACheckRuns()
    {
        m_server->answer(200, feed("1.0"));
        Updater updater(m_server->url(), QStringLiteral("1.0"));
        QVERIFY(!updater.canCheckForUpdates());  // not started yet
        updater.start();
        QVERIFY(updater.canCheckForUpdates());
        QSignalSpy changes(&updater, &Updater::canCheckForUpdatesChanged);
        QSignalSpy finished(&updater, &Updater::checkFinished);
        updater.checkForUpdates();
        // The value turns false as soon as the check starts, before the reply arrives.
        QVERIFY(!updater.canCheckForUpdates());
        updater.checkForUpdates();  // ignored while one runs
        QVERIFY(finished.wait(10000));
        // Exactly two changes, to false at the start and back to true at the end; the ignored
        // second call sent no request, as the server's count of one shows.
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes.at(0).first().toBool(), false);
        QCOMPARE(changes.at(1).first().toBool(), true);
        QCOMPARE(m_server->requests(), 1);
        QCOMPARE(m_alerts.shown.size(), 1);
    }

    void withoutAUsableFeed_noCheckIsPossible_data()
    {
        QTest::addColumn<QUrl>("feedUrl");
        QTest::newRow("none") << QUrl();
        QTest::newRow("not http(s)") << QUrl(QStringLiteral("file:///tmp/feed.json"));
    }
    void withoutAUsableFeed_noCheckIsPossible()
    {
        QFETCH(QUrl, feedUrl);
        // An empty URL gives no warning, while a non-http(s) one is logged.
        if (!feedUrl.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not an http\\(s\\) URL")));
        // true asks the controller to start the updater at once, so it reports started even though
        // no check can run.
        UpdaterController controller(true, feedUrl, QStringLiteral("1.0"));
        QVERIFY(controller.updater().isStarted());
        QVERIFY(!controller.updater().canCheckForUpdates());
        controller.updater().checkForUpdates();
        // The short wait shows that no check runs later from the event loop either.
        QTest::qWait(50);
        QVERIFY(m_alerts.shown.isEmpty());
    }

    void controller_startsTheUpdaterOnlyWhenAsked()
    {
        UpdaterController idle(false, m_server->url(), QStringLiteral("1.0"));
        QVERIFY(!idle.updater().canCheckForUpdates());
        idle.startUpdater();
        QVERIFY(idle.updater().canCheckForUpdates());
    }

    void configuredFeedUrl_environmentWins()
    {
        // The variable is removed again after the comparison so later tests see no configured
        // feed.
        qputenv("TESSALOOM_UPDATE_FEED_URL", "http://127.0.0.1:1/feed.json");
        QCOMPARE(UpdaterController::configuredFeedUrl(), QUrl(QStringLiteral("http://127.0.0.1:1/feed.json")));
        qunsetenv("TESSALOOM_UPDATE_FEED_URL");
    }

    void versions_compareNumerically_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("sign");
        // sign is the expected sign of compare(a, b): 1.10.0 beats 1.9.0 because parts compare as
        // numbers, and 2.0 equals 2.0.0.
        QTest::newRow("minor by number") << "1.10.0"
                                         << "1.9.0" << 1;
        QTest::newRow("trailing zero") << "2.0"
                                       << "2.0.0" << 0;
        QTest::newRow("patch") << "0.1.0"
                               << "0.1.1" << -1;
    }
    void versions_compareNumerically()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, sign);
        const int result = QVersionNumber::compare(*parseVersion(a), *parseVersion(b));
        // (result > 0) - (result < 0) reduces any comparison result to -1, 0 or 1.
        QCOMPARE((result > 0) - (result < 0), sign);
        QVERIFY(!parseVersion(QStringLiteral("1.2.3.4.5")));
        QVERIFY(!parseVersion(QStringLiteral("v1.2")));
        QVERIFY(!parseVersion(QStringLiteral("")));
    }

    void viewModel_mirrorsTheUpdater()
    {
        m_server->answer(200, feed("1.0"));
        Updater updater(m_server->url(), QStringLiteral("1.0"));
        CheckForUpdatesViewModel before(updater);
        QVERIFY(!before.canCheckForUpdates());

        updater.start();
        QVERIFY(before.canCheckForUpdates());
        // A view model created after start reads the current value when it is built, not only from
        // later signals.
        CheckForUpdatesViewModel after(updater);  // takes the current value at once
        QVERIFY(after.canCheckForUpdates());

        QSignalSpy told(&after, &CheckForUpdatesViewModel::canCheckForUpdatesChanged);
        checkAndWait(updater);
        // The view model repeats the updater's two changes in the same order, false then true.
        QCOMPARE(told.count(), 2);
        QCOMPARE(told.at(0).first().toBool(), false);
        QCOMPARE(told.at(1).first().toBool(), true);
    }

    void view_isACommandEnabledOnlyWhileACheckMayStart()
    {
        m_server->answer(200, feed("1.0"));
        Updater updater(m_server->url(), QStringLiteral("1.0"));
        CheckForUpdatesView view(updater);
        // The command's title, and its enabled state following canCheckForUpdates: off before
        // start and while its own check runs, on otherwise.
        QCOMPARE(view.action()->text(), QStringLiteral("Check for Updates…"));
        QVERIFY(!view.action()->isEnabled());
        updater.start();
        QVERIFY(view.action()->isEnabled());

        QSignalSpy finished(&updater, &Updater::checkFinished);
        view.action()->trigger();
        QVERIFY(!view.action()->isEnabled());
        QVERIFY(finished.wait(10000));
        QVERIFY(view.action()->isEnabled());
        // Triggering the command runs a full check, which here ends with the single up-to-date
        // alert.
        QCOMPARE(m_alerts.shown, QStringList{QStringLiteral("up to date 1.0")});
    }
};

// QTEST_MAIN creates a full application object because the view builds a QAction.
QTEST_MAIN(TestUpdater)
#include "tst_updater.moc"
