#include "views/Keycap.h"

#include "views/Style.h"

#include <QPainter>

namespace tessaloom::views {

namespace {
constexpr int horizontalPadding = 6;
constexpr int verticalPadding = 2;
constexpr qreal cornerRadius = 5;
}  // namespace

Keycap::Keycap(const QString &symbols, QWidget *parent) : QWidget(parent), m_symbols(symbols)
{
    setFont(systemFont(11, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Keycap::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(m_symbols) + 2 * horizontalPadding, metrics.height() + 2 * verticalPadding};
}

void Keycap::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPalette reference = parentWidget() ? parentWidget()->palette() : palette();
    paintSurface(painter, QRectF(rect()), cornerRadius, reference, 0.06, 0.1);
    painter.setFont(font());
    painter.setPen(labelColor(reference, LabelStyle::Secondary));
    painter.drawText(rect().adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding),
                     Qt::AlignCenter, m_symbols);
}

}  // namespace tessaloom::views
