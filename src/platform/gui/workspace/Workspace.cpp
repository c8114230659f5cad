/*
 * Supplies the process-wide Workspace: a desktop one, created on first use, that hands URLs to
 * QDesktopServices, unless setShared installed a replacement, which shared() then returns instead.
 */
#include "platform/gui/workspace/Workspace.h"

#include <QDesktopServices>

namespace tessaloom::platform {
namespace {

class DesktopWorkspace final : public Workspace {
public:
    bool openUrl(const QUrl &url) override { return QDesktopServices::openUrl(url); }
};

Workspace *g_override = nullptr;

}  // namespace

Workspace &Workspace::shared()
{
    static Workspace *const instance = new DesktopWorkspace;
    return g_override ? *g_override : *instance;
}

void Workspace::setShared(Workspace *workspace)
{
    g_override = workspace;
}

}  // namespace tessaloom::platform
