#pragma once

#include "views/Style.h"

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QSizeF>
#include <QString>
#include <QWidget>

namespace tessaloom::views {

class TextLabel;

// Single-colour images drawn for this application, kept in the resources as large masks (rendered
// from their SVG sources at build time, as raw pixels) and tinted when drawn.
// Symbol names: "checkmark.circle.fill", "checkmark.circle", "exclamationmark.circle.fill",
// "person.crop.circle", "gearshape", "chevron.right".
QString symbolPath(const QString &name);
// The brand image, a single-colour template.
QString brandMarkPath();

// An image the build rendered into the resources as raw pixels ("TLI1", then width, height and
// QImage::Format as little-endian 32-bit numbers, then the rows as QImage holds them). Reading one
// takes no decoder: a PNG would bring libpng and Qt's scan of its image plugins into every start-up.
// A null image for anything else.
QImage readRawImage(const QString &path);

// The image at `path` scaled to fit `size` (aspect kept, centred) and filled with `color`; `dpr` is
// the target's device pixel ratio, so the pixmap stays sharp on high-density screens.
QPixmap tintedImage(const QString &path, const QSizeF &size, const QColor &color, qreal dpr);

// One tinted image in a fixed frame, coloured with a label style (or a fixed colour) at paint time.
class SymbolIcon final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SymbolIcon)
public:
    SymbolIcon(const QString &path, QSizeF imageSize, QWidget *parent = nullptr);

    void setPath(const QString &path);
    QString path() const { return m_path; }
    void setLabelStyle(LabelStyle style);
    void setColor(const QColor &color);  // overrides the style
    void setImageSize(QSizeF size);
    void setOpacity(qreal opacity);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_path;
    QSizeF m_imageSize;
    LabelStyle m_style = LabelStyle::Secondary;
    QColor m_color;
    qreal m_opacity = 1.0;
};

// A symbol in front of a text, as one row: the feedback and error lines. Accessibility reads the text.
class SymbolLabel final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SymbolLabel)
public:
    explicit SymbolLabel(QWidget *parent = nullptr);

    // An empty symbol name shows the text alone.
    void set(const QString &symbol, const QString &text);
    void setTextStyle(int pointSize, LabelStyle style);
    // At most this many lines of text, the last cut with "…"; 0 = no limit.
    void setMaximumLines(int lines);

    QString symbol() const { return m_symbol; }
    QString text() const;
    LabelStyle labelStyle() const;
    TextLabel *textLabel() const { return m_text; }
    SymbolIcon *icon() const { return m_icon; }

private:
    SymbolIcon *m_icon = nullptr;
    TextLabel *m_text = nullptr;
    QString m_symbol;
    int m_pointSize = 11;
};

}  // namespace tessaloom::views
