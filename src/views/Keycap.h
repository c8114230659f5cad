#pragma once

#include <QWidget>

class QPainter;

namespace tessaloom::views {

// A small rounded label showing a key's name or symbols such as "Ctrl", shown verbatim. It has no accessible text
// of its own: its owner groups it with a neighbour and labels the group.
class Keycap final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Keycap)
public:
    explicit Keycap(const QString &symbols, QWidget *parent = nullptr);

    QString symbols() const { return m_symbols; }

    // The look, for owners that draw a key cap inside a larger element; the caps of one combination
    // drawn side by side may be padded less across than a lone cap.
    static constexpr int horizontalPadding = 6;
    static QSize capSize(const QString &symbols, int padding = horizontalPadding);
    static void paintCap(QPainter &painter, const QRect &rect, const QString &symbols, const QPalette &palette,
                         int padding = horizontalPadding);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbols;
};

}  // namespace tessaloom::views
