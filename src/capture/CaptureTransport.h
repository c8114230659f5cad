#pragma once

#include "capture/CaptureDelivery.h"
#include "capture/PendingCapture.h"

#include <QCoroTask>

namespace tessaloom::capture {

// Delivers one pending capture to the server. The queue sees only this interface.
class CaptureTransport {
public:
    virtual ~CaptureTransport() = default;

    // One attempt, including the token fetch and the single forced refresh and resend after a 401.
    // Never fails with an error: every failure is an outcome. May be called from any thread that
    // runs a Qt event loop, several at once; the caller resumes on its own thread.
    virtual QCoro::Task<CaptureDelivery> attemptDelivery(PendingCapture capture, bool interactive) = 0;

protected:
    CaptureTransport() = default;
    CaptureTransport(const CaptureTransport &) = default;
    CaptureTransport &operator=(const CaptureTransport &) = default;
};

}  // namespace tessaloom::capture
