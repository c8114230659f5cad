/*
 * Sizes and paints a tag as a plain value rather than a widget, so the code that paints a row
 * calls sizeHint and paint itself.
 */
#include "views/TagPill.h"

#include "views/Style.h"

#include <QPainter>

namespace tessaloom::views {

QFont TagPill::font()
{
    return systemFont(11, QFont::Medium);
}

QSize TagPill::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Adding 12 and 4 matches the 6- and 2-point insets used in paint.
    return {metrics.horizontalAdvance(m_text) + 12, metrics.height() + 4};
}

void TagPill::paint(QPainter &painter, const QRect &rect, const QPalette &palette) const
{
    paintSurface(painter, QRectF(rect), 5, palette, 0.06, 0.1);
    painter.save();
    painter.setFont(font());
    painter.setPen(labelColor(palette, LabelStyle::Secondary));
    painter.drawText(rect.adjusted(6, 2, -6, -2), Qt::AlignCenter, m_text);
    painter.restore();
}

}  // namespace tessaloom::views
