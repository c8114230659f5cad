#include "capture/CaptureService.h"

#include "capture/HttpSession.h"
#include "capture/LiveCaptureTransport.h"
#include "capture/TokenProvider.h"
#include "config/Config.h"
#include "platform/identity/IdentityClient.h"
#include "platform/identity/IdentityEventListener.h"
#include "support/Detached.h"
#include "support/ThreadHop.h"

#include <QLoggingCategory>
#include <QPointer>

#include <exception>

Q_LOGGING_CATEGORY(lcCaptureService, TESSALOOM_BUNDLE_ID ".CaptureService")

namespace tessaloom::capture {

namespace {

// The queue's owner function. A drain asks before every capture, from the queue's thread: the
// identity client keeps the answer where any thread may read it, so no hop waits behind whatever
// the main thread is drawing.
QCoro::Task<std::optional<QString>> currentOwner()
{
    co_return platform::IdentityClient::sharedUserID();
}

}  // namespace

CaptureService::CaptureService(QObject *parent)
    : QObject(parent)
{}

CaptureService::~CaptureService() = default;

CaptureService &CaptureService::shared()
{
    // Lives until the process ends, like the queue it starts.
    static CaptureService *const instance = new CaptureService;
    return *instance;
}

void CaptureService::start()
{
    if (m_queue)
        return;
    auto transport = std::make_shared<LiveCaptureTransport>(
        config::apiBaseURL(), fetchSessionToken, std::chrono::seconds(8), std::chrono::seconds(30), &sharedSession());
    start(std::move(transport), CaptureQueue::defaultFilePath());
}

void CaptureService::start(std::shared_ptr<CaptureTransport> transport, QString queueFilePath,
                           CaptureQueue::Options options, std::shared_ptr<support::EventStream<bool>> connectivity)
{
    if (m_queue)
        return;
    QPointer<CaptureService> self(this);
    // Taken here, on the main thread: the queue's thread never asks the application object.
    const support::ThreadRef mainThread = support::ThreadRef::of(thread());
    // The count reporter runs on the queue's executor and only hands the counts to the main thread.
    auto reportCounts = [self, mainThread](CaptureQueue::State state) {
        mainThread.post([self, state] {
            if (self)
                self->applyCounts(state);
        });
    };
    m_queue = CaptureQueue::create(std::move(transport), std::move(queueFilePath), currentOwner,
                                   std::move(reportCounts), std::move(connectivity), std::move(options));
    m_lastSignedInUserID = platform::IdentityClient::currentUserID();
    startQueue(m_queue);
    signInListener(self, m_queue);
}

QCoro::Task<std::optional<CaptureResult>> CaptureService::submit()
{
    const QString text = m_draft;
    const QString title = text.trimmed();
    if (title.isEmpty() || m_isSaving || !m_queue)
        co_return std::nullopt;

    setIsSaving(true);
    setDraft(QString());
    const std::optional<QString> owner = platform::IdentityClient::currentUserID();
    const auto queue = m_queue;
    QPointer<CaptureService> self(this);

    const CaptureResult result = co_await queue->capture(title, owner);
    if (!self)
        co_return result;
    // Give the text back only when nothing new was typed meanwhile.
    if (result.kind == CaptureResult::Kind::Rejected && m_draft.isEmpty())
        setDraft(text);
    setIsSaving(false);
    co_return result;
}

void CaptureService::setDraft(const QString &draft)
{
    if (m_draft == draft)
        return;
    m_draft = draft;
    Q_EMIT draftChanged();
}

void CaptureService::setIsSaving(bool saving)
{
    if (m_isSaving == saving)
        return;
    m_isSaving = saving;
    Q_EMIT isSavingChanged();
}

void CaptureService::applyCounts(CaptureQueue::State state)
{
    const int pending = static_cast<int>(state.pending);
    const int deadLettered = static_cast<int>(state.deadLettered);
    if (m_pendingCount != pending) {
        m_pendingCount = pending;
        Q_EMIT pendingCountChanged();
    }
    if (m_deadLetterCount != deadLettered) {
        m_deadLetterCount = deadLettered;
        Q_EMIT deadLetterCountChanged();
    }
}

void CaptureService::startQueue(std::shared_ptr<CaptureQueue> queue)
{
    // The work holds the queue until its start has finished.
    support::runDetached([queue] { return queue->start(); }, lcCaptureService(), "capture queue start");
}

void CaptureService::signInListener(QPointer<CaptureService> service, std::shared_ptr<CaptureQueue> queue)
{
    platform::startIdentityListener(
        service.data(),
        [service, queue](platform::IdentityEvent event) -> QCoro::Task<> {
            // Only a sign-in counts: no session before, one now.
            if (!event.isSignIn() || !service)
                co_return;
            const std::optional<QString> userID = platform::IdentityClient::currentUserID();
            // A draft left by another account is dropped.
            if (service->m_lastSignedInUserID && userID != service->m_lastSignedInUserID)
                service->setDraft(QString());
            service->m_lastSignedInUserID = userID;
            co_await queue->noteSignedIn();
        },
        lcCaptureService(), "sign-in listener");
}

}  // namespace tessaloom::capture
