#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

class QPainter;

namespace tessaloom::views {

// The small indeterminate activity indicator: twelve spokes with a fading tail that turn while the
// spinner is visible.
class Spinner final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Spinner)
public:
    explicit Spinner(QWidget *parent = nullptr, int diameter = 16);

    // No colour: the secondary label colour.
    void setColor(const QColor &color);
    void setScale(qreal scale);

    QSize sizeHint() const override;

    // Draws one frame; PrimaryButton paints its spinner inline with this.
    static void paint(QPainter &painter, const QRectF &rect, const QColor &color, int step);
    static constexpr int stepInterval = 83;  // ms, a full turn per second

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer m_timer;
    QColor m_color;
    int m_diameter = 16;
    qreal m_scale = 1.0;
    int m_step = 0;
};

}  // namespace tessaloom::views
