#pragma once

#include <QObject>

namespace tessaloom::platform {
class Updater;
}

namespace tessaloom::app {

// Mirrors the updater's canCheckForUpdates for the "Check for Updates…" command: false at creation,
// then the updater's current value at once and every later one. Observers hear every assignment.
class CheckForUpdatesViewModel final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CheckForUpdatesViewModel)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    explicit CheckForUpdatesViewModel(platform::Updater &updater, QObject *parent = nullptr);

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheckForUpdates);

private:
    void assign(bool canCheckForUpdates);

    bool m_canCheckForUpdates = false;
};

}  // namespace tessaloom::app
