#pragma once

#include "support/Expected.h"

#include <QString>

namespace tessaloom::platform {

// The application's registration to open at login, as the desktop keeps it.
enum class LoginItemStatus {
    NotRegistered = 0,
    Enabled = 1,
    RequiresApproval = 2,  // registered, but the desktop has switched it off
    NotFound = 3,          // the application itself cannot be located
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // On failure: a description for the log.
    virtual support::Expected<support::Done, QString> registerItem() = 0;
    virtual support::Expected<support::Done, QString> unregisterItem() = 0;
};

}  // namespace tessaloom::platform
