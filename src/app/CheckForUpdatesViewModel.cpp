#include "app/CheckForUpdatesViewModel.h"

#include "platform/gui/updater/Updater.h"

namespace tessaloom::app {

CheckForUpdatesViewModel::CheckForUpdatesViewModel(platform::Updater &updater, QObject *parent)
    : QObject(parent)
{
    // The subscription lives as long as this view model (the context of the connection).
    updater.observeCanCheckForUpdates(this, [this](bool value) { assign(value); });
}

void CheckForUpdatesViewModel::assign(bool canCheckForUpdates)
{
    m_canCheckForUpdates = canCheckForUpdates;
    Q_EMIT canCheckForUpdatesChanged(canCheckForUpdates);
}

}  // namespace tessaloom::app
