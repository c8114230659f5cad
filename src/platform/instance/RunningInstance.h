#pragma once

#include "support/Posix.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;

namespace tessaloom::platform {

// Another copy of the application that has finished launching: it listens on its instance socket.
struct RunningApplication {
    qint64 processId = 0;
    QString serverName;  // the path of the socket it listens on
};

// The socket a running copy listens on: in the user's runtime folder (owner-only), named for the
// bundle identifier and the user.
QString instanceServerName(const QString &bundleID);

// A running copy for this bundle identifier, run by this user, that is not this process; none otherwise.
std::optional<RunningApplication> runningInstance(const QString &bundleID);
std::optional<RunningApplication> runningInstanceAt(const QString &serverName);

// Asks that copy to bring its main window to the front. Failures are logged and otherwise ignored.
QCoro::Task<> activate(RunningApplication application);

// The running copy's end: accepts activation requests from processes of the same user.
// Listen only while holding the single-instance lock, once launching has finished.
class InstanceServer final : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(QString serverName, QObject *parent = nullptr);
    ~InstanceServer() override;
    Q_DISABLE_COPY_MOVE(InstanceServer)

    // Replaces a socket left behind by a copy that ended without closing it, then listens.
    bool listen();
    QString serverName() const { return m_serverName; }

Q_SIGNALS:
    void activationRequested();

private:
    void acceptPending();

    QString m_serverName;
    support::UniqueFd m_listener;
    std::unique_ptr<QSocketNotifier> m_notifier;  // watches m_listener while listening
};

}  // namespace tessaloom::platform
