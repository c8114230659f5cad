#include "capture/HttpSession.h"

#include "capture/HttpEngine.h"
#include "support/ThreadHop.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <memory>

Q_LOGGING_CATEGORY(lcHttpSession, TESSALOOM_BUNDLE_ID ".HttpSession")

namespace tessaloom::capture {

struct HttpSession::State {
    QThread thread;
    QObject *context = nullptr;  // lives on `thread`
    HttpEngineFactory makeEngine;
    std::unique_ptr<HttpEngine> engine;  // made on the first request, on `thread`
    bool engineFailed = false;
    std::atomic<bool> stopped = false;
    QMutex shutdownMutex;
};

namespace {

const QString kNoEngine = QStringLiteral("The HTTP engine could not be started.");

// On the network thread: the session's engine, made on first use; null when none can be made (every
// request then fails with the reason).
HttpEngine *engineFor(HttpSession::State &state)
{
    // A request that hops here after shutdown has stopped the engine answers Cancelled; it must not
    // make a new one on a thread about to end.
    if (state.stopped)
        return nullptr;
    if (!state.engine && !state.engineFailed) {
        state.engine = state.makeEngine ? state.makeEngine() : nullptr;
        state.engineFailed = !state.engine;
        if (state.engineFailed)
            qCWarning(lcHttpSession).noquote() << kNoEngine;
    }
    return state.engine.get();
}

QCoro::Task<HttpResult> sendOnNetworkThread(std::shared_ptr<HttpSession::State> state, HttpRequest request)
{
    // Held as a ThreadRef: the caller's thread may be gone when the answer comes back.
    const support::ThreadRef caller = support::ThreadRef::current();
    if (state->stopped || !state->thread.isRunning())
        co_return support::unexpected(cancelledHttpError());

    co_await support::resumeOn(&state->thread);
    HttpResult result = support::unexpected(cancelledHttpError());
    try {
        if (HttpEngine *engine = engineFor(*state))
            result = co_await engine->perform(std::move(request));
        else if (!state->stopped)
            result = support::unexpected(HttpError{HttpError::Kind::Other, 0, kNoEngine});
    } catch (const std::exception &error) {
        result = support::unexpected(HttpError{HttpError::Kind::Other, 0, QString::fromUtf8(error.what())});
    }
    co_await support::resumeOn(caller);
    co_return result;
}

}  // namespace

HttpSession::HttpSession(HttpEngineFactory makeEngine)
    : m_state(std::make_shared<State>())
{
    m_state->makeEngine = std::move(makeEngine);
    m_state->thread.setObjectName(QStringLiteral("HttpSession"));
    m_state->context = new QObject;
    m_state->context->moveToThread(&m_state->thread);
    m_state->thread.start();
}

HttpSession::~HttpSession()
{
    shutdown();
}

QCoro::Task<HttpResult> HttpSession::send(HttpRequest request) const
{
    return sendOnNetworkThread(m_state, std::move(request));
}

void HttpSession::shutdown()
{
    QMutexLocker lock(&m_state->shutdownMutex);
    if (m_state->stopped.exchange(true))
        return;
    Q_ASSERT(QThread::currentThread() != &m_state->thread);
    State *state = m_state.get();
    if (!state->thread.isRunning())
        return;
    QMetaObject::invokeMethod(
        state->context,
        [state] {
            // Each request in flight answers Cancelled inside stop().
            if (state->engine)
                state->engine->stop();
            state->engine.reset();
            delete state->context;
            state->context = nullptr;
        },
        Qt::BlockingQueuedConnection);
    state->thread.quit();
    state->thread.wait();
}

HttpSession &sharedSession()
{
    // Never destroyed: its network thread is stopped when the application object goes away.
    static HttpSession *const session = [] {
        auto *created = new HttpSession(makeCurlHttpEngine);
        qAddPostRoutine([] { sharedSession().shutdown(); });
        return created;
    }();
    return *session;
}

namespace {

QString encodedSegment(const QString &segment)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

QUrl appendingEncodedSegments(const QUrl &base, const QStringList &encodedSegments)
{
    QString path = base.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    path += encodedSegments.join(QLatin1Char('/'));
    QUrl url = base;
    url.setPath(path, QUrl::StrictMode);
    return url;
}

}  // namespace

QUrl appendingPathComponent(const QUrl &base, const QString &path)
{
    return appendingPathSegments(base, path.split(QLatin1Char('/'), Qt::SkipEmptyParts));
}

QUrl appendingPathSegments(const QUrl &base, const QStringList &segments)
{
    QStringList encoded;
    encoded.reserve(segments.size());
    for (const QString &segment : segments)
        encoded << encodedSegment(segment);
    return appendingEncodedSegments(base, encoded);
}

}  // namespace tessaloom::capture
