#pragma once

#include "app/TessaloomApp.h"

namespace tessaloom::app {

// The running application's parts: the shared services, the live identity client, the real views.
TessaloomApp::Parts liveParts();

}  // namespace tessaloom::app
