#pragma once

#include "timezone/TimezoneTransport.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tessaloom::timezone {

// Reports the system time zone's IANA name to the server at launch (when signed in) and at each
// sign-in; a name the server already accepted in this run is not sent again. Main thread only.
class TimezoneReporter final : public QObject {
    Q_OBJECT
public:
    // The system's current time-zone name, read afresh at each call.
    using ZoneReader = std::function<QString()>;

    explicit TimezoneReporter(std::shared_ptr<TimezoneTransport> transport, ZoneReader zone = {},
                              QObject *parent = nullptr);
    ~TimezoneReporter() override;
    Q_DISABLE_COPY_MOVE(TimezoneReporter)

    static TimezoneReporter &shared();

    // Starts the launch report and the sign-in listener; once.
    void start();

    // Sends `name` unless it is the last one the server accepted.
    QCoro::Task<> report(QString name);

    std::optional<QString> lastReported() const { return m_lastReported; }

    static QString systemTimeZoneName();

private:
    void listenForSignIns();
    QCoro::Task<> reportCurrentZoneIfSignedIn();

    std::shared_ptr<TimezoneTransport> m_transport;
    ZoneReader m_zone;
    std::optional<QString> m_lastReported;
    bool m_started = false;
};

}  // namespace tessaloom::timezone
