#pragma once

#include "platform/loginitems/LoginItemService.h"

#include <QString>

#include <memory>

namespace tessaloom::platform {

// The login item as an XDG autostart entry: "<config home>/autostart/<bundle identifier>.desktop".
// Present, enabled and starting this executable: enabled. Present but switched off by the desktop
// (Hidden=true or X-GNOME-Autostart-enabled=false): requires approval. Absent, or starting another
// program (a moved or older build): not registered. Our executable missing: not found. Registering
// writes the entry atomically; unregistering removes it.
class AutostartEntry final : public LoginItemService {
public:
    AutostartEntry(QString bundleIdentifier, QString executablePath, QString configHome);

    // The entry for this process's executable under the user's config home.
    static std::unique_ptr<AutostartEntry> forRunningApplication(const QString &bundleIdentifier);
    // $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
    static QString userConfigHome();

    QString filePath() const { return m_filePath; }

    LoginItemStatus status() const override;
    support::Expected<support::Done, QString> registerItem() override;
    support::Expected<support::Done, QString> unregisterItem() override;

    // The file's text for this executable.
    QString contents() const;

private:
    bool executableFound() const;

    QString m_bundleIdentifier;
    QString m_executablePath;
    QString m_directory;
    QString m_filePath;
};

// One argument of an Exec line: quoted, with the characters the quoting reserves escaped, a literal
// percent sign doubled and the escapes of a string value applied on top.
QString desktopExecArgument(const QString &argument);
// The program an Exec value starts: its first argument with quoting and escapes undone.
QString desktopExecProgram(const QString &execValue);

}  // namespace tessaloom::platform
