/*
 * Tests a capture service that takes a typed draft, sends its trimmed text through a queue and a
 * transport, and reacts when a user signs in. Each test builds a Harness from three parts: a fake
 * identity client installed as the shared one, a scripted transport whose answers are lined up
 * ahead, and a queue file in a temporary folder. Some transport answers are held behind gates that
 * the test opens when it chooses. The test then calls start() and drives the service through
 * setDraft and submit. It checks the answer, the draft, signal counts, the transport's recorded
 * attempts and the queue snapshot. Sign-in cases count the queue's debug lines that mark a flush
 * started by a sign-in.
 */
#include "QueueTestSupport.h"
#include "ScriptedTransport.h"
#include "capture/CaptureService.h"
#include "common/AwaitTask.h"
#include "common/FakeIdentityClient.h"
#include "common/LogCapture.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace std::chrono_literals;
using tessaloom::capture::CaptureDelivery;
using tessaloom::capture::CaptureQueue;
using tessaloom::capture::CaptureResult;
using tessaloom::capture::CaptureService;
using tessaloom::platform::IdentityEvent;
using tessaloom::platform::IdentitySession;
using tessaloom::platform::IdentityUser;
using tessaloom::support::EventStream;
using namespace tessaloom::testing;

// Lets CaptureDelivery serve as a QTest data column, since addColumn and QFETCH need a registered
// metatype.
Q_DECLARE_METATYPE(CaptureDelivery)

namespace {

// There are two distinct users, so a test can tell a same-user sign-in from a sign-in by another
// account.
const IdentityUser kAda{QStringLiteral("user_ada"), QStringLiteral("ada@example.com")};
const IdentityUser kBob{QStringLiteral("user_bob"), QStringLiteral("bob@example.com")};

// A service over a scripted transport and a queue file in a temporary folder, with a fake
// identity client as the shared one.
struct Harness {
    // The queue file lives in this folder, which QTemporaryDir removes when the harness is
    // destroyed, so tests never share a file.
    QTemporaryDir dir;
    FakeIdentityClient identity;
    // This is shared because the service receives it in start() while the test keeps it to script
    // answers and read the attempts.
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    // It is handed to the service in start(); no test in this file publishes on it.
    std::shared_ptr<EventStream<bool>> connectivity = std::make_shared<EventStream<bool>>();
    // It is declared after the parts it is started with, so it is destroyed before them.
    CaptureService service;

    // This runs after every member, the service included, has been built, so the fake is in place
    // before any test calls start().
    Harness() { identity.installAsShared(); }
    // The harness owns a temporary folder and a running service, so copying it is ruled out.
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;
    // A test that fails half way returns with its gates as they were: open them, so that nothing
    // it started stays waiting into the next test.
    ~Harness() { openGatesAndSettle(*transport, service.queue()); }
    void start()
    {
        CaptureQueue::Options options;
        // With the jitter fixed below, any retry delay computed from this base comes out the same
        // on every run.
        options.backoffBase = 10.0;
        options.interactiveDeadline = 5s;  // these tests are about the service, not the deadline
        // A constant factor of 1.0 takes randomness out of the queue's delays.
        options.jitter = [] { return 1.0; };
        // The file sits in a subfolder of the temporary folder, and the drain test writes this
        // same path before it calls start.
        service.start(transport, dir.filePath(QStringLiteral("Tessaloom/pending-captures.json")), options,
                      connectivity);
        // This polls until the queue answers a snapshot, so no test acts before the queue has
        // loaded its file.
        QTRY_VERIFY(awaitTask(service.queue()->snapshot()).has_value());
    }
    // Tests read entries, dead letters and the failure count from this.
    CaptureQueue::Snapshot snapshot() { return answered(awaitTask(service.queue()->snapshot())); }
};

// Each queued flush that a sign-in starts logs one such line, so the length of this list counts
// sign-in flushes.
QStringList signedInFlushes(const LogCapture &logs)
{
    return logs.messages(QtDebugMsg, kQueueCategory).filter(QStringLiteral("flush start (signed-in)"));
}

}  // namespace

