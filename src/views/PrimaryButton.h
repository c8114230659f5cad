#pragma once

#include "views/Button.h"

#include <QCoroTask>
#include <QTimer>

#include <functional>

namespace tessaloom::views {

// The application's one filled action button. The owner passes the title, whether its operation is
// working, whether the action is allowed now, whether the button spans the offered width, and the
// asynchronous action. A tap on an enabled button starts the action as its own task and returns at
// once; the owner turns `working` on and off.
class PrimaryButton final : public Button {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PrimaryButton)
public:
    using Action = std::function<QCoro::Task<>()>;

    explicit PrimaryButton(const QString &title, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const { return m_title; }
    void setWorking(bool working);
    bool isWorking() const { return m_working; }
    // The owner's permission; the button is enabled only when its surroundings are enabled, this is
    // true and it is not working.
    void setActionEnabled(bool enabled);
    bool isActionEnabled() const { return m_actionEnabled; }
    void setFullWidth(bool fullWidth);
    bool isFullWidth() const { return m_fullWidth; }
    void setAction(Action action) { m_action = std::move(action); }

    // What the button shows: "Working…" while working, else the title.
    QString caption() const;
    // The fill's opacity: 1.0 when the action is allowed and nothing works, 0.45 otherwise.
    qreal fillOpacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void refresh();
    QSize contentSize() const;

    QString m_title;
    bool m_working = false;
    bool m_actionEnabled = true;
    bool m_fullWidth = false;
    bool m_keyboardFocus = false;
    Action m_action;
    QTimer m_spin;
    int m_spinStep = 0;
};

}  // namespace tessaloom::views
