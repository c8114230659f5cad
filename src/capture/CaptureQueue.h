#pragma once

#include "capture/CaptureDelivery.h"
#include "capture/CaptureTransport.h"
#include "capture/PendingCapture.h"
#include "capture/QueueFile.h"
#include "support/BootClock.h"
#include "support/BootSleep.h"
#include "support/Completion.h"
#include "support/EventStream.h"
#include "support/SerialExecutor.h"

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tessaloom::platform {
class Reachability;
}

namespace tessaloom::capture {

// The clock a queue measures every wait with: the boot-time clock and a cancellable sleep on it.
// Tests hand in a clock they move by hand, so backoffs and pauses pass without real waiting.
struct CaptureQueueClock {
    using Now = std::function<support::BootClock::time_point()>;
    // Continues on the calling thread once `deadline` has come or the token is cancelled.
    using SleepUntil =
        std::function<QCoro::Task<support::SleepResult>(support::BootClock::time_point, support::CancelToken)>;

    Now now;
    SleepUntil sleepUntil;

    static CaptureQueueClock boot();
};

// Timings of a capture queue: the application keeps the defaults; tests shrink the durations.
struct CaptureQueueOptions {
    // A uniform random factor in [0.8, 1.2] for the backoff jitter.
    using Jitter = std::function<double()>;

    std::chrono::nanoseconds interactiveDeadline = std::chrono::seconds(2);
    double backoffBase = 5.0;  // seconds
    Jitter jitter;             // none: the system's random generator
    CaptureQueueClock clock;   // none: the boot-time clock
};

// The durable queue of captures. Every capture is saved to the queue file before anything else;
// a capture into an empty queue is sent at once while its caller waits at most the interactive
// deadline, and everything else is sent by a background drain, oldest first, with backoff,
// server-requested pauses, dead letters for captures the server refuses for good, and flushes at
// launch, when the network comes back and after a sign-in.
//
// All state belongs to the queue's own serial executor. Every public operation may be called from
// any thread with an event loop: it runs on the executor and answers on the caller's thread.
// Create it with create(); the queue's tasks hold it weakly, a running drain strongly.
class CaptureQueue final : public std::enable_shared_from_this<CaptureQueue> {
public:
    // What a capture answers.
    struct CaptureResult {
        enum class Kind { Rejected, Delivered, Queued };
        Kind kind = Kind::Queued;
        QString message;  // Rejected only: a message for the user

        static CaptureResult rejected(QString message) { return {Kind::Rejected, std::move(message)}; }
        static CaptureResult delivered() { return {Kind::Delivered, {}}; }
        static CaptureResult queued() { return {Kind::Queued, {}}; }
        friend bool operator==(const CaptureResult &, const CaptureResult &) = default;
    };

    // The two counts the queue reports after every change of them.
    struct State {
        qint64 pending = 0;
        qint64 deadLettered = 0;
        friend bool operator==(const State &, const State &) = default;
    };

    // Answers the signed-in user's id, or none. May suspend (and hop threads), but must answer on
    // the thread it was called on.
    using OwnerFunction = std::function<QCoro::Task<std::optional<QString>>()>;
    // Called synchronously on the executor after each change of the counts; must not block and
    // must not call the queue back synchronously.
    using StateHandler = std::function<void(State)>;
    using Jitter = CaptureQueueOptions::Jitter;
    using Options = CaptureQueueOptions;

    static constexpr double kMaxBackoffSeconds = 300.0;
    static inline const QString kSaveFailedMessage =
        QStringLiteral("Couldn't save that. Check disk space and try again.");

    // `connectivity`, when given, replaces the system's network monitor: each value says whether
    // the network path is usable.
    static std::shared_ptr<CaptureQueue> create(std::shared_ptr<CaptureTransport> transport, QString filePath,
                                                OwnerFunction currentOwnerID, StateHandler onStateChange,
                                                std::shared_ptr<support::EventStream<bool>> connectivity = {},
                                                Options options = {});
    ~CaptureQueue();
    CaptureQueue(const CaptureQueue &) = delete;
    CaptureQueue &operator=(const CaptureQueue &) = delete;

    // The queue file's default location (see QueueFile.h).
    static QString defaultFilePath();

    // Loads the file, reports the counts, starts the connectivity watch, and flushes "launch" when
    // captures are waiting. Only the first call does anything.
    QCoro::Task<> start();
    // Stores the capture and sends it (answered within about the interactive deadline) or queues it.
    QCoro::Task<CaptureResult> capture(QString title, std::optional<QString> ownerID);
    // After a sign-in: the failure count goes to 0 and the queue flushes "signed-in".
    QCoro::Task<> noteSignedIn();

    // Reached by the queue's own tasks; public so that tests can drive them.
    QCoro::Task<> settle(QUuid id, CaptureDelivery outcome);
    QCoro::Task<> expireInteractiveWait(QUuid id);
    QCoro::Task<> flush(QString reason);
    QCoro::Task<> wake(qint64 generation);
    QCoro::Task<> handlePathUpdate(bool satisfied);

