#include "views/Button.h"

#include <QKeyEvent>

namespace tessaloom::views {

Button::Button(QWidget *parent)
    : QAbstractButton(parent)
{}

void Button::keyPressEvent(QKeyEvent *event)
{
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the keypad carries the keypad modifier; any other modifier makes it another command.
    if (returnKey && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // A held key presses once.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace tessaloom::views
