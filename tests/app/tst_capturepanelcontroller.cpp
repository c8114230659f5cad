/*
 * Tests CapturePanelController without a real window manager. It builds its panel once, from the
 * content factory, on the first show or toggle, and reuses it. Closing the panel or calling the
 * content's dismiss action only hides it. Each show posts focusCapture one event-loop turn later,
 * puts the panel where placement() says and sizes it to the content's fitting height. Content
 * keeps a fixed-height filler with zero layout margins, so the filler's height is the height the
 * controller measures.
 */
#include "app/CapturePanelController.h"
#include "app/SharedNames.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using tessaloom::app::CapturePanelController;
using tessaloom::app::FocusNotifier;

namespace {

// Content whose fitting height the test sets; it counts how often it was built.
struct Content {
    // Counts factory calls, so a test can check the panel is built once.
    int builds = 0;
    QWidget *widget = nullptr;
    QWidget *filler = nullptr;
    // The dismiss action the controller passed in, kept so a test can call it as real content
    // would.
    std::function<void()> dismiss;

    // The factory captures this, so the Content must outlive every build the controller makes.
    CapturePanelController::ContentFactory factory(int initialHeight)
    {
        return [this, initialHeight](std::function<void()> dismissAction) {
            ++builds;
            dismiss = std::move(dismissAction);
            widget = new QWidget;
            auto *layout = new QVBoxLayout(widget);
            layout->setContentsMargins(0, 0, 0, 0);
            filler = new QWidget;
            filler->setFixedHeight(initialHeight);
            layout->addWidget(filler);
            // A hidden filler leaves the layout nothing to measure, which is the zero-height row
            // below.
            if (initialHeight == 0)
                filler->hide();
            return widget;
        };
    }
};

}  // namespace

