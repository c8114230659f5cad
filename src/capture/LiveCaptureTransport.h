#pragma once

#include "capture/CaptureTransport.h"
#include "capture/HttpSession.h"
#include "capture/TokenProvider.h"

#include <QUrl>

#include <chrono>
#include <optional>

namespace tessaloom::capture {

// Delivers a capture as POST "api/tasks" with a bearer token, and after an HTTP 401 fetches a
// token once more past the identity client's cache and sends exactly once again. Every failure
// is an outcome. Immutable: attempts share nothing and may run at once, from any thread.
class LiveCaptureTransport final : public CaptureTransport {
public:
    static constexpr std::chrono::milliseconds kInteractiveTimeout = std::chrono::seconds(8);
    static constexpr std::chrono::milliseconds kBackgroundTimeout = std::chrono::seconds(30);
    // The answer is at most a short error text; anything longer is not our server talking.
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;

    // `baseURL` none (nothing usable configured) makes every attempt a transient failure without
    // a request. `session` must outlive every attempt (the shared one lives for the process).
    LiveCaptureTransport(std::optional<QUrl> baseURL, TokenProvider tokenProvider,
                         std::chrono::milliseconds interactiveTimeout = kInteractiveTimeout,
                         std::chrono::milliseconds backgroundTimeout = kBackgroundTimeout,
                         const HttpSession *session = &sharedSession());

    QCoro::Task<CaptureDelivery> attemptDelivery(PendingCapture capture, bool interactive) override;

    // The request body: {"title":…,"client_request_id":<lower-case id>,"status":"to_do",
    // "capture_source":"quick_capture"}, compact. Empty if it cannot be encoded.
    static QByteArray requestBody(const PendingCapture &capture);
    // The outcome of an HTTP answer.
    static CaptureDelivery classify(int statusCode, const HttpResponse &response);

    struct Settings {
        std::optional<QUrl> tasksURL;  // joined once: the same for every attempt
        TokenProvider tokenProvider;
        std::chrono::milliseconds interactiveTimeout{};
        std::chrono::milliseconds backgroundTimeout{};
        const HttpSession *session = nullptr;
    };

private:
    Settings m_settings;
};

}  // namespace tessaloom::capture
