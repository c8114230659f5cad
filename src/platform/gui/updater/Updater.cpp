/*
 * Runs one user-started update check at a time. checkForUpdates sets the running flag and hands
 * the coroutine check() to runDetached. check() sends the feed request through the shared HTTP
 * session. finishCheck or fail then shows the outcome through UpdateAlerts, clears the flag and
 * emits checkFinished. m_started, m_checking and the feed URL together decide m_canCheck, which
 * updateCanCheck recomputes; no check can begin before start().
 */
#include "platform/gui/updater/Updater.h"

#include "platform/gui/updater/UpdateAlerts.h"
#include "platform/gui/updater/UpdateFeed.h"
#include "platform/gui/workspace/Workspace.h"

#include "capture/HttpSession.h"
#include "support/Detached.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcUpdater, TESSALOOM_BUNDLE_ID ".Updater")

namespace tessaloom::platform {
namespace {

// A feed is a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaxFeedSize = 256 * 1024;

bool isHttpUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
           && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

}  // namespace

Updater::Updater(QUrl feedUrl, QString currentVersion, QObject *parent)
    : QObject(parent)
    , m_feedUrl(std::move(feedUrl))
    , m_currentVersion(std::move(currentVersion))
{
    // An empty URL is the intended way to say "no feed", so only a non-empty non-http one is
    // warned about; in both cases updateCanCheck keeps checks off.
    if (!m_feedUrl.isEmpty() && !isHttpUrl(m_feedUrl))
        qCWarning(lcUpdater, "update feed %s is not an http(s) URL; update checks are off",
                  qUtf8Printable(m_feedUrl.toDisplayString()));
}

Updater::~Updater() = default;

void Updater::start()
{
    m_started = true;
    // m_canCheck starts false, so with a usable feed this flips it to true and emits the change.
    updateCanCheck();
}

QMetaObject::Connection Updater::observeCanCheckForUpdates(QObject *context, std::function<void(bool)> observer)
{
    // The current value is delivered before the connection exists, so the observer sees every
    // value from now on, starting with this one.
    observer(m_canCheck);
    return connect(this, &Updater::canCheckForUpdatesChanged, context, std::move(observer));
}

void Updater::updateCanCheck()
{
    const bool canCheck = m_started && !m_checking && isHttpUrl(m_feedUrl);
    // Emits only on a real change, so every path may call this freely.
    if (canCheck == m_canCheck)
        return;
    m_canCheck = canCheck;
    Q_EMIT canCheckForUpdatesChanged(canCheck);
}

void Updater::checkForUpdates()
{
    // m_canCheck is false while a check runs, so a second call during one is ignored.
    if (!m_canCheck)
        return;
    m_checking = true;
    // Setting m_checking first makes this turn canCheck off for the length of the check.
    updateCanCheck();
    qCDebug(lcUpdater, "checking for updates at %s", qUtf8Printable(m_feedUrl.toDisplayString()));

    support::runDetached(check(), lcUpdater(), "update check");
}

QCoro::Task<> Updater::check()
{
    // Through the process's one HTTP session. The feed may move to another host (a release page
    // behind a redirect), so redirects are followed as long as they do not leave https.
    capture::HttpRequest request;
    request.url = m_feedUrl;
    request.headers = {{"User-Agent", QStringLiteral("Tessaloom/%1").arg(m_currentVersion).toUtf8()},
                       {"Accept", "application/json"}};
    request.timeout = m_timeout;
    request.redirects = capture::HttpRedirects::NoLessSafe;
    request.maxResponseBytes = kMaxFeedSize;
    // If the Updater is destroyed while the request is pending, the QPointer becomes null and
    // finishCheck, which touches members, is skipped.
    QPointer<Updater> self(this);
    const capture::HttpResult result = co_await capture::sharedSession().send(std::move(request));
    if (self)
        finishCheck(result);
}

void Updater::finishCheck(const capture::HttpResult &result)
{
    // Tested before the general failure so that an oversized feed gets the size message, for
    // example "larger than 262144 bytes".
    if (!result && result.error().kind == capture::HttpError::Kind::TooLarge) {
        fail(QStringLiteral("the feed is larger than %1 bytes").arg(kMaxFeedSize));
        return;
    }
    if (!result) {
        fail(QStringLiteral("the feed could not be fetched: %1").arg(result.error().description));
        return;
    }
    if (result->statusCode != 200) {
        fail(QStringLiteral("the feed answered HTTP %1").arg(result->statusCode));
        return;
    }
    const auto entry = parseUpdateFeed(result->body);
    if (!entry) {
        fail(entry.error());
        return;
    }

    const QVersionNumber latest = *parseVersion(entry->latestVersion);
    const auto current = parseVersion(m_currentVersion);
    // Equal or older counts as up to date: "1.2" against a feed of "1.2.0" compares equal after
    // normalisation. If our own version does not parse, the else branch offers the update.
    if (current && QVersionNumber::compare(latest, *current) <= 0) {
        qCDebug(lcUpdater, "up to date (%s, feed %s)", qUtf8Printable(m_currentVersion),
                qUtf8Printable(entry->latestVersion));
        UpdateAlerts::shared().showUpToDate(m_currentVersion);
    } else {
        qCDebug(lcUpdater, "version %s is available (running %s)", qUtf8Printable(entry->latestVersion),
                qUtf8Printable(m_currentVersion));
        // Opens the download page only when showUpdateAvailable returns true.
        if (UpdateAlerts::shared().showUpdateAvailable(m_currentVersion, *entry))
            Workspace::shared().openUrl(entry->downloadPage);
    }
    // Both this path and fail clear the flag, so every outcome makes checks possible again.
    m_checking = false;
    updateCanCheck();
    Q_EMIT checkFinished();
}

void Updater::fail(const QString &reason)
{
    qCWarning(lcUpdater, "update check failed: %s", qUtf8Printable(reason));
    UpdateAlerts::shared().showCheckFailed(reason);
    m_checking = false;
    updateCanCheck();
    Q_EMIT checkFinished();
}

}  // namespace tessaloom::platform
