/*
 * Qt Test suite that drives the view components through real widgets, synthetic input events and
 * rendered images. It checks hover reset, tray icon contrast and badge placement, the accent
 * colour, button states and keyboard presses, sizes, raw image parsing, SVG-matching masks,
 * line-limited labels, window dragging and field padding. Each data-driven slot pair works the
 * same way: the `_data` slot declares columns and rows, and QTest runs the same-named slot once
 * per row, reading values with QFETCH or QTEST. Gate holds a PrimaryButton action suspended until
 * its released signal, so tests can see a click return before the work ends. standsOut scores how
 * far an icon differs from a panel. Each test that sends input first shows its window and waits
 * for it to be exposed or active.
 */
#include "ViewTestSupport.h"
#include "views/DeckRow.h"
#include "views/FieldSurface.h"
#include "views/Keycap.h"
#include "views/MenuBarLabel.h"
#include "views/PlainButtons.h"
#include "views/PrimaryButton.h"
#include "views/Style.h"
#include "views/Symbols.h"
#include "views/TextLabel.h"
#include "views/WindowConfigurator.h"

#include <QApplication>
#include <QCoroSignal>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryFile>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <QtEndian>

using namespace tessaloom::views;

namespace {

// Holds an action open until the test releases it, and counts the runs.
class Gate : public QObject {
    Q_OBJECT
public:
    // started counts entries into run and finished counts runs that got past the wait; comparing
    // the two tells whether a click returned while its action was still pending.
    int started = 0;
    int finished = 0;
    // Each call of the returned callable makes a new coroutine task, so every tap starts its own
    // run tied to this Gate; the Gate has to outlive the runs it started.
    PrimaryButton::Action action()
    {
        return [this]() -> QCoro::Task<> { return run(this); };
    }
    // Taking the gate as a parameter stores the pointer in the coroutine frame; a coroutine lambda
    // using its capture would read it from the lambda object, which can be gone once the action
    // call returns.
    static QCoro::Task<> run(Gate *gate)
    {
        ++gate->started;
        // Resumes on released or after five seconds, and the run counts as finished either way;
        // one emit resumes every run waiting at that moment.
        co_await qCoro(gate, &Gate::released, std::chrono::seconds(5));
        ++gate->finished;
    }
Q_SIGNALS:
    // Emitted by tests to let the waiting runs finish.
    void released();
};

}  // namespace

// How far, on average over its square, an icon stands out from the panel it sits on (0 to 1).
double standsOut(const QPixmap &icon, const QColor &panel)
{
    // Composites the icon over a solid panel-coloured sheet, so transparent pixels count as panel
    // and partly transparent ones blend with it as they would in the tray.
    QImage sheet(icon.size(), QImage::Format_ARGB32);
    sheet.fill(panel);
    QPainter painter(&sheet);
    painter.drawPixmap(0, 0, icon);
    painter.end();
    // Rec. 709 luminance weights applied to the 8-bit channels, scaled to 0..1.
    const auto luma = [](QRgb c) { return (0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c)) / 255.0; };
    double sum = 0;
    for (int y = 0; y < sheet.height(); ++y)
        for (int x = 0; x < sheet.width(); ++x)
            sum += std::abs(luma(sheet.pixel(x, y)) - luma(panel.rgb()));
    return sum / (sheet.width() * sheet.height());
}

