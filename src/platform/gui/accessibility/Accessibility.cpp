#include "platform/gui/accessibility/Accessibility.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace tessaloom::platform {
namespace {

Accessibility::Recorder &recorder()
{
    static Accessibility::Recorder r;
    return r;
}

// The element that carries the current announcement and what its description was before.
struct Carrier {
    QPointer<QWidget> widget;
    QString ownDescription;
};

Carrier &carrier()
{
    static Carrier c;
    return c;
}

void giveBackDescription()
{
    Carrier &c = carrier();
    if (c.widget)
        c.widget->setAccessibleDescription(c.ownDescription);
    c.widget = nullptr;
    c.ownDescription.clear();
}

void watchFocusOnce()
{
    static bool watching = false;
    if (watching || !qApp)
        return;
    watching = true;
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget *old, QWidget *) {
        if (old && old == carrier().widget)
            giveBackDescription();
    });
}

QWidget *liveElement()
{
    if (QWidget *w = QApplication::focusWidget())
        return w;
    return QApplication::activeWindow();
}

}  // namespace

void Accessibility::announce(const QString &text)
{
    if (recorder())
        recorder()(text);

    QWidget *element = liveElement();
    if (!element)
        return;
    watchFocusOnce();

    Carrier &c = carrier();
    if (c.widget != element) {
        giveBackDescription();
        c.widget = element;
        c.ownDescription = element->accessibleDescription();
    }
    // The setter posts QAccessible::DescriptionChanged on every call, also for an unchanged text,
    // so the same text announced twice in a row is spoken twice.
    element->setAccessibleDescription(text);
}

void Accessibility::setRecorder(Recorder r)
{
    recorder() = std::move(r);
}

}  // namespace tessaloom::platform
