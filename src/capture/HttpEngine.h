#pragma once

#include "capture/HttpSession.h"

#include <memory>

namespace tessaloom::capture {

// What performs the requests of an HttpSession, on the session's network thread only.
class HttpEngine {
public:
    virtual ~HttpEngine() = default;

    // One request, from start to end on the network thread. Never throws.
    virtual QCoro::Task<HttpResult> perform(HttpRequest request) = 0;

    // Stops what is in flight: each of those requests answers Cancelled before this returns, and
    // so does every later one.
    virtual void stop() = 0;
};

// The engine over libcurl: one multi handle (one connection pool) driven by the calling thread's
// event loop. Every cap and deadline stops the transfer and closes its connection at once.
std::unique_ptr<HttpEngine> makeCurlHttpEngine();

inline HttpError cancelledHttpError()
{
    return HttpError{HttpError::Kind::Cancelled, 0, QStringLiteral("The request was cancelled.")};
}

}  // namespace tessaloom::capture
