#pragma once

#include <QCoroTask>
#include <QString>

namespace tessaloom::timezone {

// Tells the server the user's time zone. Answers true when the server accepted the name;
// every failure is false.
class TimezoneTransport {
public:
    virtual ~TimezoneTransport() = default;
    virtual QCoro::Task<bool> reportTimezone(QString name) = 0;
};

}  // namespace tessaloom::timezone
