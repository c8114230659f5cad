/*
 * Mirrors the desktop's login-item status in two Qt properties. Each change goes through the
 * service: setEnabled registers or unregisters when the status calls for it and then reads the
 * status again. setFlags emits a signal only for a flag whose value actually changed.
 */
#include "app/LoginItem.h"

#include "config/BundleIdentifier.h"
#include "platform/loginitems/AutostartEntry.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLoginItem, TESSALOOM_BUNDLE_ID ".LoginItem")

namespace tessaloom::app {

using platform::LoginItemStatus;

LoginItem::LoginItem(std::unique_ptr<platform::LoginItemService> service, QObject *parent)
    : QObject(parent)
    , m_service(std::move(service))
{}

LoginItem::~LoginItem() = default;

LoginItem &LoginItem::shared()
{
    // Made once on first use and never deleted, so the returned reference stays valid until exit.
    // It is refreshed before anyone can read its flags.
    static LoginItem *const instance = [] {
        auto *item = new LoginItem(platform::AutostartEntry::forRunningApplication(config::bundleIdentifier()));
        item->refresh();
        return item;
    }();
    return *instance;
}

void LoginItem::refresh()
{
    const LoginItemStatus status = m_service->status();
    // Any other status, NotRegistered for one, clears both flags.
    setFlags(status == LoginItemStatus::Enabled, status == LoginItemStatus::RequiresApproval);
}

void LoginItem::setEnabled(bool enable)
{
    const LoginItemStatus status = m_service->status();
    // RequiresApproval is neither Enabled nor NotRegistered. So enabling registers again, and
    // disabling unregisters.
    if (enable && status != LoginItemStatus::Enabled) {
        if (const auto result = m_service->registerItem(); !result)
            qCWarning(lcLoginItem, "login item %s failed: %s", "register", qUtf8Printable(result.error()));
    } else if (!enable && status != LoginItemStatus::NotRegistered) {
        if (const auto result = m_service->unregisterItem(); !result)
            qCWarning(lcLoginItem, "login item %s failed: %s", "unregister", qUtf8Printable(result.error()));
    }
    // Runs even after a failure, so the flags show what the desktop now reports rather than what
    // was asked for.
    refresh();
}

void LoginItem::setFlags(bool isEnabled, bool needsApproval)
{
    if (m_isEnabled != isEnabled) {
        m_isEnabled = isEnabled;
        Q_EMIT isEnabledChanged(isEnabled);
    }
    if (m_needsApproval != needsApproval) {
        m_needsApproval = needsApproval;
        Q_EMIT needsApprovalChanged(needsApproval);
    }
}

}  // namespace tessaloom::app
