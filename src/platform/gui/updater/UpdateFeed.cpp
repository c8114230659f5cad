/*
 * Validates the update feed's JSON into an UpdateFeedEntry, or an error text naming the first
 * problem found.
 */
#include "platform/gui/updater/UpdateFeed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace tessaloom::platform {

using support::unexpected;

std::optional<QVersionNumber> parseVersion(const QString &text)
{
    // Allows one to four dot-separated numbers of at most nine digits each, with no sign, spaces
    // or suffix. For example, "2.10" passes while "v2" and "2.1-beta" fail. Nine digits keep each
    // part within int.
    static const QRegularExpression pattern(QStringLiteral("^\\d{1,9}(\\.\\d{1,9}){0,3}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    // Trailing zeros do not count: 2.0 and 2.0.0 are the same version.
    return QVersionNumber::fromString(text).normalized();
}

support::Expected<UpdateFeedEntry, QString> parseUpdateFeed(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return unexpected(QStringLiteral("the feed is not JSON (%1)").arg(error.errorString()));
    if (!document.isObject())
        return unexpected(QStringLiteral("the feed is not a JSON object"));
    const QJsonObject object = document.object();

    const QJsonValue version = object.value(QStringLiteral("latestVersion"));
    // The version is only checked for being readable; the entry keeps the feed's text as given.
    if (!version.isString() || !parseVersion(version.toString()))
        return unexpected(QStringLiteral("the feed has no readable latestVersion"));

    const QJsonValue page = object.value(QStringLiteral("downloadPageURL"));
    // A non-string value gives an empty URL here, and the isString check below rejects it. A host
    // is required, so "https:foo" fails.
    const QUrl url(page.toString(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!page.isString() || !url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return unexpected(QStringLiteral("the feed's downloadPageURL is not an http(s) URL"));

    const QJsonValue notes = object.value(QStringLiteral("notes"));
    // Missing or null notes become empty text; any other non-string type is an error.
    if (!notes.isUndefined() && !notes.isNull() && !notes.isString())
        return unexpected(QStringLiteral("the feed's notes are not text"));

    return UpdateFeedEntry{version.toString(), url, notes.toString()};
}

}  // namespace tessaloom::platform
