#pragma once

#include <QWidget>

class QAbstractButton;
class QLabel;

namespace tessaloom::app {
class LoginItem;
}
namespace tessaloom::platform {
class GlobalHotkeys;
class HotkeyRecorder;
}  // namespace tessaloom::platform

namespace tessaloom::views {

// The settings window's content: a grouped form 440 wide with the capture hotkey recorder and the
// open-at-login switch. The switch shows what the desktop reports, not the last click: a change goes
// through LoginItem::setEnabled and the switch then follows LoginItem::isEnabled. Showing the form
// re-reads the login item.
class SettingsView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsView)
public:
    explicit SettingsView(app::LoginItem &loginItem, QWidget *parent = nullptr);
    SettingsView(app::LoginItem &loginItem, platform::GlobalHotkeys &hotkeys, QWidget *parent = nullptr);

    QAbstractButton *openAtLoginSwitch() const { return m_switch; }
    QLabel *approvalHint() const { return m_approvalHint; }
    platform::HotkeyRecorder *hotkeyRecorder() const { return m_recorder; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void syncLoginItem();
    void fitHeight();

    app::LoginItem &m_loginItem;
    platform::HotkeyRecorder *m_recorder = nullptr;
    QAbstractButton *m_switch = nullptr;
    QLabel *m_approvalHint = nullptr;
};

}  // namespace tessaloom::views
