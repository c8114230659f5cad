/*
 * Drives DeckService's refresh logic with scripted fakes and checks its published state.
 * ScriptedDeckTransport hands out queued outcomes, counts calls, and can hold each fetch until
 * release(). FakeIdentityClient sets or switches the signed-in user, ManualSleeper stands in for
 * the periodic loop's sleep, and the clock is a lambda returning m_now, which advance moves. init
 * builds a fresh service for each test, with no periodic loop unless a test calls makeService
 * again. The tests cover the 45 s and rate-limit gates, how each fetch outcome maps onto state,
 * the deck and the rate limit, change notification, the values derived from state, and how fetches
 * behave across user switches, the periodic loop and destruction mid-fetch.
 */
#include "deck/DeckService.h"

#include "common/FakeIdentityClient.h"
#include "common/IdentityEventProbe.h"
#include "common/LogCapture.h"
#include "common/ScriptedDeckTransport.h"

#include "support/Completion.h"
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

using namespace tessaloom::deck;
using State = DeckService::State;

// Lets std::optional<double> be a data-table column for the rate-limit tests.
Q_DECLARE_METATYPE(std::optional<double>)

namespace tessaloom::deck {
// Readable failures for QCOMPARE.
char *toString(const DeckService::State &state)
{
    // QTest looks up this overload by argument-dependent lookup to print State values when a
    // QCOMPARE fails; the buffer comes from qstrdup, which uses new[], which is what QTest frees
    // it with.
    QString text;
    // Loaded, Error, Idle and Loading are checked in turn, and whatever remains prints as "empty".
    if (const auto *loaded = state.as<DeckService::State::Loaded>())
        text = QStringLiteral("loaded(%1 tasks)").arg(loaded->deck.items.size());
    else if (const auto *error = state.as<DeckService::State::Error>())
        text = QStringLiteral("error(%1)").arg(error->message);
    else if (state.is<DeckService::State::Idle>())
        text = QStringLiteral("idle");
    else if (state.is<DeckService::State::Loading>())
        text = QStringLiteral("loading");
    else
        text = QStringLiteral("empty");
    // Converts to UTF-8 before copying, so an error message with non-Latin-1 characters prints
    // whole.
    return qstrdup(text.toUtf8().constData());
}
}  // namespace tessaloom::deck

namespace {

// The same millisecond count that the JSON date tests expect for 2024-03-05T10:00:00Z; every test
// starts its clock here.
const QDateTime kStart = QDateTime::fromMSecsSinceEpoch(1709632800000, Qt::UTC);
// NaN marks "not set" in double columns, and rows test it with std::isnan, because NaN compares
// unequal even to itself.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A task titled "Task <id>" with no project and no tag; only the id and status vary between tasks.
DeckTask task(const char *id, DeckItemStatus status = DeckItemStatus::Ready)
{
    return DeckTask{QString::fromLatin1(id), QStringLiteral("Task ") + QLatin1String(id), std::nullopt, std::nullopt,
                    status};
}

// remainingHours and generatedAt are fixed so decks differ only in items, attentionCount and
// overflowCount, which keeps equality checks about what a row changes.
Deck deckOf(QList<DeckTask> items, qint64 attention = 2, qint64 overflow = 0)
{
    Deck deck;
    deck.items = std::move(items);
    deck.attentionCount = attention;
    deck.overflowCount = overflow;
    deck.remainingHours = 1.5;
    deck.generatedAt = kStart;
    return deck;
}

// kGood has attention 3, which is what flaggedCount reports; kEmpty has no items, so loading it
// yields State::empty, and flaggedCount reads its attention count of 5, not its overflow of 7.
const Deck kGood = deckOf({task("a"), task("b")}, 3);
const Deck kOther = deckOf({task("c")}, 1);
const Deck kEmpty = deckOf({}, 5, 7);

// A sleep that ends only when the test says so, recording what was asked.
class ManualSleeper final {
public:
    // requests records every sleep duration in order; sleeping counts sleeps that have started and
    // not yet been woken.
    QList<std::chrono::milliseconds> requests;
    int sleeping = 0;

    DeckService::Sleep function()
    {
        // The returned function captures this, so the sleeper must outlive any loop that may still
        // call it; cleanup wakes the loop before resetting the sleeper.
        return [this](std::chrono::milliseconds duration) { return sleepOn(this, duration); };
    }
    void wake()
    {
        // Takes the pending completion out before completing it, so a sleep that starts while the
        // woken one resumes is stored fresh, and a second wake with nothing pending does nothing.
        if (auto wakeUp = std::exchange(m_wakeUp, std::nullopt))
            wakeUp->complete(true);
    }

private:
    // Records the request, raises the sleeping count, keeps a copy of the completion for wake(),
    // then suspends; a new sleep replaces any stored completion, so only the latest sleep can be
    // woken.
    static QCoro::Task<> sleepOn(ManualSleeper *self, std::chrono::milliseconds duration)
    {
        self->requests.append(duration);
        ++self->sleeping;
        tessaloom::support::Completion<bool> wakeUp;
        self->m_wakeUp = wakeUp;
        co_await wakeUp;
        --self->sleeping;
    }

