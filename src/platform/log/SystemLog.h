#pragma once

#include <QLoggingCategory>

// Log categories are "<bundle identifier>.<Category>", one per logging type:
//   Q_LOGGING_CATEGORY(lcCaptureQueue, TESSALOOM_BUNDLE_ID ".CaptureQueue")
// Levels: debug -> qCDebug, error -> qCWarning, fault -> qCCritical.
// Arguments are logged as they are; session tokens and codes never reach a log.
namespace tessaloom::platform {

// Routes Qt's messages to stderr when it is a terminal (or QT_FORCE_STDERR_LOGGING is set), formatted by
// QT_MESSAGE_PATTERN; otherwise to the systemd journal when one listens, else to stderr. Shows warnings
// and up unless QT_LOGGING_RULES says otherwise. Call once from main() before anything logs.
void installSystemLogHandler();

}  // namespace tessaloom::platform
