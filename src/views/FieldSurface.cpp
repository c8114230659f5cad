/*
 * Wraps an editing field in a padded, rounded surface that draws an accent focus ring while the
 * field has focus. The surface watches the field's focus events so that it repaints, acts as the
 * field's focus proxy, and turns clicks on its padding into focus for the field. makePlainField
 * strips the field's own frame and background so that only the surface shows.
 */
#include "views/FieldSurface.h"

#include "views/Style.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

namespace tessaloom::views {

namespace {
constexpr qreal cornerRadius = 8;
}

FieldSurface::FieldSurface(QWidget *field, QWidget *parent)
    : QWidget(parent)
    , m_field(field)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(0);
    layout->addWidget(field);
    // The field's focus changes do not otherwise repaint the surface, so the filter triggers the
    // ring's update.
    field->installEventFilter(this);
    setFocusProxy(field);
    setCursor(Qt::IBeamCursor);
}

FieldSurface *fieldSurface(QWidget *field, QWidget *parent)
{
    return new FieldSurface(field, parent);
}

void makePlainField(QWidget *field)
{
    if (auto *line = qobject_cast<QLineEdit *>(field)) {
        line->setFrame(false);
        line->setTextMargins(0, 0, 0, 0);
    }
    if (auto *area = qobject_cast<QAbstractScrollArea *>(field)) {
        area->setFrameShape(QFrame::NoFrame);
        area->viewport()->setAutoFillBackground(false);
    }
    // A transparent base lets the surface fill show through the field.
    QPalette p = field->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::PlaceholderText, labelColor(p, LabelStyle::Tertiary));
    field->setPalette(p);
    field->setAutoFillBackground(false);
}

void FieldSurface::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF bounds = QRectF(rect());
    // The faint border is dropped while focused because the ring replaces it.
    paintSurface(painter, bounds, cornerRadius, palette(), 0.04, m_field->hasFocus() ? 0.0 : 0.1);
    if (m_field->hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        QColor ring = accentColor();
        ring.setAlphaF(0.75f);
        painter.setPen(QPen(ring, 1.5));
        // The path is inset by half the 1.5 px pen, so the stroke stays inside the widget; the
        // radius shrinks by the same amount, so the ring stays concentric with the fill.
        painter.drawPath(continuousRoundedRect(bounds.adjusted(0.75, 0.75, -0.75, -0.75), cornerRadius - 0.75));
    }
}

bool FieldSurface::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    // The filter only observes; every event still reaches the field.
    return QWidget::eventFilter(watched, event);
}

void FieldSurface::mousePressEvent(QMouseEvent *event)
{
    // A click on the padding puts the caret in the field, as a click on a native field would.
    m_field->setFocus(Qt::MouseFocusReason);
    event->accept();
}

}  // namespace tessaloom::views