    std::optional<tessaloom::support::Completion<bool>> m_wakeUp;
};

// Adjacent string literals join the bundle-id macro and ".DeckService" at compile time; logLines
// filters captured messages by this name.
const char *const kCategory = TESSALOOM_BUNDLE_ID ".DeckService";

// The test environment turns debug lines off; this category is the subject of some tests.
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;
// Runs the previously installed filter first so its settings still apply, then turns debug output
// on for the service's category only.
void enableServiceDebug(QLoggingCategory *category)
{
    if (g_previousFilter)
        g_previousFilter(category);
    if (QLatin1String(category->categoryName()) == QLatin1String(kCategory))
        category->setEnabled(QtDebugMsg, true);
}

}  // namespace

class TestDeckService final : public QObject {
    Q_OBJECT

    std::unique_ptr<tessaloom::testing::LogCapture> m_log;
    QStringList logLines() const { return m_log->messages(QLatin1String(kCategory)); }

    QDateTime m_now;
    std::unique_ptr<tessaloom::testing::FakeIdentityClient> m_identity;

    // Changes the user through setCurrentUserId, for tests that need someone signed in before
    // start or between sleeps rather than the session-change path that switchTo drives.
    void setUserQuietly(std::optional<QString> id) { m_identity->setCurrentUserId(std::move(id)); }
    // Signs `id` in (none: out) and publishes the session change.
    void switchTo(std::optional<QString> id) { m_identity->switchToUser(std::move(id)); }
    // Shared ownership, because the service is handed the same pointer and keeps it.
    std::shared_ptr<ScriptedDeckTransport> m_transport;
    std::unique_ptr<ManualSleeper> m_sleeper;
    std::unique_ptr<DeckService> m_service;

    // periodic is in seconds: 300.0 becomes a 300000 ms sleep request. The clock lambda reads
    // m_now, so advance moves the service's time. 45.0 is the minimum spacing that the gate tests
    // probe.
    void makeService(std::optional<double> periodic = std::nullopt)
    {
        m_service = std::make_unique<DeckService>(
            m_transport, periodic, [this] { return m_now; }, 45.0, m_sleeper->function());
    }
    // Only for fetches that are not held: the returned task must be ready at once, so the
    // assertions that follow see the final state.
    void runRefresh(bool force)
    {
        auto task = m_service->refresh(force);
        QVERIFY2(task.isReady(), "an unheld fetch should finish at once");
    }
    // Rounds to whole milliseconds, e.g. 44.9 s becomes 44900 ms, so boundary rows such as 44.9
    // and 45.0 stay exact.
    void advance(double seconds) { m_now = m_now.addMSecs(std::llround(seconds * 1000)); }

private Q_SLOTS:
    // Installed once per test case, keeping the earlier filter so enableServiceDebug can chain to
    // it.
    void initTestCase() { g_previousFilter = QLoggingCategory::installFilter(enableServiceDebug); }

    // Every test gets a fresh clock, log capture, identity, transport and sleeper; the identity is
    // installed as the shared client before the service is built.
    void init()
    {
        m_now = kStart;
        m_log = std::make_unique<tessaloom::testing::LogCapture>();
        m_identity = std::make_unique<tessaloom::testing::FakeIdentityClient>();
        m_identity->installAsShared();
        m_transport = std::make_shared<ScriptedDeckTransport>();
        m_sleeper = std::make_unique<ManualSleeper>();
        makeService();
    }

    // The order matters: the service goes first, then any held fetch or sleeping loop is released
    // and posted events are run, and only then are the fakes those coroutines point at destroyed.
    void cleanup()
    {
        m_log.reset();
        m_service.reset();
        // A test that failed half way may have left a fetch held or the refresh loop asleep: let
        // them go on (they find the service gone and end) before what they point at goes away.
        m_transport->hold = false;
        m_transport->release();
        m_sleeper->wake();
        QCoreApplication::sendPostedEvents();
        m_identity.reset();
        m_transport.reset();
        m_sleeper.reset();
    }

    // --- gates ---------------------------------------------------------------------------

