#include "views/Symbols.h"

#include "views/TextLabel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace tessaloom::views {

QString symbolPath(const QString &name)
{
    return QStringLiteral(":/views/symbols/%1.svg").arg(name);
}

QString brandMarkPath()
{
    return QStringLiteral(":/views/BrandMark.svg");
}

QPixmap tintedSvg(const QString &path, const QSizeF &size, const QColor &color, qreal dpr)
{
    const QSize pixels(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
    QPixmap pixmap(pixels.expandedTo(QSize(1, 1)));
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    if (!renderer.isValid() || pixels.isEmpty()) {
        pixmap.setDevicePixelRatio(dpr);
        return pixmap;
    }
    QSizeF fitted = renderer.viewBoxF().size();
    fitted.scale(QSizeF(pixels), Qt::KeepAspectRatio);
    const QRectF target((pixels.width() - fitted.width()) / 2, (pixels.height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, target);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    painter.end();
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

SymbolIcon::SymbolIcon(const QString &path, QSizeF imageSize, QWidget *parent)
    : QWidget(parent)
    , m_path(path)
    , m_imageSize(imageSize)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolIcon::setPath(const QString &path)
{
    m_path = path;
    update();
}

void SymbolIcon::setLabelStyle(LabelStyle style)
{
    m_style = style;
    m_color = QColor();
    update();
}

void SymbolIcon::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void SymbolIcon::setImageSize(QSizeF size)
{
    m_imageSize = size;
    updateGeometry();
    update();
}

void SymbolIcon::setOpacity(qreal opacity)
{
    m_opacity = opacity;
    update();
}

QSize SymbolIcon::sizeHint() const
{
    return {int(std::ceil(m_imageSize.width())), int(std::ceil(m_imageSize.height()))};
}

void SymbolIcon::paintEvent(QPaintEvent *)
{
    if (m_path.isEmpty() || m_opacity <= 0)
        return;
    QColor color =
        m_color.isValid() ? m_color : labelColor(parentWidget() ? parentWidget()->palette() : palette(), m_style);
    if (!isEnabled())
        color.setAlphaF(color.alphaF() * 0.6f);
    QPainter painter(this);
    painter.setOpacity(m_opacity);
    const QPixmap pixmap = tintedSvg(m_path, m_imageSize, color, devicePixelRatioF());
    const QPointF origin((width() - m_imageSize.width()) / 2, (height() - m_imageSize.height()) / 2);
    painter.drawPixmap(origin, pixmap);
}

SymbolLabel::SymbolLabel(QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    m_icon = new SymbolIcon(QString(), QSizeF(12, 12), this);
    m_text = new TextLabel(QString(), this);
    m_text->setWraps(true);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    setTextStyle(11, LabelStyle::Secondary);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SymbolLabel::set(const QString &symbol, const QString &text)
{
    m_symbol = symbol;
    m_icon->setPath(symbol.isEmpty() ? QString() : symbolPath(symbol));
    m_icon->setVisible(!symbol.isEmpty());
    m_text->setText(text);
    setAccessibleName(text);
    updateGeometry();
}

void SymbolLabel::setTextStyle(int pointSize, LabelStyle style)
{
    m_pointSize = pointSize;
    m_text->setTextStyle(pointSize, QFont::Normal, style);
    m_icon->setLabelStyle(style);
    // The symbol is about as tall as the text's capitals and sits on the first line.
    const qreal side = std::round(pointSize * 1.1);
    m_icon->setImageSize(QSizeF(side, side));
    m_icon->setFixedSize(int(side), QFontMetrics(m_text->font()).height());
}

void SymbolLabel::setMaximumLines(int lines)
{
    m_text->setMaximumLines(lines);
    updateGeometry();
}

QString SymbolLabel::text() const
{
    return m_text->text();
}

LabelStyle SymbolLabel::labelStyle() const
{
    return m_text->labelStyle();
}

}  // namespace tessaloom::views
