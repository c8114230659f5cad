/*
 * Finds, reads, tints and caches single-colour masks, and shows them in two widgets. readRawImage
 * checks the header and the exact byte count before copying the rows into a QImage. tintedImage
 * scales that mask to device pixels, paints the colour through it and caches the result by path,
 * pixel size and colour. SymbolIcon calls tintedImage on each paint with its style colour or fixed
 * colour. SymbolLabel pairs a SymbolIcon with a wrapping TextLabel and keeps both in one style.
 */
#include "views/Symbols.h"

#include "views/TextLabel.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmapCache>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace tessaloom::views {

QString symbolPath(const QString &name)
{
    // No check is made that the resource exists; an unknown name ends as a null image in
    // readRawImage.
    return QStringLiteral(":/views/symbols/%1.mask").arg(name);
}

QString brandMarkPath()
{
    return QStringLiteral(":/views/BrandMark.mask");
}

QImage readRawImage(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    constexpr qsizetype kHeader = 16;
    // The header is 16 bytes: the tag at 0, then width at 4, height at 8 and format at 12.
    if (bytes.size() < kHeader || !bytes.startsWith("TLI1"))
        return {};
    const auto number = [&bytes](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    const quint32 width = number(4), height = number(8), format = number(12);
    const bool knownFormat = format == QImage::Format_Alpha8 || format == QImage::Format_ARGB32_Premultiplied;
    // The 4096 cap keeps the int conversions and the allocation bounded.
    if (!knownFormat || width == 0 || height == 0 || width > 4096 || height > 4096)
        return {};
    QImage image{int(width), int(height), QImage::Format(format)};
    // sizeInBytes counts each row padded to 32 bits. An Alpha8 image 10 wide and 2 high therefore
    // needs exactly 2 × 12 = 24 bytes after the header.
    if (image.isNull() || bytes.size() - kHeader != image.sizeInBytes())
        return {};
    std::memcpy(image.bits(), bytes.constData() + kHeader, size_t(image.sizeInBytes()));
    return image;
}

QPixmap tintedImage(const QString &path, const QSizeF &size, const QColor &color, qreal dpr)
{
    // A 12×12 size at ratio 1.5 gives 18×18 pixels. A size of 0.4×0.4 at ratio 1 is raised to 1×1.
    const QSize pixels =
        QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))).expandedTo(QSize(1, 1));
    // Views repaint often and with few distinct images: keep each tinted size once.
    const QString key = QStringLiteral("tessaloom:%1:%2x%3:%4")
                            .arg(path)
                            .arg(pixels.width())
                            .arg(pixels.height())
                            .arg(color.rgba(), 8, 16, QLatin1Char('0'));
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap)) {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        // Without a readable mask the result stays fully transparent, and it is cached like any
        // other.
        image.fill(Qt::transparent);
        const QImage mask = readRawImage(path);
        if (!mask.isNull()) {
            // Area-averaged scaling of the large mask gives the coverage a vector renderer would.
            const QImage scaled = mask.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            QPainter painter(&image);
            // A 100×50 mask scaled into 18×18 becomes 18×9 and is drawn 4 pixels down.
            painter.drawImage(QPoint((pixels.width() - scaled.width()) / 2, (pixels.height() - scaled.height()) / 2),
                              scaled);
            // SourceIn keeps the mask's coverage as alpha and replaces every colour with `color`.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), color);
        }
        pixmap = QPixmap::fromImage(std::move(image));
        QPixmapCache::insert(key, pixmap);
    }
    // The ratio is set on each returned copy, so the pixmap draws at its logical size.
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
    // Choosing a style drops any fixed colour, so whichever of setColor and setLabelStyle was
    // called last decides the colour.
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
    // sizeHint follows the image size, so the layout must ask again.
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
    // An empty path or zero opacity draws nothing and reads no image.
    if (m_path.isEmpty() || m_opacity <= 0)
        return;
    // The parent's palette is preferred, so the icon matches the text beside it.
    QColor color =
        m_color.isValid() ? m_color : labelColor(parentWidget() ? parentWidget()->palette() : palette(), m_style);
    if (!isEnabled())
        color.setAlphaF(color.alphaF() * 0.6f);
    QPainter painter(this);
    painter.setOpacity(m_opacity);
    const QPixmap pixmap = tintedImage(m_path, m_imageSize, color, devicePixelRatioF());
    // The image is centred in the widget, which SymbolLabel makes as tall as a text line.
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
    // Top alignment keeps the icon level with the first line when the text wraps.
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    // This call needs both children, so it comes after they are created.
    setTextStyle(11, LabelStyle::Secondary);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets the layout give wrapped text the height its width needs.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SymbolLabel::set(const QString &symbol, const QString &text)
{
    m_symbol = symbol;
    // A hidden icon takes no room or spacing in the row, so the text starts at the left edge.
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
    // The icon's height is one text line, so the centred image sits on the first line.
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