    void refresh_gates_data()
    {
        // Gate table. A fetch happens when forced, or when at least 45 s have passed since the
        // last fetch and any rate limit has ended; both bounds are inclusive (45.0 and 0.0 fetch).
        // A negative lastFetchAgo puts the last fetch in the future, which blocks unforced
        // refreshes.
        QTest::addColumn<double>("lastFetchAgo");    // seconds before now; NaN: none
        QTest::addColumn<double>("rateLimitedFor");  // seconds after now; NaN: none
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("fetches");

        QTest::newRow("first fetch") << kNone << kNone << false << true;
        QTest::newRow("44.9 s after the last") << 44.9 << kNone << false << false;
        QTest::newRow("45.0 s after the last") << 45.0 << kNone << false << true;
        QTest::newRow("forced 1 s after the last") << 1.0 << kNone << true << true;
        QTest::newRow("wall clock went back") << -10.0 << kNone << false << false;
        QTest::newRow("forced, wall clock went back") << -10.0 << kNone << true << true;
        QTest::newRow("rate-limited for 1 s more") << kNone << 1.0 << false << false;
        QTest::newRow("forced while rate-limited") << 1.0 << 100.0 << true << true;
        QTest::newRow("rate limit ends now") << kNone << 0.0 << false << true;
        // The rate limit ended 5 s ago but the last fetch was only 10 s ago, so the 45 s gate
        // still skips the refresh.
        QTest::newRow("rate limit passed, 45 s gate not") << 10.0 << -5.0 << false << false;
        QTest::newRow("rate limit passed, 45 s gate too") << 60.0 << -5.0 << false << true;
    }

    void refresh_gates()
    {
        QFETCH(double, lastFetchAgo);
        QFETCH(double, rateLimitedFor);
        QFETCH(bool, force);
        QFETCH(bool, fetches);

        // Seeds the gates through setters, relative to the current clock, before any fetch.
        if (!std::isnan(lastFetchAgo))
            m_service->setLastFetch(m_now.addMSecs(-std::llround(lastFetchAgo * 1000)));
        if (!std::isnan(rateLimitedFor))
            m_service->setRateLimitedUntil(m_now.addMSecs(std::llround(rateLimitedFor * 1000)));
        const auto lastFetchBefore = m_service->lastFetch();
        // One outcome is queued so that a fetch, if the gates allow it, ends loaded.
        m_transport->outcomes.push_back(DeckFetchOutcome::loaded(kGood));

        QSignalSpy anySignal(m_service.get(), &DeckService::stateChanged);
        QSignalSpy lastFetchSpy(m_service.get(), &DeckService::lastFetchChanged);
        runRefresh(force);

        // calls counts fetches that reached the transport, so 0 means the gates stopped the
        // refresh.
        QCOMPARE(m_transport->calls, fetches ? 1 : 0);
        if (fetches) {
            QCOMPARE(m_service->state(), State::loaded(kGood));
            // lastFetch is the clock time of the answer, which here equals now because the clock
            // does not move during the fetch.
            QCOMPARE(m_service->lastFetch(), m_now);
        } else {
            // A skipped call changes nothing and logs nothing.
            QCOMPARE(anySignal.count(), 0);
            QCOMPARE(lastFetchSpy.count(), 0);
            QCOMPARE(m_service->state(), State::idle());
            QCOMPARE(m_service->lastFetch(), lastFetchBefore);
            QVERIFY(logLines().isEmpty());
        }
    }

    // While a fetch is in flight, any further refresh, even a forced one, returns a ready task
    // without a second transport call; the first task finishes only after release.
    void refresh_whileInFlight_returnsAtOnceEvenWhenForced()
    {
        m_transport->hold = true;
        m_transport->outcomes.push_back(DeckFetchOutcome::loaded(kGood));
        auto first = m_service->refresh(false);
        QVERIFY(!first.isReady());
        QVERIFY(m_service->isRefreshing());
        QCOMPARE(m_service->state(), State::loading());

        auto forced = m_service->refresh(true);
        QVERIFY2(forced.isReady(), "a forced refresh must not wait for the fetch in flight");
        auto unforced = m_service->refresh(false);
        QVERIFY(unforced.isReady());
        QCOMPARE(m_transport->calls, 1);

        m_transport->release();
        QTRY_VERIFY(first.isReady());
        QVERIFY(!m_service->isRefreshing());
        QCOMPARE(m_service->state(), State::loaded(kGood));
        QCOMPARE(m_transport->calls, 1);
    }

