#pragma once

#include <QFont>
#include <QPalette>
#include <QRect>
#include <QSize>
#include <QString>

class QPainter;

namespace tessaloom::views {

// The small rounded tag at the end of a deck row ("Quick win", "Due soon", …): 11-point medium text
// in the secondary style, 6 points of padding left and right and 2 top and bottom, on a rounded
// rectangle (radius 5) filled with the primary colour at 0.06 and bordered inside at 0.1. It keeps its
// natural size.
class TagPill final {
public:
    explicit TagPill(QString text)
        : m_text(std::move(text))
    {}

    static QFont font();
    QSize sizeHint() const;
    void paint(QPainter &painter, const QRect &rect, const QPalette &palette) const;
    const QString &text() const { return m_text; }

private:
    QString m_text;
};

}  // namespace tessaloom::views