class TestCaptureService final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Redirects standard locations to test ones, so nothing here touches the user's real
        // folders.
        QStandardPaths::setTestModeEnabled(true);
        // Without these debug lines, LogCapture would have nothing for signedInFlushes to count.
        enableQueueDebugLines();
    }

    void submit_ofABlankDraft_answersNoneAndChangesNothing_data()
    {
        // Rows cover a null string, ASCII blanks with a CRLF, and a no-break space, an em space
        // and the line and paragraph separators.
        QTest::addColumn<QString>("draft");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks and line breaks") << QStringLiteral(" \t\n \r\n ");
        QTest::newRow("Unicode spaces and separators") << QStringLiteral("\u00a0\u2003\u2028\u2029");
    }
    void submit_ofABlankDraft_answersNoneAndChangesNothing()
    {
        QFETCH(QString, draft);
        Harness h;
        h.start();
        h.service.setDraft(draft);
        // The spies are made after setDraft, so the draft set during setup is not counted.
        QSignalSpy draftChanges(&h.service, &CaptureService::draftChanged);
        QSignalSpy savingChanges(&h.service, &CaptureService::isSavingChanged);

        // A blank draft answers with an empty optional, sends nothing and never toggles saving.
        QCOMPARE(answered(awaitTask(h.service.submit())), std::optional<CaptureResult>());
        QCOMPARE(h.service.draft(), draft);
        QCOMPARE(draftChanges.count(), 0);
        QCOMPARE(savingChanges.count(), 0);
        QCOMPARE(h.transport->attemptCount(), 0);
    }

    void submit_beforeStart_answersNone()
    {
        // The harness never calls start(), so there is no queue: submit answers none, and the
        // draft and pending count stay as they were.
        Harness h;
        h.service.setDraft(QStringLiteral("Buy milk"));
        QCOMPARE(answered(awaitTask(h.service.submit())), std::optional<CaptureResult>());
        QCOMPARE(h.service.draft(), QStringLiteral("Buy milk"));
        QCOMPARE(h.service.pendingCount(), 0);
    }

    void submit_sendsTheTrimmedTitleOfTheSignedInUser()
    {
        Harness h;
        // The current user is set before start, and the capture carries that user's id as its
        // owner.
        h.identity.setCurrentUser(kAda);
        h.start();
        h.service.setDraft(QStringLiteral(" \tBuy milk\n "));
        // The draft " \tBuy milk\n " goes out as "Buy milk".
        QCOMPARE(answered(awaitTask(h.service.submit())), std::optional(CaptureResult::delivered()));
        QCOMPARE(h.transport->attemptCount(), 1);
        const auto attempt = h.transport->attempts().constFirst();
        QCOMPARE(attempt.capture.title, QStringLiteral("Buy milk"));
        QCOMPARE(attempt.capture.ownerID, std::optional<QString>(kAda.id));
        // A submit from the field counts as an interactive send.
        QVERIFY(attempt.interactive);
    }

    void submit_whileSaving_answersNone()
    {
        Harness h;
        h.start();
        // The first send waits at this gate until the test completes it, which keeps the service
        // saving.
        auto gate = h.transport->enqueueGated(CaptureDelivery::delivered());
        h.service.setDraft(QStringLiteral("first"));
        auto first = h.service.submit();
        QVERIFY(h.service.isSaving());
        QCOMPARE(h.service.draft(), QString());  // emptied before the answer

        h.service.setDraft(QStringLiteral("second"));
        // A second submit during the held one answers none and leaves "second" in the field.
        QCOMPARE(answered(awaitTask(h.service.submit())), std::optional<CaptureResult>());
        QCOMPARE(h.service.draft(), QStringLiteral("second"));

        // Opening the gate lets the first submit finish; only one attempt ever reaches the
        // transport.
        gate.complete(true);
        QCOMPARE(answered(awaitTask(std::move(first))), std::optional(CaptureResult::delivered()));
        QVERIFY(!h.service.isSaving());
        QCOMPARE(h.transport->attemptCount(), 1);
    }

    void submit_thatIsAccepted_leavesTheFieldEmpty_data()
    {
        QTest::addColumn<CaptureDelivery>("outcome");
        QTest::addColumn<CaptureResult>("answer");
        QTest::newRow("delivered") << CaptureDelivery::delivered() << CaptureResult::delivered();
        // A transient failure such as HTTP 502 still counts as accepted: the capture is queued and
        // the answer is queued().
        QTest::newRow("queued") << CaptureDelivery::transient(QStringLiteral("HTTP 502")) << CaptureResult::queued();
    }
    void submit_thatIsAccepted_leavesTheFieldEmpty()
    {
        QFETCH(CaptureDelivery, outcome);
        QFETCH(CaptureResult, answer);
        Harness h;
        h.start();
        h.transport->enqueue(outcome);
        QSignalSpy savingChanges(&h.service, &CaptureService::isSavingChanged);
        h.service.setDraft(QStringLiteral("Call the bank"));
        QCOMPARE(answered(awaitTask(h.service.submit())), std::optional(answer));
        QCOMPARE(h.service.draft(), QString());
        QVERIFY(!h.service.isSaving());
        QCOMPARE(savingChanges.count(), 2);  // true, then false
    }

    void submit_thatIsRejected_givesTheTextBackUnlessSomethingNewWasTyped_data()
    {
        QTest::addColumn<QString>("typedMeanwhile");
        QTest::addColumn<QString>("draftAfter");
        // The untrimmed text is given back exactly as it was submitted, spaces and line break
        // included.
        const QString submitted = QStringLiteral("  Too long a title \n");
        QTest::newRow("field still empty") << QString() << submitted;
        QTest::newRow("user typed something new") << QStringLiteral("next thought") << QStringLiteral("next thought");
    }
    void submit_thatIsRejected_givesTheTextBackUnlessSomethingNewWasTyped()
    {
        QFETCH(QString, typedMeanwhile);
        QFETCH(QString, draftAfter);
        Harness h;
        h.start();
        auto gate = h.transport->enqueueGated(CaptureDelivery::rejected(QStringLiteral("Title too long")));
        h.service.setDraft(QStringLiteral("  Too long a title \n"));
        auto submitting = h.service.submit();
        // This runs while the rejected send is held at the gate; the empty row leaves the field
        // empty.
        h.service.setDraft(typedMeanwhile);
        gate.complete(true);
        QCOMPARE(answered(awaitTask(std::move(submitting))),
                 std::optional(CaptureResult::rejected(QStringLiteral("Title too long"))));
        QCOMPARE(h.service.draft(), draftAfter);
        QVERIFY(!h.service.isSaving());
        QCOMPARE(h.snapshot().entries.size(), 0u);  // dropped, not dead-lettered
        QCOMPARE(h.snapshot().deadLetters.size(), 0u);
    }

    void counts_followTheQueueAndNotifyOnlyOnChange()
    {
        Harness h;
        // The spies start before start(), so any signal that start emits would be counted.
        QSignalSpy pendingChanges(&h.service, &CaptureService::pendingCountChanged);
        QSignalSpy deadChanges(&h.service, &CaptureService::deadLetterCountChanged);
        h.start();  // reports (0, 0): no change
        auto gate = h.transport->enqueueGated(CaptureDelivery::delivered());
        h.service.setDraft(QStringLiteral("count me"));
        auto submitting = h.service.submit();
        // This polls because the count follows the queue asynchronously, and it reads 1 while the
        // send is held.
        QTRY_COMPARE(h.service.pendingCount(), 1);
        gate.complete(true);
        QVERIFY(awaitTask(std::move(submitting)));
        QTRY_COMPARE(h.service.pendingCount(), 0);
        // The count goes 0→1→0, which gives exactly two signals.
        QCOMPARE(pendingChanges.count(), 2);
        QCOMPARE(deadChanges.count(), 0);
    }

    void signIn_resetsTheQueueAndClearsAnotherAccountsDraft_data()
    {
        QTest::addColumn<std::optional<IdentityUser>>("atLaunch");
        QTest::addColumn<IdentityUser>("signsIn");
        QTest::addColumn<bool>("draftCleared");
        // The draft is cleared only in the row where a different user signs in than the one
        // present at launch.
        QTest::newRow("launched signed out, then a user signs in") << std::optional<IdentityUser>() << kAda << false;
        QTest::newRow("the same user signs out and in again") << std::optional<IdentityUser>(kAda) << kAda << false;
        QTest::newRow("another user signs in") << std::optional<IdentityUser>(kAda) << kBob << true;
    }
    void signIn_resetsTheQueueAndClearsAnotherAccountsDraft()
    {
        QFETCH(std::optional<IdentityUser>, atLaunch);
        QFETCH(IdentityUser, signsIn);
        QFETCH(bool, draftCleared);
        LogCapture logs;
        Harness h;
        if (atLaunch)
            h.identity.signIn(*atLaunch);  // before start: the listener does not see it
        h.start();
        // This value comes from the user signed in at launch, or is empty if nobody was.
        QCOMPARE(h.service.lastSignedInUserID(), atLaunch ? std::optional(atLaunch->id) : std::nullopt);
        // Signing out first makes the next signIn a fresh sign-in, even for the same user.
        if (atLaunch)
            h.identity.signOutNow();
        h.service.setDraft(QStringLiteral("half-typed"));

        h.identity.signIn(signsIn);
        // Exactly one signed-in flush follows the sign-in.
        QTRY_COMPARE(signedInFlushes(logs).size(), 1);
        QCOMPARE(h.service.draft(), draftCleared ? QString() : QStringLiteral("half-typed"));
        QCOMPARE(h.service.lastSignedInUserID(), std::optional(signsIn.id));
        // Every row ends with the failure count reset to zero.
        QCOMPARE(h.snapshot().consecutiveFailures, qint64(0));
    }

    void sessionChanges_otherThanASignIn_areIgnored()
    {
        LogCapture logs;
        Harness h;
        h.identity.signIn(kAda);
        h.start();
        h.service.setDraft(QStringLiteral("keep me"));
        const IdentitySession a{QStringLiteral("sess_a"), kAda.id};
        const IdentitySession b{QStringLiteral("sess_b"), kBob.id};
        // The current user is made Bob, yet after these events the last signed-in id stays Ada's.
        h.identity.setCurrentUser(kBob);
        h.identity.publishIdentityEvent(IdentityEvent{a, b});             // a switch between sessions
        h.identity.publishIdentityEvent(IdentityEvent{b, std::nullopt});  // a sign-out
        h.identity.publishIdentityEvent(IdentityEvent{std::nullopt, std::nullopt});
        // A fixed 50 ms wait gives queued events time to arrive, since there is no positive state
        // to poll for.
        QTest::qWait(50);
        QVERIFY(signedInFlushes(logs).isEmpty());
        QCOMPARE(h.service.draft(), QStringLiteral("keep me"));
        QCOMPARE(h.service.lastSignedInUserID(), std::optional(kAda.id));
    }

    void signIn_resetsTheFailureCountAndSendsAtOnce()
    {
        LogCapture logs;
        Harness h;
        // The first attempt is answered unauthorized, so the capture is queued and the failure
        // count becomes 1.
        h.transport->enqueue(CaptureDelivery::unauthorized());
        h.start();
        h.service.setDraft(QStringLiteral("made while signed out"));
        QCOMPARE(answered(awaitTask(h.service.submit())), std::optional(CaptureResult::queued()));
        QCOMPARE(h.snapshot().consecutiveFailures, qint64(1));

        h.identity.signIn(kAda);
        // The sign-in sends the queued capture again: the second answered attempt, taken from the
        // default answer.
        QTRY_VERIFY(h.transport->answeredCount() == 2);
        QTRY_COMPARE(h.service.pendingCount(), 0);
        QCOMPARE(signedInFlushes(logs).size(), 1);
        QCOMPARE(h.snapshot().consecutiveFailures, qint64(0));
    }

    // The queue learns the signed-in user from the identity client's announcements rather than by
    // asking on the main thread: a drain goes on while the main thread is busy, and after a change
    // of user it sends the new user's captures and passes over the previous one's.
    void drain_knowsTheOwnerWhileTheMainThreadIsBusy_andFollowsAChangeOfUser()
    {
        Harness h;
        h.identity.signIn(kAda);
        const auto adaFirst = makeCapture(QStringLiteral("Ada's first"), kAda.id);
        const auto bobs = makeCapture(QStringLiteral("Bob's"), kBob.id);
        const auto adaSecond = makeCapture(QStringLiteral("Ada's second"), kAda.id);
        // The queue file is written before start with Ada, Bob, Ada in that order, so the queue
        // loads all three.
        QVERIFY(tessaloom::capture::persistQueueFile(h.dir.filePath(QStringLiteral("Tessaloom/pending-captures.json")),
                                                     {adaFirst, bobs, adaSecond}, {}));
        // Ada's first send is held, and every later send is delivered by default.
        auto firstSend = h.transport->enqueueGated(CaptureDelivery::delivered());
        h.transport->setDefault(CaptureDelivery::delivered());
        h.start();
        QTRY_COMPARE(h.transport->attemptCount(), 1);

        // From here the main thread handles nothing until the next capture has gone out.
        firstSend.complete(true);
        // This loop sleeps without processing events, so the main thread stays busy while the
        // second attempt must still go out.
        QDeadlineTimer deadline(5s);
        while (h.transport->attemptCount() < 2 && !deadline.hasExpired())
            QThread::msleep(1);
        QCOMPARE(h.transport->attemptCount(), 2);
        // The second send is Ada's second capture, so Bob's capture, which lies between them, is
        // passed over.
        QCOMPARE(h.transport->attempts().at(1).capture.id, adaSecond.id);
        // Only Bob's capture is left pending.
        QTRY_VERIFY(h.snapshot().entries == std::vector<tessaloom::capture::PendingCapture>{bobs});

        h.identity.signOutNow();
        // After Bob signs in, the third attempt is his capture, and the queue empties.
        h.identity.signIn(kBob);
        QTRY_COMPARE(h.transport->attemptCount(), 3);
        QCOMPARE(h.transport->attempts().at(2).capture.id, bobs.id);
        QTRY_COMPARE(h.service.pendingCount(), 0);
    }

    void start_secondTimeDoesNothing()
    {
        Harness h;
        h.start();
        const auto queue = h.service.queue();
        // A second start with another transport and file leaves the service on the queue it first
        // made.
        h.service.start(std::make_shared<ScriptedTransport>(), h.dir.filePath(QStringLiteral("other.json")));
        QCOMPARE(h.service.queue(), queue);
    }

    void shared_isOneInstance() { QCOMPARE(&CaptureService::shared(), &CaptureService::shared()); }
};

// Runs the tests under a core application with no GUI.
QTEST_GUILESS_MAIN(TestCaptureService)
#include "tst_captureservice.moc"
