#pragma once

#include <QWidget>

class QPainter;

namespace tessaloom::views {

// A small rounded label showing key symbols such as "⌃⌘C", shown verbatim. It has no accessible text
// of its own: its owner groups it with a neighbour and labels the group.
class Keycap final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Keycap)
public:
    explicit Keycap(const QString &symbols, QWidget *parent = nullptr);

    QString symbols() const { return m_symbols; }

    // The look, for owners that draw a key cap inside a larger element.
    static QSize capSize(const QString &symbols);
    static void paintCap(QPainter &painter, const QRect &rect, const QString &symbols, const QPalette &palette);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbols;
};

}  // namespace tessaloom::views
