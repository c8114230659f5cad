#pragma once

namespace tessaloom::platform {

// Whether a system tray of the older XEmbed kind runs on the display: some client owns the tray
// selection (_NET_SYSTEM_TRAY_S<screen>). False outside X11.
bool xembedTrayPresent();

}  // namespace tessaloom::platform
