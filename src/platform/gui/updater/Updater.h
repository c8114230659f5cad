#pragma once

#include "capture/HttpSession.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>

namespace tessaloom::platform {

// User-initiated update checks against a small JSON feed (docs/update-feed.md): fetches the feed,
// compares its version with ours and tells the outcome in a dialog, offering the download page when
// a newer version exists. Nothing is downloaded or installed. Main thread only.
class Updater final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Updater)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    // An empty or non-http(s) feed URL means no feed: checks are never possible.
    Updater(QUrl feedUrl, QString currentVersion, QObject *parent = nullptr);
    ~Updater() override;

    QUrl feedUrl() const { return m_feedUrl; }
    QString currentVersion() const { return m_currentVersion; }

    void start();
    bool isStarted() const { return m_started; }

    // Started, with a feed, and no check running.
    bool canCheckForUpdates() const { return m_canCheck; }
    // Calls the observer with the current value at once and then with every change, as long as
    // the context lives.
    QMetaObject::Connection observeCanCheckForUpdates(QObject *context, std::function<void(bool)> observer);

    // Starts a check when one may start; does nothing otherwise.
    void checkForUpdates();

    // The deadline of a whole check; tests shorten it.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheckForUpdates);
    // After the outcome dialog of a check was closed.
    void checkFinished();

private:
    void updateCanCheck();
    QCoro::Task<> check();
    void finishCheck(const capture::HttpResult &result);
    void fail(const QString &reason);

    QUrl m_feedUrl;
    QString m_currentVersion;
    bool m_started = false;
    bool m_checking = false;
    bool m_canCheck = false;
    std::chrono::milliseconds m_timeout{15000};
};

}  // namespace tessaloom::platform
