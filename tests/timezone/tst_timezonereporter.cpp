/*
 * Drives TimezoneReporter through launches and identity events. It uses a scripted transport that
 * can refuse reports, a fake identity client whose signed-in user the tests set or switch, and a
 * probe that shows when an event has reached the reporter. init() builds a fresh reporter whose
 * zone callback reads m_zone each time it is called. Each test then calls start(), which starts
 * the reporter and only then subscribes the probe. Tests check what the transport was sent, what
 * lastReported() holds and which debug lines the reporter's category logged.
 */
#include "timezone/TimezoneReporter.h"

#include "common/FakeIdentityClient.h"
#include "common/IdentityEventProbe.h"
#include "common/LogCapture.h"

#include <QLoggingCategory>
#include <QTest>

#include <deque>

using namespace tessaloom::timezone;
using tessaloom::platform::IdentitySession;

namespace {

// Answers scripted results in order (true once the script runs out) and records every name and
// how many answers it gave. The reporter takes an answer in the turn it is given.
class ScriptedTimezoneTransport final : public TimezoneTransport {
public:
    // Consumed front first, one per report; once empty, every further report is accepted.
    std::deque<bool> answers;
    QStringList sent;
    // Incremented just before the answer is returned, so waiting on it means the report has been
    // answered, not only sent.
    int answered = 0;

    QCoro::Task<bool> reportTimezone(QString name) override
    {
        sent.append(name);
        bool answer = true;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        ++answered;
        co_return answer;
    }
};

// Built by literal concatenation with the bundle ID macro; it must equal the reporter's logging
// category for logLines() and enableDebug() to see its lines.
const char *const kCategory = TESSALOOM_BUNDLE_ID ".TimezoneReporter";

// The test environment turns debug lines off; this category is the subject of some tests.
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;
// Qt calls the filter for each category. The previous filter runs first so its settings still
// apply, and then debug output is forced on for kCategory alone.
void enableDebug(QLoggingCategory *category)
{
    if (g_previousFilter)
        g_previousFilter(category);
    if (QLatin1String(category->categoryName()) == QLatin1String(kCategory))
        category->setEnabled(QtDebugMsg, true);
}

// Used as either side of the session pairs in the sessionEvent rows.
const IdentitySession kSession{QStringLiteral("s1"), QStringLiteral("u1")};

}  // namespace

// Lets QTest data columns hold an optional session.
Q_DECLARE_METATYPE(std::optional<IdentitySession>)

class TestTimezoneReporter final : public QObject {
    Q_OBJECT

    std::unique_ptr<tessaloom::testing::LogCapture> m_log;
    // Only the lines logged under kCategory, so other categories cannot make the exact comparisons
    // fail.
    QStringList logLines() const { return m_log->messages(QLatin1String(kCategory)); }

    QString m_zone;
    std::unique_ptr<tessaloom::testing::FakeIdentityClient> m_identity;

    // Unlike switchTo, this sets who is signed in before start() or before a hand-published event,
    // so the reporter finds that user when it checks.
    void setUserQuietly(std::optional<QString> id) { m_identity->setCurrentUserId(std::move(id)); }
    // Signs `id` in (none: out) and publishes the session change.
    void switchTo(std::optional<QString> id) { m_identity->switchToUser(std::move(id)); }
    std::shared_ptr<ScriptedTimezoneTransport> m_transport;
    std::unique_ptr<TimezoneReporter> m_reporter;
    // Subscribed after the reporter's listener: once it has seen an event, so has the listener.
    std::unique_ptr<tessaloom::testing::IdentityEventProbe> m_probe;

    // Tests call this rather than m_reporter->start() alone, so that the probe exists and counts
    // only events published after the reporter is listening.
    void start()
    {
        m_reporter->start();
        m_probe = std::make_unique<tessaloom::testing::IdentityEventProbe>(*m_identity);
    }

private Q_SLOTS:
    // Installed once for the test case; the returned filter is kept so enableDebug can chain to
    // it.
    void initTestCase() { g_previousFilter = QLoggingCategory::installFilter(enableDebug); }

