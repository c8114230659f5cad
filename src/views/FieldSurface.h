#pragma once

#include <QWidget>

namespace tessaloom::views {

// The decoration of the text fields of the capture view and the sign-in form: 10 points of padding
// left and right and 8 top and bottom around the bare field, on a rounded rectangle (radius 8) filled
// with the primary colour at 0.04 and bordered inside at 0.1. While the field has keyboard focus the
// border takes the accent colour, so the user sees where typing goes.
class FieldSurface final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FieldSurface)
public:
    // Takes the bare field as its only child.
    explicit FieldSurface(QWidget *field, QWidget *parent = nullptr);

    QWidget *field() const { return m_field; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QWidget *m_field = nullptr;
};

// Wraps `field` in its surface.
FieldSurface *fieldSurface(QWidget *field, QWidget *parent = nullptr);

// The plain style of a text field that sits on a FieldSurface: no frame, no background of its own,
// the placeholder in the tertiary label colour. For QLineEdit and QAbstractScrollArea-based editors.
void makePlainField(QWidget *field);

}  // namespace tessaloom::views
