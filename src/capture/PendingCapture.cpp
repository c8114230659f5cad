/*
 * Creates pending captures stamped with the wall clock as seconds since 2001-01-01 UTC.
 */
#include "capture/PendingCapture.h"

#include <QDateTime>

namespace tessaloom::capture {

double referenceSecondsNow()
{
    // Example: at Unix time 978307260.5, this gives 60.5.
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - kReferenceDateUnixSeconds;
}

PendingCapture PendingCapture::create(QString title, std::optional<QString> ownerID)
{
    PendingCapture capture;
    capture.id = QUuid::createUuid();
    capture.title = std::move(title);
    capture.createdAt = referenceSecondsNow();
    capture.ownerID = std::move(ownerID);
    return capture;
}

}  // namespace tessaloom::capture