    // A copy of the internal state, for tests and diagnostics.
    struct Snapshot {
        std::vector<PendingCapture> entries;
        std::vector<PendingCapture> deadLetters;
        qint64 consecutiveFailures = 0;
        bool isFlushing = false;
        bool isPaused = false;  // a rate-limit pause is set and still ahead
        std::optional<double> pauseRemainingSeconds;
        qint64 wakeGeneration = 0;
        qint64 discardedWakeCalls = 0;  // wake-ups that arrived after a newer one replaced them
        qsizetype inFlight = 0;
        qsizetype waiters = 0;
        std::optional<bool> pathWasSatisfied;
    };
    QCoro::Task<Snapshot> snapshot();

    // The backoff delay in seconds for a failure count and a jitter factor in [0.8, 1.2]:
    // min(base * 2^min(max(failures - 1, 0), 6), 300) * factor.
    static double backoffDelaySeconds(double base, qint64 consecutiveFailures, double jitterFactor);
    // A uniform real in the closed range [0.8, 1.2] from the system's random generator.
    static double systemJitter();

private:
    CaptureQueue(std::shared_ptr<CaptureTransport> transport, QString filePath, OwnerFunction currentOwnerID,
                 StateHandler onStateChange, std::shared_ptr<support::EventStream<bool>> connectivity, Options options);

    // Everything below runs on the executor only.
    void startOnExecutor();
    QCoro::Task<CaptureResult> captureOnExecutor(QString title, std::optional<QString> ownerID);
    void settleOnExecutor(const QUuid &id, const CaptureDelivery &outcome);
    void expireOnExecutor(const QUuid &id);
    void flushOnExecutor(const QString &reason);
    QCoro::Task<> drain();
    void finishDrain();
    void bumpAttempts(const QUuid &id);
    void removeEntry(const QUuid &id);
    void deadLetter(const QUuid &id, const QString &reason);
    void applyRateLimit(std::optional<double> retryAfter);
    void scheduleWake();
    void wakeOnExecutor(qint64 generation);
    void noteSignedInOnExecutor();
    void handlePathUpdateOnExecutor(bool satisfied);
    double backoffDelay() const;
    void publishState();
    void load();
    bool persist();
    Snapshot snapshotOnExecutor() const;
    // Continues on the executor's thread if an awaited operation came back elsewhere.
    QCoro::Task<> returnToExecutor();

    // The queue's tasks; each takes what it needs by value and holds the queue weakly, but a drain strongly.
    // Those that run on the executor's thread without holding the queue hold the executor, so
    // that whatever they await can still come back to its thread after the queue is gone.
    static QCoro::Task<> sendTask(std::weak_ptr<CaptureQueue> queue, std::shared_ptr<support::SerialExecutor> executor,
                                  std::shared_ptr<CaptureTransport> transport, PendingCapture capture);
    static QCoro::Task<> deadlineTask(std::weak_ptr<CaptureQueue> queue,
                                      std::shared_ptr<support::SerialExecutor> executor, CaptureQueueClock clock,
                                      QUuid id, support::BootClock::time_point deadline, support::CancelToken token);
    static QCoro::Task<> drainTask(std::shared_ptr<CaptureQueue> queue);
    static QCoro::Task<> wakeTask(std::weak_ptr<CaptureQueue> queue, std::shared_ptr<support::SerialExecutor> executor,
                                  CaptureQueueClock clock, qint64 generation, support::BootClock::time_point deadline,
                                  support::CancelToken token);
    static QCoro::Task<> connectivityTask(std::weak_ptr<CaptureQueue> queue,
                                          std::shared_ptr<support::SerialExecutor> executor,
                                          std::shared_ptr<support::EventSubscription<bool>> updates);

    const std::shared_ptr<CaptureTransport> m_transport;
    const OwnerFunction m_currentOwnerID;
    const StateHandler m_onStateChange;
    const Options m_options;
    std::shared_ptr<support::EventStream<bool>> m_connectivity;  // until start() subscribes
    const CaptureQueueClock m_clock;
    std::shared_ptr<support::SerialExecutor> m_executor;

    QueueFileWriter m_file;
    EncodedCaptureList m_entries;
    EncodedCaptureList m_deadLetters;
    QSet<QUuid> m_inFlight;
    bool m_isFlushing = false;
    bool m_needsRerun = false;
    qint64 m_consecutiveFailures = 0;
    std::optional<support::BootClock::time_point> m_pauseUntil;
    std::optional<support::CancelToken> m_wakeTask;
    qint64 m_wakeGeneration = 0;
    qint64 m_discardedWakeCalls = 0;
    std::unique_ptr<platform::Reachability> m_monitor;
    std::optional<bool> m_pathWasSatisfied;
    // A capture call waiting for its first send, and the deadline task that may answer it first
    // (called off once the send settles).
    struct Waiter {
        support::Completion<CaptureResult> completion;
        support::CancelToken deadline;
    };
    QHash<QUuid, Waiter> m_waiters;
    bool m_started = false;
};

using CaptureResult = CaptureQueue::CaptureResult;

}  // namespace tessaloom::capture