    void init()
    {
        m_log = std::make_unique<tessaloom::testing::LogCapture>();
        m_zone = QStringLiteral("Europe/Berlin");
        m_identity = std::make_unique<tessaloom::testing::FakeIdentityClient>();
        m_identity->installAsShared();
        m_transport = std::make_shared<ScriptedTimezoneTransport>();
        // The lambda captures this and returns m_zone at call time, so a test that changes m_zone
        // later changes what the next report sends.
        m_reporter = std::make_unique<TimezoneReporter>(m_transport, [this] { return m_zone; });
    }

    // The probe and the reporter both listen to m_identity, so they are destroyed before it; the
    // transport goes last because the reporter holds it too.
    void cleanup()
    {
        m_probe.reset();
        m_log.reset();
        m_reporter.reset();
        m_identity.reset();
        m_transport.reset();
    }

    void launch_signedIn_reportsOnceAndLogs()
    {
        setUserQuietly(QStringLiteral("u1"));
        start();
        // A second start() must not send a second launch report, so exactly one name reaches the
        // transport.
        m_reporter->start();
        QTRY_COMPARE(m_transport->answered, 1);
        QCOMPARE(m_transport->sent, QStringList{"Europe/Berlin"});
        QCOMPARE(m_reporter->lastReported(), QStringLiteral("Europe/Berlin"));
        QCOMPARE(logLines(), QStringList{"reported timezone Europe/Berlin"});
    }

    void secondStart_addsNoListener()
    {
        // With all three refused, lastReported() stays empty, so each handled sign-in would send
        // again.
        m_transport->answers = {false, false, false};  // refused reports leave nothing that would hide a second send
        start();
        m_reporter->start();
        // Launching signed out sends nothing; this one sign-in event is the only trigger, so two
        // listeners would show up as two sends.
        switchTo(QStringLiteral("u1"));
        QTRY_COMPARE(m_probe->seen(), 1);
        QCOMPARE(m_transport->sent.size(), 1);
    }

    void launch_signedOut_reportsAtTheSignIn()
    {
        m_transport->answers = {false, false};  // a launch report, refused, would be sent again at the sign-in
        start();
        switchTo(QStringLiteral("u1"));
        QTRY_COMPARE(m_probe->seen(), 1);
        // The launch found nobody signed in, so the one answered report belongs to the sign-in.
        QTRY_COMPARE(m_transport->answered, 1);
        QCOMPARE(m_transport->sent, QStringList{"Europe/Berlin"});
    }

    // Each row gives the event's previous and current session, whether a user is signed in when it
    // is handled, and whether one report follows. Only going from no session to a session, with a
    // user signed in at that moment, reports.
    void sessionEvent_data()
    {
        QTest::addColumn<std::optional<IdentitySession>>("previous");
        QTest::addColumn<std::optional<IdentitySession>>("current");
        QTest::addColumn<bool>("userPresent");
        QTest::addColumn<bool>("reports");

        const std::optional<IdentitySession> none;
        QTest::newRow("sign-in") << none << std::optional(kSession) << true << true;
        QTest::newRow("switch between sessions") << std::optional(kSession) << std::optional(kSession) << true << false;
        QTest::newRow("sign-out") << std::optional(kSession) << none << false << false;
        QTest::newRow("no session before or after") << none << none << true << false;
        QTest::newRow("sign-in, but nobody signed in by now") << none << std::optional(kSession) << false << false;
    }

    void sessionEvent()
    {
        QFETCH(std::optional<IdentitySession>, previous);
        QFETCH(std::optional<IdentitySession>, current);
        QFETCH(bool, userPresent);
        QFETCH(bool, reports);

        start();
        // The reporter consults the current user as well as the event, so the "nobody signed in by
        // now" row must not report despite its sign-in pair.
        setUserQuietly(userPresent ? std::optional<QString>("u1") : std::nullopt);
        // Published by hand so that any previous/current pair can be tried, including session to
        // session.
        m_identity->publishIdentityEvent({previous, current});
        QTRY_COMPARE(m_probe->seen(), 1);
        // For rows expecting zero, the check is meaningful because the probe has seen the event,
        // and the reporter's listener ran before the probe's.
        QTRY_COMPARE(m_transport->sent.size(), reports ? 1 : 0);
    }

