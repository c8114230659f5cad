#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace tessaloom::config {

// What every server operation answers while no usable API base URL is configured; no request is built.
inline constexpr const char *kMissingAPIBaseURLMessage = "No API base URL configured";

// The "Info" values compiled into the binary (:/Info.json), read once. Values keep their JSON
// types, so a number or a Boolean is "an entry of another type".
const QJsonObject &infoValues();

// The environment variable `envKey` when it is set and not empty (taken as it is, blanks
// included); else the text entry `infoKey` of `info`, even when empty; else "". Never fails.
QString readConfig(const QJsonObject &info, const QString &infoKey, const QString &envKey);
// The same over the compiled-in Info values.
QString readConfig(const QString &infoKey, const QString &envKey);

// "IDENTITY_PUBLISHABLE_KEY" / "IdentityPublishableKey"; computed once per process.
QString publishableKey();

// "TESSALOOM_API_BASE_URL" / "TessaloomAPIBaseURL" parsed as a URL; computed once per process.
// None when the value is empty, does not parse, is relative, or would carry the session token in
// the clear: every server operation then answers a transient failure with
// kMissingAPIBaseURLMessage, and an error is logged once.
std::optional<QUrl> apiBaseURL();

// The base-URL rule on its own: the text as it is (not trimmed), parsed strictly; none unless
// ServiceURL::parse accepts it (https, or http to a loopback host).
std::optional<QUrl> parseAPIBaseURL(const QString &text);

}  // namespace tessaloom::config
