#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace tessaloom::capture {

// Seconds between 1970-01-01 and 2001-01-01 00:00:00 UTC, the reference date of stored times.
inline constexpr double kReferenceDateUnixSeconds = 978307200.0;

// Wall-clock now as seconds since 2001-01-01 00:00:00 UTC, the unit of `PendingCapture::createdAt`.
double referenceSecondsNow();

// One queued capture: a plain value, copied and never shared.
struct PendingCapture {
    QUuid id;              // fresh random UUID; also the request's idempotency key
    QString title;         // the trimmed text the user typed
    double createdAt = 0;  // seconds since 2001-01-01 00:00:00 UTC (the queue file's unit, so it round-trips exactly)
    std::optional<QString> ownerID;  // the user signed in at capture time, if any
    qint64 attempts = 0;             // sends that ended rate-limited, transient or unauthorized

    // A new capture made now with a fresh id and no attempts.
    static PendingCapture create(QString title, std::optional<QString> ownerID);

    friend bool operator==(const PendingCapture &, const PendingCapture &) = default;
};

}  // namespace tessaloom::capture
