#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPalette>
#include <QRectF>

class QPainter;
class QWidget;

namespace tessaloom::views {

// The application's accent colour (sRGB 0.39, 0.35, 0.93): the fill of PrimaryButton. Made once.
const QColor &accentColor();

// The hierarchical label styles of the system: primary text, secondary and tertiary (dimmer) text.
enum class LabelStyle { Primary, Secondary, Tertiary };

// The text colour of a style, derived from the palette's window text so that dark themes follow.
QColor labelColor(const QPalette &palette, LabelStyle style);
// The primary label colour at an opacity, for surfaces and borders.
QColor primaryAt(const QPalette &palette, qreal opacity);

// The system font at a size in points (logical pixels) and weight.
QFont systemFont(int pointSize, QFont::Weight weight = QFont::Normal);

// A rounded rectangle with continuous (smooth) corners: the curve starts further out than a circular
// corner of the same radius and eases into the straight edge.
QPainterPath continuousRoundedRect(const QRectF &rect, qreal radius);

// The common surface: a continuous rounded rectangle filled with the primary colour at `fillOpacity`
// and, when `borderOpacity` > 0, a 1-point border inside the shape.
void paintSurface(QPainter &painter, const QRectF &rect, qreal radius, const QPalette &palette, qreal fillOpacity,
                  qreal borderOpacity);

}  // namespace tessaloom::views
