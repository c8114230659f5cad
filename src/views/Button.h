#pragma once

#include <QAbstractButton>

namespace tessaloom::views {

// The base of the application's own buttons. Besides Space (the toolkit's key for buttons), Return
// and Enter press a focused button, as they do the desktop's buttons.
class Button : public QAbstractButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Button)
public:
    explicit Button(QWidget *parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

}  // namespace tessaloom::views