class TestCapturePanelController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Drains focus posts queued by earlier cases, so a signal spy counts only its own case's
    // posts.
    void init() { QCoreApplication::processEvents(); }  // focus requests left over from earlier cases

    void toggle_showsThenHides_keepingOnePanel()
    {
        Content content;
        CapturePanelController controller;
        controller.setContentFactory(content.factory(180));
        QVERIFY(!controller.panel());

        controller.toggle();
        QWidget *panel = controller.panel();
        QVERIFY(panel && panel->isVisible());
        QVERIFY(panel->windowFlags() & Qt::Tool);
        QVERIFY(panel->windowFlags() & Qt::WindowStaysOnTopHint);

        controller.toggle();
        QVERIFY(!panel->isVisible());

        controller.toggle();
        QCOMPARE(controller.panel(), panel);
        QVERIFY(panel->isVisible());
        // The third toggle shows the same widget again without calling the factory.
        QCOMPARE(content.builds, 1);
    }

    void contentDismiss_hidesThePanel_andCloseOnlyHides()
    {
        Content content;
        CapturePanelController controller;
        controller.setContentFactory(content.factory(180));
        controller.show();
        content.dismiss();
        QVERIFY(!controller.panel()->isVisible());

        controller.show();
        QPointer<QWidget> panel = controller.panel();
        // close() must only hide: the QPointer would become null if the panel were deleted, and
        // processEvents lets any deferred deletion run first.
        panel->close();
        QCoreApplication::processEvents();
        QVERIFY(panel);
        QVERIFY(!panel->isVisible());
        controller.toggle();
        QVERIFY(panel->isVisible());
    }

    void dismiss_afterTheControllerIsGone_doesNothing()
    {
        Content content;
        auto controller = std::make_unique<CapturePanelController>();
        controller->setContentFactory(content.factory(180));
        controller->show();
        // The controller is destroyed while content still holds its dismiss action; the case
        // passes by the later call not crashing.
        controller.reset();
        content.dismiss();
    }

    void show_postsFocusCaptureOneTurnLater()
    {
        Content content;
        CapturePanelController controller;
        controller.setContentFactory(content.factory(180));
        QSignalSpy posted(&FocusNotifier::shared(), &FocusNotifier::posted);
        controller.show();
        // Nothing is posted within show() itself; the post comes on a later turn of the event
        // loop.
        QCOMPARE(posted.count(), 0);
        QTRY_COMPARE(posted.count(), 1);
        QCOMPARE(posted.first().first().toString(), QStringLiteral("tl.focusCapture"));
        QTRY_VERIFY(controller.panel()->isActiveWindow());
    }

    // Worked example, first row: x = (1280 - 420) / 2 = 430; the middle is 400 and a tenth of 800
    // is 80, so the bottom is at 320 and the top at 320 - 240 = 80. The fourth row rounds: 350.5 -
    // 70.1 - 241 = 39.4 gives 39.
    void placement_centresWithBottomATenthAboveTheMiddle_data()
    {
        QTest::addColumn<QRect>("visible");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QPoint>("expected");
        // y grows downwards: the bottom edge is at middle - height / 10.
        QTest::newRow("1280x800") << QRect(0, 0, 1280, 800) << QSize(420, 240) << QPoint(430, 80);
        QTest::newRow("panel bar on top") << QRect(0, 28, 1440, 872) << QSize(420, 300) << QPoint(510, 77);
        QTest::newRow("second screen") << QRect(1920, 0, 1920, 1080) << QSize(420, 200) << QPoint(2670, 232);
        QTest::newRow("odd sizes round") << QRect(0, 0, 1001, 701) << QSize(421, 241) << QPoint(290, 39);
    }
    void placement_centresWithBottomATenthAboveTheMiddle()
    {
        QFETCH(QRect, visible);
        QFETCH(QSize, frame);
        QFETCH(QPoint, expected);
        QCOMPARE(CapturePanelController::placement(visible, frame), expected);
    }

    void show_placesOnEveryShow_evenAfterAMove()
    {
        Content content;
        CapturePanelController controller;
        controller.setContentFactory(content.factory(180));
        controller.show();
        QWidget *panel = controller.panel();
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint expected = CapturePanelController::placement(visible, panel->frameGeometry().size());
        // frameGeometry includes the window decoration, which is what placement() is given and
        // places.
        QCOMPARE(panel->frameGeometry().topLeft(), expected);

        // Moving the panel by hand does not stick: the next show places it again.
        panel->move(expected + QPoint(50, 70));
        controller.hide();
        controller.show();
        QCOMPARE(panel->frameGeometry().topLeft(), expected);
    }

    // A panel taller than the room above the middle is placed as near it as the screen allows; one
    // that grows past the screen's bottom edge moves up. Either way it stays on the screen.
    void panel_staysOnALowScreen()
    {
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        Content content;
        CapturePanelController controller;
        // A filler of half the screen makes the panel too tall for the room above the middle, so
        // its top is held at the screen's top edge.
        controller.setContentFactory(content.factory(visible.height() / 2));
        controller.show();
        QWidget *panel = controller.panel();
        QVERIFY2(visible.contains(panel->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2").arg(panel->x()).arg(panel->y())));
        QCOMPARE(panel->frameGeometry().top(), visible.top());
        controller.hide();

        // A quarter-height filler fits above the middle, so the panel starts below the top;
        // growing it to nearly full height must then move it up to keep its bottom on screen.
        content.filler->setFixedHeight(visible.height() / 4);
        controller.show();
        const int top = panel->frameGeometry().top();
        QVERIFY(top > visible.top());
        controller.resizeToContentHeight(visible.height() - 10);
        // QTRY because the move that follows the resize may arrive through the event loop.
        QTRY_VERIFY(visible.contains(panel->frameGeometry()));
        QCOMPARE(panel->height(), visible.height() - 10);
        QVERIFY(panel->frameGeometry().top() < top);
    }

    // Width is always 420. A fitting height below 2 counts as nothing to measure and falls back to
    // 240; 2 is taken as given.
    void show_sizesToTheFittingHeight_data()
    {
        QTest::addColumn<int>("fitting");
        QTest::addColumn<int>("expected");
        QTest::newRow("fits") << 180 << 180;
        QTest::newRow("nothing to measure") << 0 << 240;
        QTest::newRow("one point") << 1 << 240;
        QTest::newRow("two points") << 2 << 2;
    }
    void show_sizesToTheFittingHeight()
    {
        QFETCH(int, fitting);
        QFETCH(int, expected);
        Content content;
        CapturePanelController controller;
        controller.setContentFactory(content.factory(fitting));
        controller.show();
        QCOMPARE(controller.panel()->size(), QSize(420, expected));
    }

    // The top edge stays fixed while the height follows. In these rows halves go to the even
    // integer (200.5 and 199.5 both give 200) and 200.6 rounds up; heights of 1 and 0 leave the
    // panel at 200.
    void resizeToContentHeight_followsWithTopEdgeFixed_data()
    {
        QTest::addColumn<double>("height");
        QTest::addColumn<int>("expected");
        QTest::newRow("grows") << 260.0 << 260;
        QTest::newRow("shrinks") << 150.0 << 150;
        QTest::newRow("half a point more") << 200.5 << 200;
        QTest::newRow("half a point less") << 199.5 << 200;
        QTest::newRow("more than half") << 200.6 << 201;
        QTest::newRow("one point") << 1.0 << 200;
        QTest::newRow("zero") << 0.0 << 200;
    }
    void resizeToContentHeight_followsWithTopEdgeFixed()
    {
        QFETCH(double, height);
        QFETCH(int, expected);
        Content content;
        CapturePanelController controller;
        controller.setContentFactory(content.factory(200));
        controller.show();
        QWidget *panel = controller.panel();
        const int top = panel->frameGeometry().top();
        controller.resizeToContentHeight(height);
        QCOMPARE(panel->size(), QSize(420, expected));
        QCOMPARE(panel->frameGeometry().top(), top);
    }

    void contentHeightChange_resizesOnlyWhileVisible()
    {
        Content content;
        CapturePanelController controller;
        controller.setContentFactory(content.factory(200));
        controller.show();
        QWidget *panel = controller.panel();
        const int top = panel->frameGeometry().top();

        content.filler->setFixedHeight(260);
        // While the panel is shown, a change in the filler's height reaches the panel through the
        // layout, so QTRY waits for it.
        QTRY_COMPARE(panel->height(), 260);
        QCOMPARE(panel->frameGeometry().top(), top);

        controller.hide();
        // While hidden, neither an explicit resize nor a content change alters the panel; the
        // height stays at 260.
        controller.resizeToContentHeight(300);
        content.filler->setFixedHeight(300);
        QCoreApplication::processEvents();
        QCOMPARE(panel->height(), 260);

        // The next show measures again.
        controller.show();
        QCOMPARE(panel->height(), 300);
    }
};

QTEST_MAIN(TestCapturePanelController)
#include "tst_capturepanelcontroller.moc"
