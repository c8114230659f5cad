/*
 * Decides whether a configured server URL may carry a session token: https to any host, or plain
 * http only to a loopback host. Each refusal carries its reason.
 */
#include "config/ServiceURL.h"

#include <QStringList>

namespace tessaloom::config {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // QUrl has already turned any IPv6 form into its canonical text.
    if (host == QLatin1String("::1"))
        return true;
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        bool isNumber = false;
        const int value = part.toInt(&isNumber, 10);
        // The digit test on the first character rejects parts such as "+1", and the
        // three-character cap rejects "0127".
        if (!isNumber || part.isEmpty() || part.size() > 3 || value < 0 || value > 255 || !part.front().isDigit())
            return false;
    }
    return parts.front() == QLatin1String("127");
}

ServiceURL ServiceURL::parse(const QString &text)
{
    if (text.isEmpty())
        return {{}, ServiceURLFault::Empty};
    const QUrl url(text, QUrl::StrictMode);
    // A host is required, so "https:foo" is refused even though it is absolute.
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return {{}, ServiceURLFault::NotAbsolute};
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host())))
        return {url, std::nullopt};
    return {{}, ServiceURLFault::NotSecure};
}

}  // namespace tessaloom::config
