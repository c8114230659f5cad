/*
 * Keeps captures in a saved queue file and delivers them in order through a transport, retrying
 * until each is delivered or refused. Every public operation holds the queue through
 * shared_from_this and runs its own OnExecutor counterpart on one serial executor, so the lists,
 * flags and timers are only touched in executor turns. capture() tries an interactive send with a
 * deadline when nothing else is queued, and otherwise leaves the capture to drain(), which sends
 * the eligible entries oldest first. Failures raise a jittered backoff and rate limits set a
 * pause. Both are ended by a wake task whose generation number discards stale calls, while network
 * restoration, sign-in and launch trigger flushes.
 */
#include "capture/CaptureQueue.h"

#include "capture/QueueFile.h"
#include "platform/network/Reachability.h"

#include <QLoggingCategory>
#include <QRandomGenerator>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <random>

Q_LOGGING_CATEGORY(lcCaptureQueue, TESSALOOM_BUNDLE_ID ".CaptureQueue")

namespace tessaloom::capture {

using support::BootClock;

namespace {

// NaN and negatives fail the `seconds > 0` test and become 0; anything past a day is capped. For
// example, -5 gives 0 and 1e9 gives 86400 s.
BootClock::duration secondsToDuration(double seconds)
{
    // The transport already limits a server's delay to 0...300 s; stay sane whatever arrives.
    if (!(seconds > 0))
        seconds = 0;
    seconds = std::min(seconds, 24 * 3600.0);
    return std::chrono::duration_cast<BootClock::duration>(std::chrono::duration<double>(seconds));
}

// A delivery attempt that threw, as the transient outcome the queue retries.
CaptureDelivery transientFromFailure(const std::exception_ptr &failure)
{
    // Kept when the thrown value is not a std::exception, since the catch-all leaves the message
    // as it is.
    QString message = QStringLiteral("unknown failure");
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {}
    qCWarning(lcCaptureQueue, "delivery attempt failed: %s", qUtf8Printable(message));
    return CaptureDelivery::transient(message);
}

}  // namespace

CaptureQueueClock CaptureQueueClock::boot()
{
    // Used whenever the options supply no clock or only half of one, because the constructor needs
    // both now and sleepUntil before it takes the supplied clock.
    return CaptureQueueClock{
        [] { return BootClock::now(); },
        [](BootClock::time_point deadline, support::CancelToken token) { return support::sleepUntil(deadline, token); },
    };
}

std::shared_ptr<CaptureQueue> CaptureQueue::create(std::shared_ptr<CaptureTransport> transport, QString filePath,
                                                   OwnerFunction currentOwnerID, StateHandler onStateChange,
                                                   std::shared_ptr<support::EventStream<bool>> connectivity,
                                                   Options options)
{
    // Always owned by a shared_ptr, which shared_from_this and weak_from_this in the operations
    // and tasks require.
    return std::shared_ptr<CaptureQueue>(new CaptureQueue(std::move(transport), std::move(filePath),
                                                          std::move(currentOwnerID), std::move(onStateChange),
                                                          std::move(connectivity), std::move(options)));
}

CaptureQueue::CaptureQueue(std::shared_ptr<CaptureTransport> transport, QString filePath, OwnerFunction currentOwnerID,
                           StateHandler onStateChange, std::shared_ptr<support::EventStream<bool>> connectivity,
                           Options options)
    : m_transport(std::move(transport))
    , m_currentOwnerID(std::move(currentOwnerID))
    , m_onStateChange(std::move(onStateChange))
    , m_options(std::move(options))
    , m_connectivity(std::move(connectivity))
    , m_clock(m_options.clock.now && m_options.clock.sleepUntil ? m_options.clock : CaptureQueueClock::boot())
    , m_executor(std::make_shared<support::SerialExecutor>(QStringLiteral("CaptureQueue")))
    , m_file(std::move(filePath))
{}

CaptureQueue::~CaptureQueue()
{
    // No operation runs for us any more (each holds the queue). The wake-up is not needed now;
    // tasks still waiting on the executor's thread hold the executor and end on their own.
    if (m_wakeTask)
        m_wakeTask->cancel();
}

QString CaptureQueue::defaultFilePath()
{
    return defaultQueueFilePath();
}

// Operations: hop onto the executor and back.
//
// Each operation lambda is bound to a local before the co_await: GCC 12 destroys a lambda
// temporary that appears inside a co_await expression twice.

QCoro::Task<> CaptureQueue::start()
{
    // The lambda holds a strong reference, so the queue outlives every operation still waiting on
    // the executor.
    auto operation = [self = shared_from_this()] { self->startOnExecutor(); };
    co_await m_executor->run(std::move(operation));
}

QCoro::Task<CaptureQueue::CaptureResult> CaptureQueue::capture(QString title, std::optional<QString> ownerID)
{
    auto operation = [self = shared_from_this(), title = std::move(title), ownerID = std::move(ownerID)] {
        return self->captureOnExecutor(title, ownerID);
    };
    // The executor's result is the CaptureResult that captureOnExecutor eventually returns,
    // including any wait for the interactive send or its deadline.
    co_return co_await m_executor->run(std::move(operation));
}

QCoro::Task<> CaptureQueue::noteSignedIn()
{
    auto operation = [self = shared_from_this()] { self->noteSignedInOnExecutor(); };
    co_await m_executor->run(std::move(operation));
}

QCoro::Task<> CaptureQueue::settle(QUuid id, CaptureDelivery outcome)
{
    auto operation = [self = shared_from_this(), id, outcome = std::move(outcome)] {
        self->settleOnExecutor(id, outcome);
    };
    co_await m_executor->run(std::move(operation));
}

QCoro::Task<> CaptureQueue::expireInteractiveWait(QUuid id)
{
    auto operation = [self = shared_from_this(), id] { self->expireOnExecutor(id); };
    co_await m_executor->run(std::move(operation));
}

QCoro::Task<> CaptureQueue::flush(QString reason)
{
    auto operation = [self = shared_from_this(), reason = std::move(reason)] { self->flushOnExecutor(reason); };
    co_await m_executor->run(std::move(operation));
}

QCoro::Task<> CaptureQueue::wake(qint64 generation)
{
    auto operation = [self = shared_from_this(), generation] { self->wakeOnExecutor(generation); };
    co_await m_executor->run(std::move(operation));
}

QCoro::Task<> CaptureQueue::handlePathUpdate(bool satisfied)
{
    auto operation = [self = shared_from_this(), satisfied] { self->handlePathUpdateOnExecutor(satisfied); };
    co_await m_executor->run(std::move(operation));
}

QCoro::Task<CaptureQueue::Snapshot> CaptureQueue::snapshot()
{
    auto operation = [self = shared_from_this()] { return self->snapshotOnExecutor(); };
    co_return co_await m_executor->run(std::move(operation));
}

// On the executor.

void CaptureQueue::startOnExecutor()
{
    // A second start is a no-op, so the file is loaded and the connectivity task started only
    // once.
    if (m_started)
        return;
    m_started = true;

    // Loaded before the first publish, so observers first see the counts from the saved file.
    load();
    publishState();

    std::shared_ptr<support::EventSubscription<bool>> updates;
    // An injected stream is taken exactly once; without one the queue makes and owns its own
    // Reachability monitor.
    if (auto connectivity = std::exchange(m_connectivity, nullptr)) {
        updates = connectivity->subscribe();
    } else {
        m_monitor = std::make_unique<platform::Reachability>();
        updates = m_monitor->updates();
    }
    connectivityTask(weak_from_this(), m_executor, std::move(updates));
    // Started only after connectivityTask has subscribed, so the monitor's first report reaches
    // the queue.
    if (m_monitor)
        m_monitor->start();  // its first report describes the state at launch

    // Captures left over from an earlier run are sent at launch.
    if (!m_entries.empty())
        flushOnExecutor(QStringLiteral("launch"));
}

QCoro::Task<CaptureQueue::CaptureResult> CaptureQueue::captureOnExecutor(QString title, std::optional<QString> ownerID)
{
    // Everything up to the wait runs in this one turn: the id is in flight and the waiter stored
    // before the send or the deadline can reach the queue.
    const PendingCapture capture = PendingCapture::create(std::move(title), std::move(ownerID));
    m_entries.append(capture);
    // The capture is saved before anything reports it queued; if the save fails it is dropped
    // again and the caller gets a rejection instead.
    if (!persist()) {
        m_entries.remove(capture.id);
        publishState();
        co_return CaptureResult::rejected(kSaveFailedMessage);
    }
    publishState();

    // With an older capture waiting, the new one does not jump ahead: drain sends oldest first,
    // and the caller hears queued at once.
    if (m_entries.size() > 1) {
        flushOnExecutor(QStringLiteral("capture-with-backlog"));
        co_return CaptureResult::queued();
    }

    // Marked in flight before the send task exists, so a drain started meanwhile stops at this
    // capture instead of sending it a second time.
    m_inFlight.insert(capture.id);
    const Waiter waiter;
    sendTask(weak_from_this(), m_executor, m_transport, capture);
    // If the deadline passes first, expireOnExecutor answers queued while the send keeps going and
    // settles later.
    deadlineTask(weak_from_this(), m_executor, m_clock, capture.id,
                 m_clock.now() + std::chrono::duration_cast<BootClock::duration>(m_options.interactiveDeadline),
                 waiter.deadline);
    // Stored in this turn: sendTask and deadlineTask each begin in a later executor turn, so
    // neither can look for the waiter before it exists.
    m_waiters.insert(capture.id, waiter);
    co_return co_await waiter.completion;
}

void CaptureQueue::settleOnExecutor(const QUuid &id, const CaptureDelivery &outcome)
{
    // The waiter is taken out here, so a later expire finds nothing, and its deadline sleep is
    // cancelled.
    m_inFlight.remove(id);
    std::optional<support::Completion<CaptureResult>> waiter;
    if (auto it = m_waiters.find(id); it != m_waiters.end()) {
        waiter = it->completion;
        it->deadline.cancel();  // nothing left for it to answer
        m_waiters.erase(it);
    }

    // Failures leave the capture in the file, so the waiting caller hears it is queued.
    CaptureResult result = CaptureResult::queued();
    switch (outcome.kind) {
    case CaptureDelivery::Kind::RateLimited:
        bumpAttempts(id);
        applyRateLimit(outcome.retryAfter);
        scheduleWake();
        break;
    case CaptureDelivery::Kind::Transient:
    // A missing or refused session counts as a failure too: attempts and the failure count go up,
    // and the wake waits out the backoff.
    case CaptureDelivery::Kind::Unauthorized:
        bumpAttempts(id);
        ++m_consecutiveFailures;
        scheduleWake();
        break;
    case CaptureDelivery::Kind::Rejected:
        // The user still waiting sees the message and gets the text back; nobody waiting: keep it
        // as a dead letter.
        if (waiter)
            removeEntry(id);
        else
            deadLetter(id, outcome.message);
        result = CaptureResult::rejected(outcome.message);
        break;
    case CaptureDelivery::Kind::Delivered:
        // Success resets the failure count, and a follow-up flush sends whatever queued up behind
        // this capture.
        removeEntry(id);
        m_consecutiveFailures = 0;
        if (!m_entries.empty())
            flushOnExecutor(QStringLiteral("settle-followup"));
        result = CaptureResult::delivered();
        break;
    }
    // Posted to the waiter, never resumed inside this turn.
    if (waiter)
        waiter->complete(std::move(result));
}

void CaptureQueue::expireOnExecutor(const QUuid &id)
{
    // Acts only if settle has not answered first; a later Rejected then finds no waiter and
    // dead-letters the capture.
    if (auto it = m_waiters.find(id); it != m_waiters.end()) {
        auto waiter = it->completion;
        m_waiters.erase(it);
        waiter.complete(CaptureResult::queued());
    }
}

void CaptureQueue::flushOnExecutor(const QString &reason)
{
    // At most one drain runs at a time. Flushes requested meanwhile collapse into one rerun; three
    // flushes during a drain give a single coalesced-rerun.
    if (m_isFlushing) {
        m_needsRerun = true;
        return;
    }
    m_isFlushing = true;
    qCDebug(lcCaptureQueue, "flush start (%s)", qUtf8Printable(reason));
    drainTask(shared_from_this());
}

QCoro::Task<> CaptureQueue::drain()
{
    for (;;) {
        // While paused, the drain only schedules the wake that ends the pause. Once the pause has
        // passed, it is cleared and sending resumes.
        if (m_pauseUntil) {
            if (m_clock.now() < *m_pauseUntil) {
                scheduleWake();
                co_return;
            }
            m_pauseUntil.reset();
        }

        // The owner lookup may resume on another thread, so the drain returns to the executor
        // before touching the lists.
        const std::optional<QString> owner = co_await m_currentOwnerID();
        co_await returnToExecutor();

        // Oldest first among the captures of nobody and of the signed-in user.
        const std::vector<PendingCapture> &entries = m_entries.captures();
        // With nobody signed in, only ownerless captures match; captures of other users stay until
        // their owner signs in.
        const auto candidate = std::find_if(entries.begin(), entries.end(), [&owner](const PendingCapture &entry) {
            return !entry.ownerID || entry.ownerID == owner;
        });
        if (candidate == entries.end())
            co_return;
        // Never pass over a capture whose send is under way to send a younger one.
        if (m_inFlight.contains(candidate->id))
            co_return;

        const PendingCapture capture = *candidate;
        m_inFlight.insert(capture.id);
        CaptureDelivery outcome;
        try {
            // The drain passes false where the interactive sendTask passes true.
            outcome = co_await m_transport->attemptDelivery(capture, false);
        } catch (...) {
            // A transport must not throw; if one does, the capture waits like after any failure.
            outcome = transientFromFailure(std::current_exception());
        }
        co_await returnToExecutor();
        m_inFlight.remove(capture.id);

        switch (outcome.kind) {
        case CaptureDelivery::Kind::Delivered:
            removeEntry(capture.id);
            m_consecutiveFailures = 0;
            // After a success or a refusal the loop takes the next oldest eligible capture.
            continue;
        case CaptureDelivery::Kind::Rejected:
            deadLetter(capture.id, outcome.message);
            continue;
        case CaptureDelivery::Kind::RateLimited:
            // Any failure ends this drain; the scheduled wake starts the next flush.
            bumpAttempts(capture.id);
            applyRateLimit(outcome.retryAfter);
            scheduleWake();
            co_return;
        case CaptureDelivery::Kind::Transient:
        case CaptureDelivery::Kind::Unauthorized:
            bumpAttempts(capture.id);
            ++m_consecutiveFailures;
            scheduleWake();
            co_return;
        }
    }
}

void CaptureQueue::finishDrain()
{
    m_isFlushing = false;
    // The rerun starts a fresh drainTask, which reads the owner and the entries again.
    if (m_needsRerun) {
        m_needsRerun = false;
        flushOnExecutor(QStringLiteral("coalesced-rerun"));
    }
}

void CaptureQueue::bumpAttempts(const QUuid &id)
{
    // Saved only when bumpAttempts reports a change, so an id already gone from the list causes no
    // write.
    if (m_entries.bumpAttempts(id))
        persist();
}

void CaptureQueue::removeEntry(const QUuid &id)
{
    m_entries.remove(id);
    persist();
    publishState();
}

void CaptureQueue::deadLetter(const QUuid &id, const QString &reason)
{
    // When nothing was moved, for instance because the capture was already removed, nothing is
    // saved, published or logged.
    if (!m_entries.moveTo(id, m_deadLetters))
        return;
    persist();
    publishState();
    qCCritical(lcCaptureQueue, "capture permanently rejected, dead-lettered: %s", qUtf8Printable(reason));
}

void CaptureQueue::applyRateLimit(std::optional<double> retryAfter)
{
    // The server's Retry-After wins; otherwise the pause lasts one backoff delay.
    const double seconds = retryAfter ? *retryAfter : backoffDelay();
    m_pauseUntil = m_clock.now() + secondsToDuration(seconds);
}

void CaptureQueue::scheduleWake()
{
    // Only one wake is pending at a time: the earlier sleep is cancelled, and its call, which
    // still arrives, carries an outdated generation.
    if (m_wakeTask)
        m_wakeTask->cancel();
    const qint64 generation = ++m_wakeGeneration;
    const auto now = m_clock.now();
    // An active pause sets the wake time. Otherwise the wake comes after the current backoff
    // delay, which grows with the failure count.
    const auto deadline =
        (m_pauseUntil && *m_pauseUntil > now) ? *m_pauseUntil : now + secondsToDuration(backoffDelay());
    support::CancelToken token;
    m_wakeTask = token;
    wakeTask(weak_from_this(), m_executor, m_clock, generation, deadline, token);
}

void CaptureQueue::wakeOnExecutor(qint64 generation)
{
    // Stale generations are counted, which snapshot reports, and ignored.
    if (generation != m_wakeGeneration) {
        ++m_discardedWakeCalls;
        return;
    }
    m_wakeTask.reset();
    // Both branches flush and differ only in the reason logged; drain rechecks the pause itself.
    if (m_pauseUntil && m_clock.now() >= *m_pauseUntil) {
        m_pauseUntil.reset();
        flushOnExecutor(QStringLiteral("rate-limit-expired"));
    } else {
        flushOnExecutor(QStringLiteral("backoff"));
    }
}

void CaptureQueue::noteSignedInOnExecutor()
{
    // A fresh sign-in forgets earlier failures, so the next backoff starts again at the base
    // delay.
    m_consecutiveFailures = 0;
    flushOnExecutor(QStringLiteral("signed-in"));
}

void CaptureQueue::handlePathUpdateOnExecutor(bool satisfied)
{
    // Only a change from a known false to true flushes; the first report, made with no earlier
    // state, never does, whatever it says.
    const bool wasUnsatisfied = m_pathWasSatisfied.has_value() && !*m_pathWasSatisfied;
    if (satisfied && wasUnsatisfied && !m_entries.empty()) {
        qCDebug(lcCaptureQueue, "network restored, flushing %lld pending", static_cast<long long>(m_entries.size()));
        m_consecutiveFailures = 0;
        flushOnExecutor(QStringLiteral("path-satisfied"));
    }
    m_pathWasSatisfied = satisfied;
}

double CaptureQueue::backoffDelaySeconds(double base, qint64 consecutiveFailures, double jitterFactor)
{
    // The exponent is failures − 1, clamped to 0…6, and the result is capped before jitter. With
    // base 2 and three failures: 2 × 2² = 8 s, then jitter 0.8–1.2 gives 6.4–9.6 s.
    const qint64 exponent = std::min<qint64>(std::max<qint64>(consecutiveFailures - 1, 0), 6);
    return std::min(base * std::ldexp(1.0, static_cast<int>(exponent)), kMaxBackoffSeconds) * jitterFactor;
}

double CaptureQueue::systemJitter()
{
    // Both ends included: the upper bound of the half-open distribution is nudged past 1.2.
    std::uniform_real_distribution<double> factor(0.8, std::nextafter(1.2, DBL_MAX));
    // The min guards against a draw landing just past 1.2.
    return std::min(factor(*QRandomGenerator::system()), 1.2);
}

double CaptureQueue::backoffDelay() const
{
    // An injected jitter function replaces the system random factor.
    const double factor = m_options.jitter ? m_options.jitter() : systemJitter();
    return backoffDelaySeconds(m_options.backoffBase, m_consecutiveFailures, factor);
}

void CaptureQueue::publishState()
{
    // Reports the counts of waiting and dead-lettered captures.
    if (m_onStateChange)
        m_onStateChange(State{static_cast<qint64>(m_entries.size()), static_cast<qint64>(m_deadLetters.size())});
}

void CaptureQueue::load()
{
    std::vector<PendingCapture> entries, deadLetters;
    // Replaces both in-memory lists with what the file holds.
    loadQueueFile(m_file.path(), entries, deadLetters);
    m_entries = EncodedCaptureList(std::move(entries));
    m_deadLetters = EncodedCaptureList(std::move(deadLetters));
}

bool CaptureQueue::persist()
{
    return m_file.save(m_entries, m_deadLetters);
}

CaptureQueue::Snapshot CaptureQueue::snapshotOnExecutor() const
{
    Snapshot snapshot;
    snapshot.entries = m_entries.captures();
    snapshot.deadLetters = m_deadLetters.captures();
    snapshot.consecutiveFailures = m_consecutiveFailures;
    snapshot.isFlushing = m_isFlushing;
    const auto now = m_clock.now();
    snapshot.isPaused = m_pauseUntil && *m_pauseUntil > now;
    if (m_pauseUntil)
        snapshot.pauseRemainingSeconds = std::chrono::duration<double>(*m_pauseUntil - now).count();
    snapshot.wakeGeneration = m_wakeGeneration;
    snapshot.discardedWakeCalls = m_discardedWakeCalls;
    snapshot.inFlight = m_inFlight.size();
    snapshot.waiters = m_waiters.size();
    snapshot.pathWasSatisfied = m_pathWasSatisfied;
    return snapshot;
}

QCoro::Task<> CaptureQueue::returnToExecutor()
{
    // Re-enters only when an await resumed off the executor thread, and logs a warning when it has
    // to.
    if (!m_executor->isCurrent()) {
        qCWarning(lcCaptureQueue, "an awaited operation came back on another thread; returning to the queue");
        co_await m_executor->enter();
    }
}

// Tasks.

QCoro::Task<> CaptureQueue::sendTask(std::weak_ptr<CaptureQueue> queue,
                                     std::shared_ptr<support::SerialExecutor> executor,
                                     std::shared_ptr<CaptureTransport> transport, PendingCapture capture)
{
    try {
        // Waits for its own turn, so captureOnExecutor has finished storing the waiter first.
        co_await executor->enter();  // start in a turn of its own, after the capture's turn
        CaptureDelivery outcome;
        try {
            outcome = co_await transport->attemptDelivery(capture, true);
        } catch (...) {
            // Settled all the same: a capture left in flight would stop every later drain.
            outcome = transientFromFailure(std::current_exception());
        }
        // If the queue is gone, the outcome is dropped; the weak reference does not keep it alive
        // for the send.
        if (auto strong = queue.lock())
            co_await strong->settle(capture.id, outcome);
    } catch (const std::exception &error) {
        qCWarning(lcCaptureQueue, "send task failed: %s", error.what());
    } catch (...) {
        qCWarning(lcCaptureQueue, "send task failed");
    }
}

QCoro::Task<> CaptureQueue::deadlineTask(std::weak_ptr<CaptureQueue> queue,
                                         std::shared_ptr<support::SerialExecutor> executor, CaptureQueueClock clock,
                                         QUuid id, BootClock::time_point deadline, support::CancelToken token)
{
    try {
        co_await executor->enter();
        // A cancelled sleep means settle has already answered the waiter.
        if (co_await clock.sleepUntil(deadline, token) == support::SleepResult::Cancelled)
            co_return;  // the send settled first
        if (auto strong = queue.lock())
            co_await strong->expireInteractiveWait(id);
    } catch (const std::exception &error) {
        qCWarning(lcCaptureQueue, "deadline task failed: %s", error.what());
    } catch (...) {
        qCWarning(lcCaptureQueue, "deadline task failed");
    }
}

QCoro::Task<> CaptureQueue::drainTask(std::shared_ptr<CaptureQueue> queue)
{
    // Holds a strong reference, so the queue and its flags outlive the whole drain.
    co_await queue->m_executor->enter();  // a task of its own on the executor, after the flush's turn
    try {
        co_await queue->drain();
    } catch (const std::exception &error) {
        qCWarning(lcCaptureQueue, "drain failed: %s", error.what());
    } catch (...) {
        qCWarning(lcCaptureQueue, "drain failed");
    }
    // finishDrain changes the flushing flags, so it must run on the executor even if the drain
    // ended elsewhere.
    if (!queue->m_executor->isCurrent())
        co_await queue->m_executor->enter();
    queue->finishDrain();
}

QCoro::Task<> CaptureQueue::wakeTask(std::weak_ptr<CaptureQueue> queue,
                                     std::shared_ptr<support::SerialExecutor> executor, CaptureQueueClock clock,
                                     qint64 generation, BootClock::time_point deadline, support::CancelToken token)
{
    try {
        co_await executor->enter();
        // A cancelled sleep ends early and still calls: the generation test discards that call.
        co_await clock.sleepUntil(deadline, token);
        if (auto strong = queue.lock())
            co_await strong->wake(generation);
    } catch (const std::exception &error) {
        qCWarning(lcCaptureQueue, "wake task failed: %s", error.what());
    } catch (...) {
        qCWarning(lcCaptureQueue, "wake task failed");
    }
}

QCoro::Task<> CaptureQueue::connectivityTask(std::weak_ptr<CaptureQueue> queue,
                                             std::shared_ptr<support::SerialExecutor> executor,
                                             std::shared_ptr<support::EventSubscription<bool>> updates)
{
    // The subscription lives on the executor's thread: the end of the stream must still reach it.
    Q_UNUSED(executor);
    try {
        // Runs until the stream ends; each report locks the queue anew, so a destroyed queue just
        // skips reports.
        while (const auto satisfied = co_await updates->next()) {
            if (auto strong = queue.lock())
                co_await strong->handlePathUpdate(*satisfied);
        }
    } catch (const std::exception &error) {
        qCWarning(lcCaptureQueue, "connectivity task failed: %s", error.what());
    } catch (...) {
        qCWarning(lcCaptureQueue, "connectivity task failed");
    }
}

}  // namespace tessaloom::capture
