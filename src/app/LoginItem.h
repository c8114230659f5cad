#pragma once

#include "platform/loginitems/LoginItemService.h"

#include <QObject>

#include <memory>

namespace tessaloom::app {

// The application's registration to open at login. It keeps nothing itself: the flags are what
// the desktop reports, read at creation of the shared instance, when the settings are shown and
// after every change. Main thread only.
class LoginItem final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoginItem)
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool needsApproval READ needsApproval NOTIFY needsApprovalChanged)
public:
    explicit LoginItem(std::unique_ptr<platform::LoginItemService> service, QObject *parent = nullptr);
    ~LoginItem() override;

    // The application's login item (its autostart entry), refreshed before it is first handed out.
    static LoginItem &shared();

    bool isEnabled() const { return m_isEnabled; }
    bool needsApproval() const { return m_needsApproval; }

    // Reads the status into the two flags.
    void refresh();
    // Registers or unregisters as asked (only when the status differs), logs a failure, refreshes.
    void setEnabled(bool enable);

Q_SIGNALS:
    void isEnabledChanged(bool isEnabled);
    void needsApprovalChanged(bool needsApproval);

private:
    void setFlags(bool isEnabled, bool needsApproval);

    bool m_isEnabled = false;
    bool m_needsApproval = false;
    std::unique_ptr<platform::LoginItemService> m_service;
};

}  // namespace tessaloom::app
