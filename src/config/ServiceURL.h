#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace tessaloom::config {

// Why a configured server URL cannot be used.
enum class ServiceURLFault {
    Empty,        // nothing configured
    NotAbsolute,  // not a valid absolute URL with a host
    NotSecure,    // neither https nor http to this computer
};

// The rule for every URL that a session token or code travels to: an absolute https URL, or
// plain http only to a loopback host (127.0.0.0/8, ::1, localhost) for the local stand-in.
// The text is parsed as it is, strictly (not trimmed).
struct ServiceURL {
    QUrl url;                              // usable only when fault is none
    std::optional<ServiceURLFault> fault;  // none: usable

    static ServiceURL parse(const QString &text);
};

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 loopback, as QUrl::host() gives them.
bool isLoopbackHost(const QString &host);

}  // namespace tessaloom::config
