#include "capture/HttpSession.h"

#include "capture/HttpEngine.h"
#include "support/ThreadHop.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibrary>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkReply>
#include <QThread>

#include <atomic>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcHttpSession, TESSALOOM_BUNDLE_ID ".HttpSession")

// Defined when the engine is linked into the executable (tests); the application has none and
// loads the module.
extern "C" __attribute__((weak)) tessaloom::capture::HttpEngine *tessaloomCreateHttpEngine();

namespace tessaloom::capture {

struct HttpSession::State {
    QThread thread;
    QObject *context = nullptr;           // lives on `thread`
    std::unique_ptr<HttpEngine> engine;   // made on the first request, on `thread`
    QString engineError;                  // why none could be made
    std::atomic<bool> stopped = false;
    QMutex shutdownMutex;
};

namespace {

// The module lies beside the executable, at the place the install gives it relative to the
// executable's folder; never on a search path.
QString networkModulePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/" TESSALOOM_NETWORK_MODULE_RELATIVE_PATH);
}

// The module file as it was when the process started, held open (see pinNetworkModule).
std::atomic<int> pinnedModule = -1;

// Linked in (tests), or the module's, loaded once per process.
support::Expected<HttpEngineFactory, QString> engineFactory()
{
    if (tessaloomCreateHttpEngine)
        return &tessaloomCreateHttpEngine;
    static const auto loaded = [] {
        const int pinned = pinnedModule.load();
        return loadHttpEngineModule(pinned >= 0 ? QStringLiteral("/proc/self/fd/%1").arg(pinned) : networkModulePath());
    }();
    return loaded;
}

// On the network thread: the session's engine, made on first use; null when the module cannot be
// loaded (every request then fails with the reason).
HttpEngine *engineFor(HttpSession::State &state)
{
    // A request that hops here after shutdown has stopped the engine answers Cancelled; it must not
    // make a new one on a thread about to end.
    if (state.stopped)
        return nullptr;
    if (!state.engine && state.engineError.isEmpty()) {
        const auto factory = engineFactory();
        if (factory) {
            state.engine.reset((*factory)());
        } else {
            state.engineError = QStringLiteral("The network module could not be loaded: ") + factory.error();
            qCWarning(lcHttpSession).noquote() << state.engineError;
        }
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
            result = support::unexpected(
                HttpError{HttpError::Kind::Network, QNetworkReply::UnknownNetworkError, state->engineError});
    } catch (const std::exception &error) {
        result = support::unexpected(
            HttpError{HttpError::Kind::Network, QNetworkReply::UnknownNetworkError, QString::fromUtf8(error.what())});
    }
    co_await support::resumeOn(caller);
    co_return result;
}

}  // namespace

void pinNetworkModule()
{
    if (tessaloomCreateHttpEngine || pinnedModule.load() >= 0)
        return;
    const int fd = ::open(QFile::encodeName(networkModulePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        pinnedModule.store(fd);
}

support::Expected<HttpEngineFactory, QString> loadHttpEngineModule(const QString &path)
{
    QLibrary module(path);
    // A module that does not fit this executable fails here, with a reason, and not with the
    // process at its first call. Never unloaded: engines and their coroutines run its code.
    module.setLoadHints(QLibrary::ResolveAllSymbolsHint | QLibrary::PreventUnloadHint);
    if (!module.load())
        return support::unexpected(module.errorString());
    const auto factory = reinterpret_cast<HttpEngineFactory>(module.resolve("tessaloomCreateHttpEngine"));
    if (!factory)
        return support::unexpected(module.errorString());
    return factory;
}

HttpSession::HttpSession()
    : m_state(std::make_shared<State>())
{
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
        auto *created = new HttpSession;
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
