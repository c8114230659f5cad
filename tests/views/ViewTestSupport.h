#pragma once

#include "capture/CaptureQueue.h"
#include "capture/CaptureService.h"
#include "capture/CaptureTransport.h"
#include "deck/DeckService.h"
#include "deck/DeckTransport.h"
#include "platform/gui/workspace/Workspace.h"
#include "support/Completion.h"

#include "common/ScriptedDeckTransport.h"

#include <QList>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <chrono>

#include <deque>
#include <memory>
#include <optional>

// Records the URLs the views ask the desktop to open; installed as the shared workspace while it lives.
class RecordingWorkspace final : public tessaloom::platform::Workspace {
public:
    RecordingWorkspace() { setShared(this); }
    ~RecordingWorkspace() override { setShared(nullptr); }
    bool openUrl(const QUrl &url) override
    {
        opened.append(url);
        return true;
    }
    QList<QUrl> opened;
};

// A deck service on a held transport with no periodic refresh and no throttle, so every refresh a
// view starts reaches the transport.
struct DeckFixture {
    std::shared_ptr<ScriptedDeckTransport> transport = std::make_shared<ScriptedDeckTransport>();
    tessaloom::deck::DeckService service{transport, std::nullopt, [] { return QDateTime::currentDateTimeUtc(); }, 0.0};
};

inline tessaloom::deck::DeckTask deckTask(const QString &id, const QString &title,
                                          std::optional<QString> project = std::nullopt,
                                          std::optional<tessaloom::deck::DeckMicroTag> tag = std::nullopt)
{
    return tessaloom::deck::DeckTask{id, title, std::move(project), tag, tessaloom::deck::DeckItemStatus::Ready};
}

// A deck of `count` tasks "t0"…, with the given numbers.
inline tessaloom::deck::Deck deckOf(int count, qint64 attention = 0, qint64 overflow = 0, qint64 done = 3,
                                    double hours = 2.5)
{
    tessaloom::deck::Deck deck;
    for (int i = 0; i < count; ++i)
        deck.items.append(deckTask(QStringLiteral("t%1").arg(i), QStringLiteral("Task %1").arg(i)));
    deck.attentionCount = attention;
    deck.overflowCount = overflow;
    deck.completedToday = done;
    deck.remainingHours = hours;
    return deck;
}

// A capture transport that answers scripted deliveries in order (then `otherwise`) and records the
// titles it was asked to deliver. While `hold` is set, each attempt waits for release(). The queue
// calls it from its own thread.
class ScriptedCaptureTransport final : public tessaloom::capture::CaptureTransport {
public:
    using CaptureDelivery = tessaloom::capture::CaptureDelivery;

    void answer(CaptureDelivery delivery)
    {
        QMutexLocker lock(&m_mutex);
        m_answers.push_back(std::move(delivery));
    }
    void setOtherwise(CaptureDelivery delivery)
    {
        QMutexLocker lock(&m_mutex);
        m_otherwise = std::move(delivery);
    }
    void setHold(bool hold)
    {
        QMutexLocker lock(&m_mutex);
        m_hold = hold;
    }
    void release()
    {
        std::deque<tessaloom::support::Completion<bool>> waiting;
        {
            QMutexLocker lock(&m_mutex);
            waiting.swap(m_waiting);
        }
        for (auto &completion : waiting)
            completion.complete(true);
    }
    QStringList titles() const
    {
        QMutexLocker lock(&m_mutex);
        return m_titles;
    }

    QCoro::Task<CaptureDelivery> attemptDelivery(tessaloom::capture::PendingCapture capture, bool) override
    {
        std::optional<tessaloom::support::Completion<bool>> gate;
        {
            QMutexLocker lock(&m_mutex);
            m_titles.append(capture.title);
            if (m_hold) {
                gate.emplace();
                m_waiting.push_back(*gate);
            }
        }
        if (gate)
            co_await *gate;
        CaptureDelivery delivery;
        {
            QMutexLocker lock(&m_mutex);
            if (m_answers.empty()) {
                delivery = m_otherwise;
            } else {
                delivery = m_answers.front();
                m_answers.pop_front();
            }
        }
        co_return delivery;
    }

private:
    mutable QMutex m_mutex;
    std::deque<CaptureDelivery> m_answers;
    CaptureDelivery m_otherwise = CaptureDelivery::delivered();
    bool m_hold = false;
    std::deque<tessaloom::support::Completion<bool>> m_waiting;
    QStringList m_titles;
};

// A capture service of its own over a scripted transport and a queue file in a temporary folder.
// The outcomes a view sees: delivered (the server took it), queued (a transient failure) and
// rejected with the server's message.
struct CaptureFixture {
    using CaptureDelivery = tessaloom::capture::CaptureDelivery;

    QTemporaryDir dir;
    std::shared_ptr<ScriptedCaptureTransport> transport = std::make_shared<ScriptedCaptureTransport>();
    std::shared_ptr<tessaloom::support::EventStream<bool>> connectivity =
        std::make_shared<tessaloom::support::EventStream<bool>>();
    tessaloom::capture::CaptureService service;

    CaptureFixture()
    {
        tessaloom::capture::CaptureQueue::Options options;
        // A held delivery stays held: the two-second answer must not turn it into "queued".
        options.interactiveDeadline = std::chrono::minutes(5);
        options.backoffBase = 300.0;
        options.jitter = [] { return 1.0; };
        service.start(transport, dir.filePath(QStringLiteral("pending-captures.json")), options, connectivity);
    }
    ~CaptureFixture()
    {
        transport->setHold(false);
        transport->release();
    }

    void answerDelivered() { transport->answer(CaptureDelivery::delivered()); }
    void answerQueued() { transport->answer(CaptureDelivery::transient(QStringLiteral("offline"))); }
    void answerRejected(const QString &message) { transport->answer(CaptureDelivery::rejected(message)); }
    void hold() { transport->setHold(true); }
    void release()
    {
        transport->setHold(false);
        transport->release();
    }
    QStringList submitted() const { return transport->titles(); }

    // Leaves `count` captures waiting in the queue (the server keeps failing them).
    void makePending(int count)
    {
        transport->setOtherwise(CaptureDelivery::transient(QStringLiteral("offline")));
        for (int i = 0; i < count; ++i) {
            service.setDraft(QStringLiteral("waiting %1").arg(i));
            (void)service.submit();
            QTRY_VERIFY(!service.isSaving());
        }
        QTRY_COMPARE(service.pendingCount(), count);
    }
};