    // With a good deck already shown, a refresh does not publish loading: the state and its signal
    // stay put until the answer replaces the deck, which publishes exactly one change.
    void refresh_withLastGood_keepsStateWhileFetching()
    {
        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood), DeckFetchOutcome::loaded(kOther)};
        runRefresh(false);
        QSignalSpy stateSpy(m_service.get(), &DeckService::stateChanged);
        m_transport->hold = true;
        auto second = m_service->refresh(true);
        QCOMPARE(m_service->state(), State::loaded(kGood));
        QCOMPARE(stateSpy.count(), 0);
        m_transport->release();
        QTRY_VERIFY(second.isReady());
        QCOMPARE(m_service->state(), State::loaded(kOther));
        QCOMPARE(stateSpy.count(), 1);
    }

    // --- outcomes ------------------------------------------------------------------------

    void refresh_outcome_data()
    {
        // Outcome table. Loaded replaces the deck, clears the rate limit, and gives State::empty
        // when there are no items. Transient keeps any previous deck, or shows an error when there
        // is none. RateLimited sets the limit to the answer time plus the delay, or 45 s with no
        // delay. Unauthorized goes idle and drops the deck. Transient and unauthorized keep an
        // existing limit.
        QTest::addColumn<std::optional<Deck>>("lastGoodBefore");
        QTest::addColumn<double>("rateLimitedBefore");  // seconds after the start; NaN: none
        QTest::addColumn<DeckFetchOutcome>("outcome");
        QTest::addColumn<State>("state");
        QTest::addColumn<std::optional<Deck>>("lastGood");
        QTest::addColumn<double>("rateLimitedAfter");  // seconds after the answer; NaN: none
        QTest::addColumn<bool>("hasDeckItems");
        QTest::addColumn<qint64>("flaggedCount");

        const std::optional<Deck> none;
        // The message uses a typographic apostrophe (U+2019), and states compare exactly, so the
        // text must match character for character.
        const State unreachable = State::error(QStringLiteral("Couldn\u2019t reach Tessaloom."));
        QTest::newRow("loaded with tasks") << none << kNone << DeckFetchOutcome::loaded(kGood) << State::loaded(kGood)
                                           << std::optional(kGood) << kNone << true << qint64(3);
        QTest::newRow("loaded without tasks, overflow 7")
            << none << kNone << DeckFetchOutcome::loaded(kEmpty) << State::empty() << std::optional(kEmpty) << kNone
            << false << qint64(5);
        QTest::newRow("loaded clears the rate limit")
            << none << 500.0 << DeckFetchOutcome::loaded(kGood) << State::loaded(kGood) << std::optional(kGood) << kNone
            << true << qint64(3);
        QTest::newRow("first fetch transient") << none << kNone << DeckFetchOutcome::transient("HTTP 500")
                                               << unreachable << none << kNone << false << qint64(0);
        QTest::newRow("transient after a good deck")
            << std::optional(kGood) << kNone << DeckFetchOutcome::transient("HTTP 500") << State::loaded(kGood)
            << std::optional(kGood) << kNone << true << qint64(3);
        QTest::newRow("transient after an empty deck")
            << std::optional(kEmpty) << kNone << DeckFetchOutcome::transient("x") << State::empty()
            << std::optional(kEmpty) << kNone << false << qint64(5);
        QTest::newRow("transient keeps the rate limit")
            << none << 500.0 << DeckFetchOutcome::transient("x") << unreachable << none << 500.0 << false << qint64(0);
        QTest::newRow("rate-limited 120 s, no deck") << none << kNone << DeckFetchOutcome::rateLimited(120.0)
                                                     << unreachable << none << 120.0 << false << qint64(0);
        QTest::newRow("rate-limited without delay after a good deck")
            << std::optional(kGood) << kNone << DeckFetchOutcome::rateLimited(std::nullopt) << State::loaded(kGood)
            << std::optional(kGood) << 45.0 << true << qint64(3);
        QTest::newRow("rate-limited 0 s")
            << none << kNone << DeckFetchOutcome::rateLimited(0.0) << unreachable << none << 0.0 << false << qint64(0);
        QTest::newRow("unauthorized drops the deck")
            << std::optional(kGood) << kNone << DeckFetchOutcome::unauthorized() << State::idle() << none << kNone
            << false << qint64(0);
        QTest::newRow("unauthorized keeps the rate limit")
            << std::optional(kGood) << 500.0 << DeckFetchOutcome::unauthorized() << State::idle() << none << 500.0
            << false << qint64(0);
    }

    void refresh_outcome()
    {
        QFETCH(std::optional<Deck>, lastGoodBefore);
        QFETCH(double, rateLimitedBefore);
        QFETCH(DeckFetchOutcome, outcome);
        QFETCH(State, state);
        QFETCH(std::optional<Deck>, lastGood);
        QFETCH(double, rateLimitedAfter);
        QFETCH(bool, hasDeckItems);
        QFETCH(qint64, flaggedCount);

        // Seeds a previous deck with the state it would have produced: loaded when it has tasks,
        // empty otherwise.
        if (lastGoodBefore) {
            m_service->setLastGood(lastGoodBefore);
            m_service->setState(lastGoodBefore->hasItems() ? State::loaded(*lastGoodBefore) : State::empty());
        }
        const QDateTime start = m_now;
        if (!std::isnan(rateLimitedBefore))
            m_service->setRateLimitedUntil(start.addSecs(qint64(rateLimitedBefore)));
        m_transport->outcomes.push_back(outcome);
        // The clock moves 3 s while the fetch is pending, so lastFetch and any new rate limit are
        // measured from the answer, not from when the refresh began.
        m_transport->beforeAnswer = [this] { advance(3); };  // the answer arrives 3 s later

        runRefresh(true);

        const QDateTime answered = start.addSecs(3);
        QCOMPARE(m_service->lastFetch(), answered);
        QCOMPARE(m_service->state(), state);
        QCOMPARE(m_service->lastGood(), lastGood);
        // There are three expectations: no limit; the earlier limit unchanged, measured from the
        // start; or a new limit measured from the answer. Example: rateLimited(120.0) gives start
        // + 3 s + 120 s.
        if (std::isnan(rateLimitedAfter))
            QCOMPARE(m_service->rateLimitedUntil(), std::nullopt);
        else if (!std::isnan(rateLimitedBefore) && rateLimitedAfter == rateLimitedBefore)
            QCOMPARE(m_service->rateLimitedUntil(), start.addSecs(qint64(rateLimitedBefore)));
        else
            QCOMPARE(m_service->rateLimitedUntil(), answered.addMSecs(std::llround(rateLimitedAfter * 1000)));
        QCOMPARE(m_service->hasDeckItems(), hasDeckItems);
        QCOMPARE(m_service->flaggedCount(), flaggedCount);
        QVERIFY(!m_service->isRefreshing());
    }

    // After a rate-limited answer, an unforced refresh waits for the later of the retry delay and
    // the 45 s gate: 120 s waits until 120.0, 10 s still waits until 45, and no delay counts as
    // 45.
    void refresh_afterRateLimit_skipsUntilThePauseEnds_data()
    {
        QTest::addColumn<std::optional<double>>("retryAfter");
        QTest::addColumn<double>("probeAt");  // seconds after the answer
        QTest::addColumn<bool>("fetches");

        QTest::newRow("120 s: at 46 s") << std::optional(120.0) << 46.0 << false;
        QTest::newRow("120 s: at 119.9 s") << std::optional(120.0) << 119.9 << false;
        QTest::newRow("120 s: at 120 s") << std::optional(120.0) << 120.0 << true;
        QTest::newRow("10 s: the 45 s gate still holds at 30 s") << std::optional(10.0) << 30.0 << false;
        QTest::newRow("10 s: at 45 s") << std::optional(10.0) << 45.0 << true;
        QTest::newRow("no delay: at 44.9 s") << std::optional<double>() << 44.9 << false;
        QTest::newRow("no delay: at 45 s") << std::optional<double>() << 45.0 << true;
    }

    void refresh_afterRateLimit_skipsUntilThePauseEnds()
    {
        QFETCH(std::optional<double>, retryAfter);
        QFETCH(double, probeAt);
        QFETCH(bool, fetches);

        // The first unforced refresh passes the gates because nothing has been fetched yet; the
        // clock does not move during it, so the answer time is the time before advance.
        m_transport->outcomes = {DeckFetchOutcome::rateLimited(retryAfter), DeckFetchOutcome::loaded(kGood)};
        runRefresh(false);
        advance(probeAt);
        runRefresh(false);
        QCOMPARE(m_transport->calls, fetches ? 2 : 1);
    }

    // An unauthorized answer still counts as a fetch: 30 s later an unforced refresh is skipped,
    // so calls stays at 2 even though a third outcome is queued.
    void unauthorized_keepsLastFetch_soAnUnforcedRefreshWaits()
    {
        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood), DeckFetchOutcome::unauthorized(),
                                 DeckFetchOutcome::loaded(kGood)};
        runRefresh(false);
        runRefresh(true);
        QCOMPARE(m_service->state(), State::idle());
        QVERIFY(m_service->lastFetch().has_value());
        advance(30);
        runRefresh(false);
        QCOMPARE(m_transport->calls, 2);
    }

    // Each forced refresh uses one queued outcome in order; only the transient one writes a log
    // line, prefixed "deck refresh transient: ".
    void transient_logsTheMessage_otherOutcomesLogNothing()
    {
        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood), DeckFetchOutcome::rateLimited(1.0),
                                 DeckFetchOutcome::unauthorized(), DeckFetchOutcome::transient("HTTP 503")};
        for (int i = 0; i < 4; ++i)
            runRefresh(true);
        QCOMPARE(logLines(), QStringList{QStringLiteral("deck refresh transient: HTTP 503")});
    }

    // --- observable properties ----------------------------------------------------------

    void properties_notifyOnlyOnChange()
    {
        // Each property signal fires only when its value actually changes.
        QSignalSpy state(m_service.get(), &DeckService::stateChanged);
        QSignalSpy lastGood(m_service.get(), &DeckService::lastGoodChanged);
        QSignalSpy deck(m_service.get(), &DeckService::deckChanged);
        QSignalSpy refreshing(m_service.get(), &DeckService::isRefreshingChanged);
        QSignalSpy lastFetch(m_service.get(), &DeckService::lastFetchChanged);
        QSignalSpy rateLimited(m_service.get(), &DeckService::rateLimitedUntilChanged);

        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood), DeckFetchOutcome::loaded(kGood)};
        runRefresh(true);
        // A first refresh publishes loading, then loaded, and toggles isRefreshing on and off.
        QCOMPARE(state.count(), 2);  // loading, loaded
        QCOMPARE(lastGood.count(), 1);
        QCOMPARE(refreshing.count(), 2);
        QCOMPARE(lastFetch.count(), 1);
        QCOMPARE(rateLimited.count(), 0);  // was none and stays none
        runRefresh(true);                  // same deck, same clock: nothing but isRefreshing moves
        QCOMPARE(state.count(), 2);
        QCOMPARE(lastGood.count(), 1);
        QCOMPARE(lastFetch.count(), 1);
        QCOMPARE(refreshing.count(), 4);
        QCOMPARE(deck.count(), 3);

        // Setters given the values already held emit nothing.
        m_service->setState(State::loaded(kGood));
        m_service->setLastGood(kGood);
        QCOMPARE(state.count(), 2);
        QCOMPARE(lastGood.count(), 1);

        // Forgetting the deck, as on a change of user.
        m_service->setRateLimitedUntil(m_now.addSecs(60));
        // forgetDeck clears state, deck, lastFetch and rate limit together, notifying each once; a
        // second call finds nothing to change.
        m_service->forgetDeck();
        QCOMPARE(m_service->state(), State::idle());
        QCOMPARE(m_service->lastGood(), std::nullopt);
        QCOMPARE(m_service->lastFetch(), std::nullopt);
        QCOMPARE(m_service->rateLimitedUntil(), std::nullopt);
        QCOMPARE(lastGood.count(), 2);
        QCOMPARE(lastFetch.count(), 2);
        QCOMPARE(rateLimited.count(), 2);
        QCOMPARE(state.count(), 3);
        QCOMPARE(m_service->flaggedCount(), 0);
        QVERIFY(!m_service->hasDeckItems());
        m_service->forgetDeck();  // nothing left to forget: nobody is notified
        QCOMPARE(state.count(), 3);
        QCOMPARE(lastGood.count(), 2);
    }

    // Derived values read the deck carried by a loaded state first and fall back to lastGood
    // otherwise: loaded(kOther) over kGood gives 1 flagged, while idle over kGood gives 3.
    void derivedValues_followStateFirst_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<std::optional<Deck>>("lastGood");
        QTest::addColumn<bool>("hasDeckItems");
        QTest::addColumn<qint64>("flaggedCount");

        QTest::newRow("loaded reads its own deck")
            << State::loaded(kOther) << std::optional(kGood) << true << qint64(1);
        QTest::newRow("error without deck") << State::error("x") << std::optional<Deck>() << false << qint64(0);
        QTest::newRow("loading without deck") << State::loading() << std::optional<Deck>() << false << qint64(0);
        QTest::newRow("idle with a deck written by a view")
            << State::idle() << std::optional(kGood) << true << qint64(3);
        QTest::newRow("empty deck") << State::empty() << std::optional(kEmpty) << false << qint64(5);
    }

    void derivedValues_followStateFirst()
    {
        QFETCH(State, state);
        QFETCH(std::optional<Deck>, lastGood);
        QFETCH(bool, hasDeckItems);
        QFETCH(qint64, flaggedCount);

        m_service->setState(state);
        m_service->setLastGood(lastGood);
        QCOMPARE(m_service->hasDeckItems(), hasDeckItems);
        QCOMPARE(m_service->flaggedCount(), flaggedCount);
        // The same values must also be readable by name through Qt's property system.
        QCOMPARE(m_service->property("hasDeckItems").toBool(), hasDeckItems);
        QCOMPARE(m_service->property("flaggedCount").toLongLong(), flaggedCount);
    }

    // --- start, session changes, periodic loop -----------------------------------------

    void start_fetchesOnlyWhenSignedIn_andOnlyOnce_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }

    // Calling start twice starts one loop: one sleep pending, a single 300000 ms request, and at
    // most one fetch. Signed out, the loop still sleeps but nothing is fetched.
    void start_fetchesOnlyWhenSignedIn_andOnlyOnce()
    {
        QFETCH(bool, signedIn);
        if (signedIn)
            setUserQuietly(QStringLiteral("u1"));
        makeService(300.0);
        m_transport->outcomes.push_back(DeckFetchOutcome::loaded(kGood));
        m_service->start();
        m_service->start();
        QTRY_COMPARE(m_sleeper->sleeping, 1);
        QCOMPARE(m_transport->calls, signedIn ? 1 : 0);
        QCOMPARE(m_service->state(), signedIn ? State::loaded(kGood) : State::idle());
        QCOMPARE(m_sleeper->requests, QList<std::chrono::milliseconds>{std::chrono::milliseconds(300000)});
    }

    // Only a different user's session matters: the same user changes nothing, signing out
    // publishes idle only, and a new user publishes idle, loading and the new deck after one
    // fetch.
    void sessionChange_data()
    {
        QTest::addColumn<std::optional<QString>>("userAfter");
        QTest::addColumn<int>("fetches");
        QTest::addColumn<QList<State>>("states");  // every state published after the event

        QTest::newRow("same user, new session") << std::optional<QString>("u1") << 0 << QList<State>{};
        QTest::newRow("signed out") << std::optional<QString>() << 0 << QList<State>{State::idle()};
        QTest::newRow("another user") << std::optional<QString>("u2") << 1
                                      << QList<State>{State::idle(), State::loading(), State::loaded(kOther)};
    }

    void sessionChange()
    {
        QFETCH(std::optional<QString>, userAfter);
        QFETCH(int, fetches);
        QFETCH(QList<State>, states);

        setUserQuietly(QStringLiteral("u1"));
        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood), DeckFetchOutcome::loaded(kOther)};
        m_service->start();
        QTRY_COMPARE(m_service->state(), State::loaded(kGood));
        // A rate limit is set so each row can show whether the switch clears it.
        m_service->setRateLimitedUntil(m_now.addSecs(100));

        QList<State> published;
        connect(m_service.get(), &DeckService::stateChanged, this, [&] { published.append(m_service->state()); });
        // The probe counts identity events delivered, so waiting on it ensures the service's
        // listener has had its turn before published is checked.
        tessaloom::testing::IdentityEventProbe probe(*m_identity);
        switchTo(userAfter);
        QTRY_COMPARE(probe.seen(), 1);
        QTRY_COMPARE(published, states);
        QCOMPARE(m_transport->calls, 1 + fetches);
        // A new user or sign-out clears the rate limit; lastFetch becomes the new fetch's time or
        // none. The same user keeps the limit.
        if (userAfter != std::optional<QString>("u1")) {
            QCOMPARE(m_service->rateLimitedUntil(), std::nullopt);
            QCOMPARE(m_service->lastFetch(), fetches ? std::optional(m_now) : std::nullopt);
        } else {
            QVERIFY(m_service->rateLimitedUntil().has_value());
        }
    }

    // A switch while the earlier user's fetch is held resets the service at once. When that fetch
    // ends, its deck is discarded and a new user gets one fresh fetch, while signing out publishes
    // nothing more.
    void sessionChange_whileFetching_resetsAtOnce_andDropsThePreviousUsersDeck_data()
    {
        QTest::addColumn<std::optional<QString>>("userAfter");
        QTest::addColumn<QList<State>>("states");  // every state published after the fetch in flight ends
        QTest::addColumn<int>("fetches");

        QTest::newRow("another user") << std::optional<QString>("u2")
                                      << QList<State>{State::loading(), State::loaded(kOther)} << 2;
        QTest::newRow("signed out") << std::optional<QString>() << QList<State>{} << 1;
    }

    void sessionChange_whileFetching_resetsAtOnce_andDropsThePreviousUsersDeck()
    {
        QFETCH(std::optional<QString>, userAfter);
        QFETCH(QList<State>, states);
        QFETCH(int, fetches);

        setUserQuietly(QStringLiteral("u1"));
        m_transport->hold = true;
        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood), DeckFetchOutcome::loaded(kOther)};
        m_service->start();
        QVERIFY(m_service->isRefreshing());
        // Sets lastFetch by hand so that the reset visibly clears it.
        m_service->setLastFetch(m_now);  // as a view's write could leave it

        switchTo(userAfter);
        QTRY_COMPARE(m_service->lastFetch(), std::nullopt);
        QCOMPARE(m_service->state(), State::idle());
        QCOMPARE(m_transport->calls, 1);  // the listener's forced refresh was dropped

        QList<State> published;
        connect(m_service.get(), &DeckService::stateChanged, this, [&] { published.append(m_service->state()); });
        m_transport->hold = false;
        m_transport->release();
        QTRY_COMPARE(m_transport->calls, fetches);
        QTRY_VERIFY(!m_service->isRefreshing());
        // The listener has handled its one event and no fetch is held: nothing more can come.
        // u1's deck never reaches whoever is signed in now.
        QCOMPARE(published, states);
        QVERIFY(m_service->lastGood() != std::optional(kGood));
        QCOMPARE(m_service->lastFetch(), fetches == 2 ? std::optional(m_now) : std::nullopt);
    }

    // u2's answer arrives after u3 has signed in but before the listener takes u3's event.
    void sessionChange_answerForThePreviousUser_isNeverPublished()
    {
        // Starts signed out, so start fetches nothing; u2's sign-in fetch is then held, and u3
        // signs in while it is pending.
        m_service->start();
        tessaloom::testing::IdentityEventProbe probe(*m_identity);
        m_transport->hold = true;
        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood), DeckFetchOutcome::loaded(kOther)};
        switchTo(QStringLiteral("u2"));
        QTRY_COMPARE(m_transport->calls, 1);

        QList<State> published;
        QList<qint64> flagged;
        connect(m_service.get(), &DeckService::stateChanged, this, [&] { published.append(m_service->state()); });
        connect(m_service.get(), &DeckService::deckChanged, this, [&] { flagged.append(m_service->flaggedCount()); });
        switchTo(QStringLiteral("u3"));
        QTRY_COMPARE(probe.seen(), 2);
        QCOMPARE(m_service->state(), State::loading());  // u3's reset waits for u2's fetch
        // Each held fetch needs its own release, because hold stays on: the first release ends
        // u2's fetch, whose deck is discarded, and the second answers u3's.
        m_transport->release();
        QTRY_COMPARE(m_transport->calls, 2);
        m_transport->release();
        QTRY_COMPARE(m_service->state(), State::loaded(kOther));

        QCOMPARE(published, (QList<State>{State::idle(), State::loading(), State::loaded(kOther)}));
        // kGood's attention count of 3 must never reach deckChanged listeners, because that deck
        // belonged to u2.
        QVERIFY2(!flagged.contains(kGood.attentionCount), "u2's flagged count reached the menu bar");
        QCOMPARE(m_service->lastGood(), std::optional(kOther));
    }

    // Signing in through the menu-bar window: the glance forgets the deck and forces a fetch as
    // soon as the user changes, before the service's own listener has taken the event.
    void signInSeenFirstByTheGlance_fetchesOnce()
    {
        // The test's own connection forces a refresh as soon as the user changes, so the fetch
        // starts during switchTo. The listener's later reset shows idle, its own refresh is
        // dropped while that fetch is in flight, and the fetch's answer is then kept.
        m_service->start();
        m_transport->hold = true;
        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood), DeckFetchOutcome::loaded(kOther)};
        connect(m_identity.get(), &tessaloom::platform::IdentityClient::currentUserChanged, this,
                [this] { m_service->refresh(true); });
        switchTo(QStringLiteral("u1"));
        QCOMPARE(m_transport->calls, 1);
        QCOMPARE(m_service->state(), State::loading());
        QTRY_COMPARE(m_service->state(), State::idle());  // the listener's reset; its own fetch is dropped

        m_transport->hold = false;
        m_transport->release();
        QTRY_VERIFY(!m_service->isRefreshing());
        QCOMPARE(m_service->state(), State::loaded(kGood));
        QCOMPARE(m_transport->calls, 1);
    }

    void periodic_refreshesOnlyWhileSignedIn_andSleepsAfterTheFetch()
    {
        // 0.3 s becomes a 300 ms sleep. Each wake either fetches, if someone is signed in and the
        // gates allow it, or goes back to sleep.
        makeService(0.3);
        m_service->start();
        QTRY_COMPARE(m_sleeper->sleeping, 1);
        QCOMPARE(m_sleeper->requests.first(), std::chrono::milliseconds(300));

        m_sleeper->wake();  // signed out: nothing, sleep again
        QTRY_COMPARE(m_sleeper->requests.size(), 2);
        QCOMPARE(m_transport->calls, 0);

        setUserQuietly(QStringLiteral("u1"));
        m_transport->hold = true;
        m_transport->outcomes = {DeckFetchOutcome::loaded(kGood)};
        m_sleeper->wake();
        QTRY_COMPARE(m_transport->calls, 1);
        // A loop that did not wait for the fetch would have asked for its next sleep in this same turn.
        QCOMPARE(m_sleeper->requests.size(), 2);
        // The loop asks for its next sleep only after the held fetch is answered, which is why the
        // request count rises to 3 only here.
        m_transport->release();
        QTRY_COMPARE(m_sleeper->requests.size(), 3);
        QCOMPARE(m_service->state(), State::loaded(kGood));

        // The clock never moved, so the gate still counts the earlier fetch as recent.
        m_sleeper->wake();  // within 45 s of the last fetch: the gate skips it
        QTRY_COMPARE(m_sleeper->requests.size(), 4);
        QCOMPARE(m_transport->calls, 1);
    }

    // Destroying the service while its fetch is held must still let the pending task finish once
    // released, since the task outlives the service.
    void destroyedWhileFetching_doesNotTouchTheService()
    {
        m_transport->hold = true;
        auto pending = m_service->refresh(true);
        m_service.reset();
        m_transport->release();
        QTRY_VERIFY(pending.isReady());
    }
};

// Runs the suite under a QCoreApplication, with no GUI, as the service's coroutines and signals
// need an event loop but no windows.
QTEST_GUILESS_MAIN(TestDeckService)
#include "tst_deckservice.moc"
