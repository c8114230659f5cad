#pragma once

#include <QObject>
#include <QPointer>

class QAction;

namespace tessaloom::platform {
class Updater;
}
namespace tessaloom::app {
class CheckForUpdatesViewModel;
}

namespace tessaloom::views {

// The "Check for Updates…" command, as an action for the application's menus: it starts a check on
// the updater and is disabled while the updater may not check. Each view has its own view model.
class CheckForUpdatesView final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CheckForUpdatesView)
public:
    explicit CheckForUpdatesView(platform::Updater &updater, QObject *parent = nullptr);

    QAction *action() const { return m_action; }
    app::CheckForUpdatesViewModel &viewModel() const { return *m_viewModel; }

private:
    QPointer<platform::Updater> m_updater;
    app::CheckForUpdatesViewModel *m_viewModel = nullptr;
    QAction *m_action = nullptr;
};

}  // namespace tessaloom::views
