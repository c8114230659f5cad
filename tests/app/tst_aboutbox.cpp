/*
 * Tests AboutBox and applicationIcon through Qt Test with real, shown windows. The tests cover the
 * dialog's texts and icon, its width against the title font, its accessible role and name, the
 * keys that close it, and the icon at four sizes. initTestCase sets the name and version that the
 * expected strings below contain, and Qt runs it before every other test.
 */
#include "app/AboutBox.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>

using tessaloom::app::AboutBox;

class TestAboutBox final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Tessaloom"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
    }

    void showsNameVersionAndIconAtAReadableSize()
    {
        AboutBox box;
        box.show();
        // Waiting for exposure ensures that sizes and grabs describe a laid-out window.
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QCOMPARE(box.windowTitle(), QStringLiteral("About Tessaloom"));
        QVERIFY(!box.windowIcon().isNull());
        QCOMPARE(box.findChild<QLabel *>(QStringLiteral("aboutName"))->text(), QStringLiteral("Tessaloom"));
        QCOMPARE(box.findChild<QLabel *>(QStringLiteral("aboutVersion"))->text(), QStringLiteral("Version 1.2.3"));
        const QLabel *icon = box.findChild<QLabel *>(QStringLiteral("aboutIcon"));
        QVERIFY(!icon->pixmap().isNull());
        // The check uses the size in logical pixels, so a high device pixel ratio cannot pass a
        // smaller icon.
        QVERIFY(icon->pixmap().deviceIndependentSize().width() >= 48);
        // The frame's title and its buttons fit without being shortened.
        const int titleWidth =
            QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(box.windowTitle());
        QVERIFY2(box.width() >= titleWidth + 200, qPrintable(QString::number(box.width())));
        // A screenshot is saved only when the variable names a directory.
        if (const QByteArray dir = qgetenv("TESSALOOM_SCREENSHOT_DIR"); !dir.isEmpty())
            box.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/about.png"));
    }

    void isANamedDialogForScreenReaders()
    {
        AboutBox box;
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QAccessibleInterface *dialog = QAccessible::queryAccessibleInterface(&box);
        QVERIFY(dialog);
        QCOMPARE(dialog->role(), QAccessible::Dialog);
        QCOMPARE(dialog->text(QAccessible::Name), QStringLiteral("About Tessaloom"));
    }

    void closesWithEscapeAndCtrlW_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("Escape") << int(Qt::Key_Escape) << Qt::KeyboardModifiers();
        // Qt runs the test once for each row.
        QTest::newRow("Ctrl+W") << int(Qt::Key_W) << Qt::KeyboardModifiers(Qt::ControlModifier);
    }
    void closesWithEscapeAndCtrlW()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        AboutBox box;
        box.show();
        // The dialog must be the active window before keys are sent.
        QApplication::setActiveWindow(&box);
        QVERIFY(QTest::qWaitForWindowActive(&box));
        QTest::keyClick(&box, Qt::Key(key), modifiers);
        // QTRY_VERIFY polls until the timeout, since the dialog may close after the event loop
        // runs.
        QTRY_VERIFY(!box.isVisible());
        QCOMPARE(box.result(), int(QDialog::Rejected));
    }

    void applicationIcon_isTheBrandMarkAtEverySize()
    {
        const QIcon icon = tessaloom::app::applicationIcon();
        for (const int size : {16, 32, 48, 64}) {
            // Each requested size must come back at exactly that size.
            const QImage image = icon.pixmap(size, size).toImage();
            QCOMPARE(image.size(), QSize(size, size));
            // Drawn, not blank: the centre is opaque.
            QCOMPARE(qAlpha(image.pixel(size / 2, size / 2)), 255);
        }
    }
};

QTEST_MAIN(TestAboutBox)
#include "tst_aboutbox.moc"
