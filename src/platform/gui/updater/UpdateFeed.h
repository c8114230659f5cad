#pragma once

#include "support/Expected.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

#include <optional>

namespace tessaloom::platform {

// What the update feed announces (docs/update-feed.md).
struct UpdateFeedEntry {
    QString latestVersion;
    QUrl downloadPage;  // http or https only
    QString notes;
};

// The feed's JSON; on failure a short description of what is wrong with it.
support::Expected<UpdateFeedEntry, QString> parseUpdateFeed(const QByteArray &json);

// "1.2.10": one to four dot-separated non-negative numbers, nothing else; none otherwise.
// Normalised, so that versions differing only in trailing zeros compare equal.
std::optional<QVersionNumber> parseVersion(const QString &text);

}  // namespace tessaloom::platform
