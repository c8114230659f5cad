/*
 * Draws a twelve-spoke busy indicator whose brightest spoke moves one position per timer tick
 * while the widget is shown. The timer only advances m_step modulo 12 and schedules a repaint.
 * paintEvent picks the colour and a scaled square centred in the widget, then hands them to the
 * static paint, which other widgets can call with their own step. showEvent starts the timer and
 * hideEvent stops it, so a hidden spinner takes no ticks.
 */
#include "views/Spinner.h"

#include "views/Style.h"

#include <QPainter>

#include <cmath>

namespace tessaloom::views {

Spinner::Spinner(QWidget *parent, int diameter)
    : QWidget(parent)
    , m_diameter(diameter)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Clicks pass through to whatever lies under the spinner.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(stepInterval);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Twelve ticks of 83 ms make one full turn of about a second.
        m_step = (m_step + 1) % 12;
        update();
    });
    setAccessibleName(tr("In progress"));
}

void Spinner::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void Spinner::setScale(qreal scale)
{
    m_scale = scale;
    update();
}

QSize Spinner::sizeHint() const
{
    return {m_diameter, m_diameter};
}

void Spinner::paint(QPainter &painter, const QRectF &rect, const QColor &color, int step)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = rect.center();
    // With the default diameter of 16, radius is 8, inner is 3.84 and width is 1.6. Each spoke
    // then ends at 7.2, and its round cap reaches the edge at 8.
    const qreal radius = std::min(rect.width(), rect.height()) / 2.0;
    const qreal inner = radius * 0.48;
    const qreal width = std::max(1.2, radius * 0.2);
    for (int i = 0; i < 12; ++i) {
        // Spoke i is brightest when the step reaches it, then fades over the following spokes.
        const int age = (step - i + 12) % 12;
        QColor c = color;
        // With step 3, spoke 1 has age 2 and gets 1 − 2/9 ≈ 0.78 of the colour's alpha. Ages 8 and
        // above would fall below 0.18, so they are held at 0.18.
        c.setAlphaF(float(color.alphaF() * std::max(0.18, 1.0 - age / 9.0)));
        QPen pen(c, width, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // Spoke 0 points straight up. Angles grow clockwise because y points down, so raising the
        // step moves the head clockwise.
        const qreal angle = (i * 30.0 - 90.0) * M_PI / 180.0;
        const QPointF dir(std::cos(angle), std::sin(angle));
        painter.drawLine(centre + dir * inner, centre + dir * (radius - width / 2));
    }
    painter.restore();
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor color = m_color.isValid() ? m_color : labelColor(palette(), LabelStyle::Secondary);
    const QRectF full = QRectF(rect());
    // A scale of 0.5 on a 16×16 widget draws into the 8×8 square at (4, 4).
    const QSizeF size = full.size() * m_scale;
    const QRectF area(full.center() - QPointF(size.width() / 2, size.height() / 2), size);
    paint(painter, area, color, m_step);
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

}  // namespace tessaloom::views
