/*
 * Draws a key cap either as its own fixed-size widget or, through the static capSize and paintCap,
 * inside another element. All three paths use the same 11-point medium font, so a size from
 * capSize fits what paintCap draws.
 */
#include "views/Keycap.h"

#include "views/Style.h"

#include <QPainter>

namespace tessaloom::views {

namespace {
// Added above and below the text for every cap; only the horizontal padding is chosen by the
// caller.
constexpr int verticalPadding = 2;
constexpr qreal cornerRadius = 5;
}  // namespace

Keycap::Keycap(const QString &symbols, QWidget *parent)
    : QWidget(parent)
    , m_symbols(symbols)
{
    setFont(systemFont(11, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Keycap::capSize(const QString &symbols, int padding)
{
    // Measures with the font paintCap sets rather than the widget's own. Example: text 20 wide
    // with padding 6 gives a cap 32 wide.
    const QFontMetrics metrics(systemFont(11, QFont::Medium));
    return {metrics.horizontalAdvance(symbols) + 2 * padding, metrics.height() + 2 * verticalPadding};
}

void Keycap::paintCap(QPainter &painter, const QRect &rect, const QString &symbols, const QPalette &palette,
                      int padding)
{
    paintSurface(painter, QRectF(rect), cornerRadius, palette, 0.06, 0.1);
    painter.save();
    painter.setFont(systemFont(11, QFont::Medium));
    painter.setPen(labelColor(palette, LabelStyle::Secondary));
    painter.drawText(rect.adjusted(padding, verticalPadding, -padding, -verticalPadding), Qt::AlignCenter, symbols);
    painter.restore();
}

QSize Keycap::sizeHint() const
{
    return capSize(m_symbols);
}

void Keycap::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Takes the parent's palette when there is one, so the cap matches the surface it sits on.
    paintCap(painter, rect(), m_symbols, parentWidget() ? parentWidget()->palette() : palette());
}

}  // namespace tessaloom::views
