#pragma once

#include "capture/HttpSession.h"

#include <QNetworkReply>

namespace tessaloom::capture {

// What performs the requests of an HttpSession, on the session's network thread only. The one over
// QtNetwork (NetworkHttpEngine.cpp) is built as a module of its own, libtessaloom_network.so, that
// the session loads on its first request: QtNetwork and what it links (Kerberos, libproxy and
// more) then stay out of start-up. Tests link it in instead.
class HttpEngine {
public:
    virtual ~HttpEngine() = default;

    // One request, from start to end on the network thread. Never throws.
    virtual QCoro::Task<HttpResult> perform(HttpRequest request) = 0;

    // Aborts what is in flight: each of those requests answers Cancelled before this returns, and
    // so does every later one.
    virtual void stop() = 0;
};

using HttpEngineFactory = HttpEngine *(*)();

// Loads the network module at `path`, bound in full at once, and finds its entry point; the
// reason when it cannot. The module stays loaded for the life of the process.
support::Expected<HttpEngineFactory, QString> loadHttpEngineModule(const QString &path);

inline HttpError cancelledHttpError()
{
    return HttpError{HttpError::Kind::Cancelled, QNetworkReply::OperationCanceledError,
                     QStringLiteral("The request was cancelled.")};
}

}  // namespace tessaloom::capture

// The module's one entry point: a new engine, owned by the caller.
extern "C" tessaloom::capture::HttpEngine *tessaloomCreateHttpEngine();
