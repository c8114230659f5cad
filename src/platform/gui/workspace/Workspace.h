#pragma once

#include <QUrl>

namespace tessaloom::platform {

// The desktop's workspace: what the application asks of the session it runs in.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens the URL in the user's default browser; false when the desktop refused.
    virtual bool openUrl(const QUrl &url) = 0;

    // The process-wide workspace; tests may replace it with a recording one.
    static Workspace &shared();
    static void setShared(Workspace *workspace);
};

}  // namespace tessaloom::platform
