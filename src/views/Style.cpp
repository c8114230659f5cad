/*
 * Derives the application's colours, fonts and shapes from the palette and the application font.
 * labelColor and primaryAt both start from the active window-text colour and replace only its
 * alpha, so every style follows the theme. continuousRoundedRect builds a path of four straight
 * edges joined by cubic corners. paintSurface fills and strokes that path with primaryAt colours.
 */
#include "views/Style.h"

#include <QApplication>
#include <QPainter>

#include <algorithm>

namespace tessaloom::views {

const QColor &accentColor()
{
    // The static local is built on the first call and shared by every later call.
    static const QColor color = QColor::fromRgbF(0.39f, 0.35f, 0.93f, 1.0f);
    return color;
}

QColor labelColor(const QPalette &palette, LabelStyle style)
{
    QColor c = palette.color(QPalette::Active, QPalette::WindowText);
    switch (style) {
    case LabelStyle::Primary:
        // The alpha is set, not multiplied, so any alpha the palette colour had is discarded.
        c.setAlphaF(0.88f);
        break;
    case LabelStyle::Secondary:
        c.setAlphaF(0.58f);
        break;
    case LabelStyle::Tertiary:
        c.setAlphaF(0.40f);
        break;
    }
    return c;
}

QColor primaryAt(const QPalette &palette, qreal opacity)
{
    QColor c = palette.color(QPalette::Active, QPalette::WindowText);
    // Out-of-range opacities are clamped: 1.4 draws at 1.0 and −0.2 at 0.
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

QFont systemFont(int pointSize, QFont::Weight weight)
{
    QFont font = QApplication::font();
    // The size is applied in pixels, so 11 gives an 11-pixel font.
    font.setPixelSize(pointSize);
    font.setWeight(weight);
    return font;
}

QPainterPath continuousRoundedRect(const QRectF &r, qreal radius)
{
    QPainterPath path;
    // Half the shorter side caps each corner, so opposite corners can meet but never overlap. For
    // a 40×20 rectangle with radius 10, extent is min(12.8, 10) = 10 and k ≈ 2.77.
    const qreal maxExtent = std::min(r.width(), r.height()) / 2.0;
    // The smooth corner begins 1.28 radii from the corner; its control points sit 0.354 radii from it,
    // which puts the curve's midpoint where a circular corner of the same radius has it.
    qreal extent = std::min(radius * 1.28, maxExtent);
    // A radius of zero or less gives a plain rectangle.
    if (extent <= 0) {
        path.addRect(r);
        return path;
    }
    const qreal k = extent * (0.354 / 1.28);
    const qreal l = r.left(), t = r.top(), rt = r.right(), b = r.bottom();
    // The path runs clockwise from the end of the top-left corner.
    path.moveTo(l + extent, t);
    path.lineTo(rt - extent, t);
    path.cubicTo(rt - k, t, rt, t + k, rt, t + extent);
    path.lineTo(rt, b - extent);
    path.cubicTo(rt, b - k, rt - k, b, rt - extent, b);
    path.lineTo(l + extent, b);
    path.cubicTo(l + k, b, l, b - k, l, b - extent);
    path.lineTo(l, t + extent);
    path.cubicTo(l, t + k, l + k, t, l + extent, t);
    path.closeSubpath();
    return path;
}

void paintSurface(QPainter &painter, const QRectF &rect, qreal radius, const QPalette &palette, qreal fillOpacity,
                  qreal borderOpacity)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A zero opacity skips the fill entirely.
    if (fillOpacity > 0)
        painter.fillPath(continuousRoundedRect(rect, radius), primaryAt(palette, fillOpacity));
    if (borderOpacity > 0) {
        // A 1-point line inside the shape: the same shape inset by half the line width.
        QPen pen(primaryAt(palette, borderOpacity), 1.0);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The radius shrinks with the inset but never below zero.
        painter.drawPath(continuousRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), std::max(0.0, radius - 0.5)));
    }
    painter.restore();
}

}  // namespace tessaloom::views