    // Once Berlin has been accepted, lastReported() matches it. The later sign-ins, including one
    // by u2, therefore send nothing.
    void acceptedName_isNotSentAgain_evenForAnotherUser()
    {
        setUserQuietly(QStringLiteral("u1"));
        start();
        QTRY_COMPARE(m_transport->sent.size(), 1);
        switchTo(std::nullopt);
        switchTo(QStringLiteral("u1"));
        switchTo(std::nullopt);
        switchTo(QStringLiteral("u2"));
        // Four published events: two sign-outs and two sign-ins.
        QTRY_COMPARE(m_probe->seen(), 4);
        QCOMPARE(m_transport->sent.size(), 1);
    }

    void zone_isReadAtTheMomentOfReporting()
    {
        setUserQuietly(QStringLiteral("u1"));
        start();
        QTRY_COMPARE(m_transport->sent.size(), 1);
        m_zone = QStringLiteral("America/New_York");  // a change alone is not reported
        switchTo(std::nullopt);
        QTRY_COMPARE(m_probe->seen(), 1);
        QCOMPARE(m_transport->sent.size(), 1);
        switchTo(QStringLiteral("u1"));
        // The zone is read when the sign-in is handled; New York differs from the last accepted
        // name, so it is sent and recorded.
        QTRY_COMPARE(m_transport->sent, (QStringList{"Europe/Berlin", "America/New_York"}));
        QCOMPARE(m_reporter->lastReported(), QStringLiteral("America/New_York"));
    }

    void refusedReport_changesNothing_andTheNextSignInTriesAgain()
    {
        m_transport->answers = {false};
        setUserQuietly(QStringLiteral("u1"));
        start();
        QTRY_COMPARE(m_transport->answered, 1);
        // A refused report leaves lastReported() empty and logs nothing.
        QCOMPARE(m_reporter->lastReported(), std::nullopt);
        QVERIFY(logLines().isEmpty());

        switchTo(std::nullopt);
        switchTo(QStringLiteral("u1"));
        // The script is now empty, so this second send of Berlin is accepted.
        QTRY_COMPARE(m_transport->sent.size(), 2);
        QCOMPARE(m_reporter->lastReported(), QStringLiteral("Europe/Berlin"));
    }

    // An empty zone name is skipped both at launch and at the later sign-in.
    void emptyZoneName_isNotSent()
    {
        m_zone.clear();
        setUserQuietly(QStringLiteral("u1"));
        start();
        switchTo(std::nullopt);
        switchTo(QStringLiteral("u1"));
        QTRY_COMPARE(m_probe->seen(), 2);  // the launch and the sign-in have both been handled
        QVERIFY(m_transport->sent.isEmpty());
    }

    void systemTimeZoneName_followsTheEnvironment()
    {
        // systemTimeZoneName() follows TZ from one call to the next. The prior value is saved so
        // it can be restored afterwards.
        const QByteArray saved = qgetenv("TZ");
        qputenv("TZ", "Asia/Tokyo");
        const QString name = TimezoneReporter::systemTimeZoneName();
        qputenv("TZ", "Pacific/Auckland");
        const QString later = TimezoneReporter::systemTimeZoneName();
        // A null QByteArray means TZ was unset, which is different from set to empty, so the
        // variable is removed rather than set empty.
        if (saved.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", saved);
        QCOMPARE(name, QStringLiteral("Asia/Tokyo"));
        QCOMPARE(later, QStringLiteral("Pacific/Auckland"));
    }
};

// No GUI application is needed; the event loop runs the coroutines and QTRY waits.
QTEST_GUILESS_MAIN(TestTimezoneReporter)
#include "tst_timezonereporter.moc"
