#pragma once

namespace tessaloom::platform {

// SIGTERM (the session ending at logout, a service manager stopping us) quits the event loop the
// way the Quit button does, so the process ends through its normal teardown with status 0 instead
// of being cut off. Call once, after the application object exists.
void quitOnTerminationSignal();

}  // namespace tessaloom::platform
