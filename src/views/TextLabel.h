#pragma once

#include "views/Style.h"

#include <QLabel>

namespace tessaloom::views {

// A plain-text label in the system font and one of the label styles, drawn by us so that it can wrap
// onto a limited number of lines and cut the last one with "…". The full text stays the label's
// text, so accessibility reads it whole.
class TextLabel : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TextLabel)
public:
    explicit TextLabel(const QString &text = {}, QWidget *parent = nullptr);

    void setTextStyle(int pointSize, QFont::Weight weight, LabelStyle style);
    void setLabelStyle(LabelStyle style);
    LabelStyle labelStyle() const { return m_style; }
    // Wrapping labels break at word boundaries; others keep one line cut at the end.
    void setWraps(bool wraps);
    // At most this many lines, the last one cut with "…"; 0 = no limit.
    void setMaximumLines(int lines);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_wraps; }
    int heightForWidth(int width) const override;

    // The lines as they are drawn at `width`, after wrapping and cutting.
    QStringList visibleLines(int width) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    LabelStyle m_style = LabelStyle::Primary;
    bool m_wraps = false;
    int m_maxLines = 0;
};

}  // namespace tessaloom::views
