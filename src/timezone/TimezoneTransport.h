#pragma once

#include "capture/HttpSession.h"
#include "capture/TokenProvider.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace tessaloom::timezone {

// Tells the server the user's time zone. Answers true when the server accepted the name;
// every failure is false.
class TimezoneTransport {
public:
    virtual ~TimezoneTransport() = default;
    virtual QCoro::Task<bool> reportTimezone(QString name) = 0;
};

// POST "api/user/timezone" with {"timezone": name} and the session token; one forced token
// refresh and resend after a 401. The caller resumes on its own thread. Holds no mutable state.
class LiveTimezoneTransport final : public TimezoneTransport {
public:
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;

    struct Settings {
        std::optional<QUrl> baseURL;  // none: every report fails without a request
        capture::TokenProvider tokenProvider;
        std::chrono::milliseconds timeout = std::chrono::seconds(8);
        const capture::HttpSession *session = nullptr;  // none: the shared session
    };

    explicit LiveTimezoneTransport(Settings settings);
    // The application's transport: apiBaseURL, fetchSessionToken, 8 s, the shared session.
    static std::shared_ptr<LiveTimezoneTransport> makeDefault();

    QCoro::Task<bool> reportTimezone(QString name) override;

    // The request body: {"timezone":"<name>"}, compact.
    static QByteArray requestBody(const QString &name);

private:
    Settings m_settings;
};

}  // namespace tessaloom::timezone