// QTEST_MAIN runs each private slot as a test, and a slot named X_data supplies the rows for slot
// X.
class TestComponents : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The tray icon cannot know the panel's colour: it reads on a dark and on a light one, with and
    // without the count badge.
    // A deck row under the pointer when its window hides is drawn plain the next time it shows.
    void deckRow_hoverEndsWhenTheWindowHides()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *row = new tessaloom::views::DeckRow(deckTask(QStringLiteral("t0"), QStringLiteral("Task")), 0);
        layout->addWidget(row);
        // As the deck glance keeps the hover.
        connect(row, &tessaloom::views::DeckRow::pointerEntered, row, [row] { row->setHovered(true); });
        connect(row, &tessaloom::views::DeckRow::pointerLeft, row, [row] { row->setHovered(false); });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The enter event is at local (5, 5), inside the row; sending it directly sets hover
        // without moving the real pointer.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), row->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(row, &enter);
        QVERIFY(row->isHovered());
        // The test sends no leave event, so hiding the window has to clear the hover by itself.
        window.hide();
        QVERIFY(!row->isHovered());
        window.show();
        // Zero background opacity after reshowing means the hover highlight did not come back.
        QCOMPARE(row->backgroundOpacity(), 0.0);
    }

    void trayIcon_readsOnDarkAndLightPanels_data()
    {
        QTest::addColumn<qint64>("flagged");
        QTest::addColumn<QColor>("panel");
        // Three counts (none, a small one, and 120, past two digits), each on a dark and a light
        // panel, give six rows.
        for (qint64 flagged : {0, 3, 120}) {
            QTest::addRow("%lld flagged, dark panel", flagged) << flagged << QColor(36, 36, 40);
            QTest::addRow("%lld flagged, light panel", flagged) << flagged << QColor(236, 236, 236);
        }
    }
    void trayIcon_readsOnDarkAndLightPanels()
    {
        QFETCH(qint64, flagged);
        QFETCH(QColor, panel);
        DeckFixture deck;
        // The service is put into the loaded state before the label is built on it.
        deck.service.setState(tessaloom::deck::DeckService::State::loaded(deckOf(1, flagged)));
        tessaloom::views::MenuBarLabel label(&deck.service);
        // Both tray sizes must score at least 0.2 on the standsOut scale, on average a fifth of
        // full luminance away from the panel.
        for (int side : {16, 22}) {
            const double contrast = standsOut(label.icon().pixmap(side, side), panel);
            QVERIFY2(contrast >= 0.2, qPrintable(QStringLiteral("%1 px: %2").arg(side).arg(contrast)));
        }
    }

    // A badge drawn past the icon's left edge is cut off in the tray: "99+" read as "9+".
    void trayIcon_badgeStaysInsideTheIcon_data()
    {
        QTest::addColumn<qint64>("flagged");
        QTest::addColumn<int>("side");
        // Three sizes times three counts give nine rows.
        for (int side : {16, 22, 32})
            for (qint64 flagged : {1, 42, 120})
                QTest::addRow("%lld flagged, %d px", flagged, side) << flagged << side;
    }
    void trayIcon_badgeStaysInsideTheIcon()
    {
        QFETCH(qint64, flagged);
        QFETCH(int, side);
        // Renders straight from a count and size with a white foreground, without any deck
        // service.
        const QImage image = tessaloom::views::MenuBarLabel::render(flagged, side, Qt::white);
        const QColor badge = tessaloom::views::MenuBarLabel::badgeColor();
        // Only column 0 is scanned: any pixel there with alpha above 200 and each channel within
        // 24 of the badge colour means the badge reached the left edge.
        for (int y = 0; y < image.height(); ++y) {
            const QColor pixel = image.pixelColor(0, y);
            const bool isBadge = pixel.alpha() > 200 && qAbs(pixel.red() - badge.red()) < 24
                                 && qAbs(pixel.green() - badge.green()) < 24 && qAbs(pixel.blue() - badge.blue()) < 24;
            QVERIFY2(!isBadge, qPrintable(QStringLiteral("badge colour at the left edge, row %1").arg(y)));
        }
    }

    void accentColor_isTheBrandViolet()
    {
        const QColor c = accentColor();
        QCOMPARE(c.spec(), QColor::Rgb);
        // Float components are compared within 0.002, which is less than one 8-bit step (1/255 ≈
        // 0.0039).
        QVERIFY(qAbs(c.redF() - 0.39) < 0.002);
        QVERIFY(qAbs(c.greenF() - 0.35) < 0.002);
        QVERIFY(qAbs(c.blueF() - 0.93) < 0.002);
        QCOMPARE(c.alphaF(), 1.0f);
        // Equal addresses on two calls show accentColor returns a reference to one shared object.
        QCOMPARE(&accentColor(), &accentColor());
    }

    void primaryButton_states_data()
    {
        QTest::addColumn<bool>("working");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("accessibleName");
        QTest::addColumn<qreal>("fill");
        QTest::addColumn<bool>("runsOnTap");
        // Only idle and allowed runs on tap; working or not allowed each drop the fill to 0.45.
        // The working caption carries an ellipsis that the accessible name leaves out.
        QTest::newRow("idle, allowed") << false << true << "Add"
                                       << "Add" << 1.0 << true;
        QTest::newRow("working, allowed") << true << true << "Working…"
                                          << "Working" << 0.45 << false;
        QTest::newRow("idle, not allowed") << false << false << "Add"
                                           << "Add" << 0.45 << false;
        QTest::newRow("working, not allowed") << true << false << "Working…"
                                              << "Working" << 0.45 << false;
    }

    void primaryButton_states()
    {
        QFETCH(bool, working);
        QFETCH(bool, enabled);
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *button = new PrimaryButton(QStringLiteral("Add"));
        layout->addWidget(button);
        Gate gate;
        button->setAction(gate.action());
        button->setWorking(working);
        button->setActionEnabled(enabled);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTEST(button->caption(), "caption");
        QTEST(button->accessibleName(), "accessibleName");
        QTEST(button->fillOpacity(), "fill");
        // The runsOnTap column also gives the expected isEnabled value.
        QTEST(button->isEnabled(), "runsOnTap");
        // One click plus one Space press: an enabled button starts the action for each, hence two
        // starts.
        QTest::mouseClick(button, Qt::LeftButton);
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        QFETCH(bool, runsOnTap);
        QCOMPARE(gate.started, runsOnTap ? 2 : 0);
        // Lets every started run finish before the Gate goes out of scope at the end of the slot.
        Q_EMIT gate.released();
    }

    // Every button of ours is pressed from the keyboard as the desktop's are: Space, Return and the
    // keypad's Enter; not with a modifier held, and a held key presses once.
    void focusedButton_pressesWithSpaceReturnAndEnter_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("autoRepeat");
        QTest::addColumn<int>("clicks");
        // Three buttons times five key cases give fifteen rows.
        for (const QString &button : {QStringLiteral("primary"), QStringLiteral("symbol"), QStringLiteral("text")}) {
            // addRow formats its name from C strings, so the name is kept in a UTF-8 byte array
            // while the row is added.
            const QByteArray name = button.toUtf8();
            QTest::addRow("%s, Space", name.constData())
                << button << int(Qt::Key_Space) << Qt::KeyboardModifiers() << false << 1;
            QTest::addRow("%s, Return", name.constData())
                << button << int(Qt::Key_Return) << Qt::KeyboardModifiers() << false << 1;
            // Keypad Enter carries KeypadModifier, as real keypad events do; that modifier must
            // not count as a held modifier, unlike Control on the next row.
            QTest::addRow("%s, keypad Enter", name.constData())
                << button << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << false << 1;
            QTest::addRow("%s, Ctrl+Return", name.constData())
                << button << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ControlModifier) << false << 0;
            QTest::addRow("%s, Return held", name.constData())
                << button << int(Qt::Key_Return) << Qt::KeyboardModifiers() << true << 0;
        }
    }
    void focusedButton_pressesWithSpaceReturnAndEnter()
    {
        QFETCH(QString, button);
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, autoRepeat);
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        QAbstractButton *pressed = nullptr;
        if (button == QLatin1String("primary"))
            pressed = new PrimaryButton(QStringLiteral("Add"));
        else if (button == QLatin1String("symbol"))
            pressed = new SymbolButton(QStringLiteral("gearshape"), 12, LabelStyle::Secondary);
        else
            pressed = new TextButton(QStringLiteral("Quit"), 11, LabelStyle::Secondary);
        layout->addWidget(pressed);
        window.show();
        // hasFocus reports true only inside the active window, so the window is activated before
        // focus is set.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        pressed->setFocus(Qt::TabFocusReason);
        QVERIFY(pressed->hasFocus());
        int clicks = 0;
        connect(pressed, &QAbstractButton::clicked, this, [&clicks] { ++clicks; });

        if (autoRepeat) {
            // A lone KeyPress marked autoRepeat, with no release, stands for a key being held; it
            // must give no click.
            QKeyEvent repeat(QEvent::KeyPress, key, modifiers, QString(), true);
            QApplication::sendEvent(pressed, &repeat);
        } else {
            // keyClick sends a press and then a release with the same modifiers.
            QTest::keyClick(pressed, Qt::Key(key), modifiers);
        }
        QTEST(clicks, "clicks");
    }

    void primaryButton_disabledSurroundings_disableIt()
    {
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *button = new PrimaryButton(QStringLiteral("Verify"));
        layout->addWidget(button);
        Gate gate;
        button->setAction(gate.action());
        // The button is never disabled itself; it takes the disabled state from the window it sits
        // in.
        window.setEnabled(false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(gate.started, 0);
        window.setEnabled(true);
        // Re-enabling the window re-enables the button, so the disabled state was only inherited.
        QVERIFY(button->isEnabled());
    }

    void primaryButton_tapStartsTaskAndReturns_secondTapStartsAnother()
    {
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *button = new PrimaryButton(QStringLiteral("Send code"));
        layout->addWidget(button);
        Gate gate;
        button->setAction(gate.action());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(gate.started, 1);
        QCOMPARE(gate.finished, 0);     // the click returned while the action still waits
        QVERIFY(!button->isWorking());  // the owner, not the button, turns working on
        // A second tap while the first run still waits starts another run; the button does not
        // block it.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(gate.started, 2);
        Q_EMIT gate.released();
        // QTRY_COMPARE spins the event loop until both runs are counted or its timeout passes.
        QTRY_COMPARE(gate.finished, 2);
    }

    void primaryButton_width_data()
    {
        QTest::addColumn<bool>("fullWidth");
        QTest::addColumn<QString>("title");
        QTest::newRow("natural") << false << "Add";
        QTest::newRow("full width") << true << "Send code";
        QTest::newRow("empty title keeps padding") << false << "";
    }

    void primaryButton_width()
    {
        QFETCH(bool, fullWidth);
        QFETCH(QString, title);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *button = new PrimaryButton(title);
        button->setFullWidth(fullWidth);
        // Natural-width rows are left-aligned, so the layout gives the button its size hint;
        // full-width rows have no alignment, so the button stretches across the layout.
        layout->addWidget(button, 0, fullWidth ? Qt::Alignment() : Qt::AlignLeft);
        window.resize(300, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QFontMetrics metrics(button->font());
        // Height is one font line plus 14 px. Width is the text advance plus 32, so the empty
        // title gives exactly 32.
        QCOMPARE(button->height(), metrics.height() + 14);
        // With zero margins and the window resized to 300, a full-width button takes all 300 px.
        if (fullWidth)
            QCOMPARE(button->width(), 300);
        else
            QCOMPARE(button->width(), metrics.horizontalAdvance(title) + 32);
    }

    void keycap_size_data()
    {
        QTest::addColumn<QString>("symbols");
        QTest::newRow("a key") << QStringLiteral("Super");
        QTest::newRow("empty is only padding") << QString();
    }

    void keycap_size()
    {
        QFETCH(QString, symbols);
        Keycap cap(symbols);
        const QFontMetrics metrics(cap.font());
        // A keycap is the text advance plus 12 wide and the line height plus 4 high; empty text
        // leaves 12 by height + 4.
        QCOMPARE(cap.sizeHint(), QSize(metrics.horizontalAdvance(symbols) + 12, metrics.height() + 4));
        QCOMPARE(cap.symbols(), symbols);
        QVERIFY(cap.accessibleName().isEmpty());
    }

    void readRawImage_refusesWhatItCannotTrust_data()
    {
        // A 16-byte header: a 4-byte ASCII tag, then width, height and a QImage::Format value,
        // each as a little-endian 32-bit integer.
        const auto header = [](quint32 width, quint32 height, quint32 format) {
            QByteArray bytes("TLI1");
            for (const quint32 value : {width, height, format}) {
                const quint32 le = qToLittleEndian(value);
                bytes.append(reinterpret_cast<const char *>(&le), sizeof(le));
            }
            return bytes;
        };
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("readable");
        // A 2x2 Alpha8 image needs 2 × 2 × 1 = 8 pixel bytes; the 7- and 9-byte rows are refused,
        // so the length has to match exactly.
        QTest::newRow("a 2x2 mask") << header(2, 2, QImage::Format_Alpha8) + QByteArray(8, '\x7f') << true;
        QTest::newRow("rows short") << header(2, 2, QImage::Format_Alpha8) + QByteArray(7, '\x7f') << false;
        QTest::newRow("rows long") << header(2, 2, QImage::Format_Alpha8) + QByteArray(9, '\x7f') << false;
        QTest::newRow("another format") << header(2, 2, QImage::Format_RGB888) + QByteArray(8, '\0') << false;
        QTest::newRow("no pixels") << header(0, 2, QImage::Format_Alpha8) << false;
        // 100000 × 100000 pixels at 4 bytes each would be 40,000,000,000 bytes, past 32-bit range,
        // and no pixel bytes follow.
        QTest::newRow("huge") << header(100000, 100000, QImage::Format_ARGB32_Premultiplied) << false;
        // Same fields as a valid header, after a different tag.
        QTest::newRow("another magic") << QByteArray("PNG1") + header(2, 2, QImage::Format_Alpha8).mid(4)
                                              + QByteArray(8, '\0')
                                       << false;
        // Ten bytes end in the middle of the height field, which spans bytes 8 to 11.
        QTest::newRow("header cut") << header(2, 2, QImage::Format_Alpha8).left(10) << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    // The images come from the build, but a damaged one is refused, never read past its end.
    void readRawImage_refusesWhatItCannotTrust()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, readable);
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(bytes);
        file.close();
        // Every pixel byte is 0x7f, so a readable image has alpha 0x7f at (1, 1).
        const QImage image = readRawImage(file.fileName());
        QCOMPARE(!image.isNull(), readable);
        if (readable)
            QCOMPARE(qAlpha(image.pixel(1, 1)), 0x7f);
    }

    void images_matchTheirSvgSources_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("source");
        QTest::newRow("brand mark") << brandMarkPath() << QStringLiteral("BrandMark.svg");
        for (const char *name : {"checkmark.circle.fill", "checkmark.circle", "exclamationmark.circle.fill",
                                 "person.crop.circle", "gearshape", "chevron.right"}) {
            QTest::newRow(name) << symbolPath(QLatin1String(name))
                                << QStringLiteral("symbols/%1.svg").arg(QLatin1String(name));
        }
    }

    // The build-time masks, scaled and tinted, cover the same pixels as the SVG drawn at that size,
    // at the sizes the views use, and take exactly the colour asked for.
    void images_matchTheirSvgSources()
    {
        QFETCH(QString, path);
        QFETCH(QString, source);
        // TESSALOOM_VIEWS_RESOURCES is a string-literal macro, joined to "/" at compile time.
        QSvgRenderer svg(QStringLiteral(TESSALOOM_VIEWS_RESOURCES "/") + source);
        QVERIFY(svg.isValid());
        for (const qreal dpr : {1.0, 2.0}) {
            for (const qreal side : {11.0, 14.0, 17.0, 22.0}) {
                // The mask is tinted red at each side and scale. The pixel size is ceil(side ×
                // dpr): for example, 11 at 2x gives 22, and 17 at 1x gives 17.
                const QImage tinted = tintedImage(path, QSizeF(side, side), Qt::red, dpr).toImage();
                const int pixels = int(std::ceil(side * dpr));
                QCOMPARE(tinted.size(), QSize(pixels, pixels));
                QCOMPARE(tinted.devicePixelRatio(), dpr);
                QImage reference(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
                reference.fill(Qt::transparent);
                QPainter painter(&reference);
                painter.setRenderHint(QPainter::Antialiasing);
                // With no bounds given, the SVG is drawn over the whole reference image, scaled to
                // the same square.
                svg.render(&painter);
                painter.end();
                double difference = 0;
                for (int y = 0; y < pixels; ++y) {
                    for (int x = 0; x < pixels; ++x) {
                        const QColor pixel = tinted.pixelColor(x, y);
                        // Coverage is compared by alpha alone; only fully opaque pixels must also
                        // be exactly red.
                        difference += std::abs(pixel.alpha() - qAlpha(reference.pixel(x, y)));
                        if (pixel.alpha() == 255)
                            QCOMPARE(pixel.rgb(), QColor(Qt::red).rgb());
                    }
                }
                // The limit is a mean of 12 out of 255 per pixel: at 22 × 22 = 484 pixels, the
                // summed difference must stay under 5808.
                const double mean = difference / (pixels * pixels);
                QVERIFY2(
                    mean < 12,
                    qPrintable(QStringLiteral("%1 px at %2x: mean alpha difference %3").arg(side).arg(dpr).arg(mean)));
            }
        }
    }

    void textLabel_limitsLinesAndCutsTheLast()
    {
        const QString message =
            QStringLiteral("The server could not take this capture because the title is longer than the allowed number "
                           "of characters for a task in your inbox, so please shorten it and try again.");
        TextLabel label(message);
        label.setWraps(true);
        label.setMaximumLines(2);
        const QStringList lines = label.visibleLines(200);
        QCOMPARE(lines.size(), 2);
        // U+2026, the ellipsis, ends the last visible line when text is cut.
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        QCOMPARE(label.text(), message);  // what accessibility reads stays whole
        // lineSpacing is height plus leading, so 2 × lineSpacing − leading = 2 × height + leading:
        // leading counts between the lines but not after the last.
        QCOMPARE(label.heightForWidth(200),
                 2 * QFontMetrics(label.font()).lineSpacing() - QFontMetrics(label.font()).leading());

        // Zero lifts the limit: the text wraps to more than two lines, with no ellipsis anywhere.
        label.setMaximumLines(0);
        QVERIFY(label.visibleLines(200).size() > 2);
        QVERIFY(!label.visibleLines(200).join(QString()).contains(QChar(0x2026)));
    }

    void windowConfigurator_movesByBackground_keepingTheTitle()
    {
        QList<QWindow *> moved;
        // Records each window the configurator asks to move and reports that the move began.
        auto starter = [&moved](QWindow *w) {
            moved.append(w);
            return true;
        };

        QWidget window;
        window.setWindowTitle(QStringLiteral("Tessaloom"));
        auto *layout = new QVBoxLayout(&window);
        auto *label = new QLabel(QStringLiteral("static text"));
        auto *field = new QLineEdit;
        layout->addWidget(label);
        layout->addWidget(field);
        auto *configurator = new WindowConfigurator(&window, starter);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(configurator->configuredWindow(), &window);
        QCOMPARE(window.windowTitle(), QStringLiteral("Tessaloom"));  // the window's name stays

        // A press on the editable field does not start a move, while one on the static label does.
        QTest::mousePress(field, Qt::LeftButton);
        QTest::mouseRelease(field, Qt::LeftButton);
        QVERIFY(moved.isEmpty());  // the field takes its own presses
        QTest::mousePress(label, Qt::LeftButton);
        QTest::mouseRelease(label, Qt::LeftButton);
        QCOMPARE(moved.size(), 1);
        // A right-button press on the background never starts a move.
        QTest::mousePress(&window, Qt::RightButton, {}, QPoint(2, 2));
        QCOMPARE(moved.size(), 1);

        // Put into a second window, it configures that one too; the first keeps its settings.
        QWidget second;
        second.setWindowTitle(QStringLiteral("Other"));
        second.resize(100, 100);
        // Reparenting the configurator makes it configure the second window.
        configurator->setParent(&second);
        second.show();
        QVERIFY(QTest::qWaitForWindowExposed(&second));
        QCOMPARE(configurator->configuredWindow(), &second);
        QCOMPARE(second.windowTitle(), QStringLiteral("Other"));
        // A background press in the second window and a press on the label, still in the first
        // window, each start a move, taking the count from 1 to 3.
        QTest::mousePress(&second, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mousePress(label, Qt::LeftButton);
        QCOMPARE(moved.size(), 3);
    }

    void windowConfigurator_withoutWindow_changesNothing()
    {
        WindowConfigurator configurator;
        QCOMPARE(configurator.configuredWindow(), nullptr);
    }

    void fieldSurface_clickOnPadding_focusesTheField()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *field = new QLineEdit;
        auto *surface = fieldSurface(field);
        layout->addWidget(surface);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The surface has no contents margins, yet the field sits 10 px in and 8 px down.
        QCOMPARE(surface->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(field->geometry().left(), 10);
        QCOMPARE(field->geometry().top(), 8);
        QApplication::setActiveWindow(&window);
        // (3, 3) lies in the padding, left of x = 10 and above y = 8, so the click lands on the
        // surface, not the field.
        QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(3, 3));
        // Focus may arrive only after events are processed, so the check is retried.
        QTRY_VERIFY(field->hasFocus());
    }
};

// QTEST_MAIN creates the QApplication and runs the slots. The .moc include is needed because
// Q_OBJECT classes are declared in this .cpp file.
QTEST_MAIN(TestComponents)
#include "tst_components.moc"
