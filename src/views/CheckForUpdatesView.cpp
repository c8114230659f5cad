/*
 * Wires a menu action to the updater. The action's enabled state tracks the view model's
 * canCheckForUpdates, and triggering it asks the updater to check.
 */
#include "views/CheckForUpdatesView.h"

#include "app/CheckForUpdatesViewModel.h"
#include "platform/gui/updater/Updater.h"

#include <QAction>

namespace tessaloom::views {

CheckForUpdatesView::CheckForUpdatesView(platform::Updater &updater, QObject *parent)
    : QObject(parent)
    , m_updater(&updater)
{
    m_viewModel = new app::CheckForUpdatesViewModel(updater, this);
    m_action = new QAction(tr("Check for Updates…"), this);
    m_action->setMenuRole(QAction::ApplicationSpecificRole);
    m_action->setEnabled(m_viewModel->canCheckForUpdates());
    connect(m_viewModel, &app::CheckForUpdatesViewModel::canCheckForUpdatesChanged, m_action, &QAction::setEnabled);
    connect(m_action, &QAction::triggered, this, [this] {
        // The updater is held by a guarded pointer, so once it is gone, triggering does nothing.
        if (m_updater)
            m_updater->checkForUpdates();
    });
}

}  // namespace tessaloom::views
