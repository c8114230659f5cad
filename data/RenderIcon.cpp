// Build-time helper: renders an SVG into a square image of the given size, as a PNG for installing
// or, with --raw, as raw pixels for the application's own resources (see views/Symbols.h: reading
// them at run time needs no image decoder).
//
//   tessaloom_render_icon [--raw [--alpha]] <image.svg> <size> <out>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>

namespace {

// "TLI1", then width, height and QImage::Format as little-endian 32-bit numbers, then the pixel
// rows as QImage holds them.
bool writeRaw(const QImage &image, const QString &path)
{
    QByteArray bytes("TLI1");
    for (const quint32 value : {quint32(image.width()), quint32(image.height()), quint32(image.format())}) {
        const quint32 le = qToLittleEndian(value);
        bytes.append(reinterpret_cast<const char *>(&le), sizeof(le));
    }
    bytes.append(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const bool raw = args.removeAll(QStringLiteral("--raw")) > 0;
    const bool alphaOnly = args.removeAll(QStringLiteral("--alpha")) > 0;
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: %s [--raw [--alpha]] <image.svg> <size> <out>\n", argv[0]);
        return 2;
    }
    const int size = args[1].toInt();
    QSvgRenderer renderer(args[0]);
    if (!renderer.isValid() || size <= 0) {
        std::fprintf(stderr, "%s: cannot render %s at %s px\n", argv[0], qPrintable(args[0]), qPrintable(args[1]));
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    if (alphaOnly)
        image = image.convertToFormat(QImage::Format_Alpha8);
    const QString out = args[2];
    const bool written = QDir().mkpath(QFileInfo(out).path()) && (raw ? writeRaw(image, out) : image.save(out, "PNG"));
    if (!written) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(out));
        return 1;
    }
    return 0;
}
