#pragma once

#include <QString>

namespace tessaloom::config {

// The identifier compiled in at build time; names the log subsystem, the keychain service,
// the lock file, the desktop entry and the single-instance socket.
inline constexpr const char *kBuiltInBundleIdentifier = TESSALOOM_BUNDLE_ID;

// The running application's bundle identifier as the Info values report it; empty when they report none.
QString reportedBundleIdentifier();

// The bundle identifier, falling back to the built-in copy when the Info values report none.
QString bundleIdentifier();

}  // namespace tessaloom::config
