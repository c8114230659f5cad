// The tray: with a tray host on the display, the icon docks and a click opens the menu-bar window
// right below it; another click closes it.
#include "E2E.h"
#include "TrayHost.h"

#include <QTest>

using namespace e2e;

class TestTray final : public QObject {
    Q_OBJECT

    std::unique_ptr<XServer> m_x;
    std::unique_ptr<Xdo> m_xdo;

private Q_SLOTS:
    void initTestCase()
    {
        m_x = std::make_unique<XServer>();
        QVERIFY(m_x->isRunning());
        m_xdo = std::make_unique<Xdo>(m_x->display());
    }

    void iconClick_opensTheMenuBarWindowBelowIt()
    {
        TrayHost tray(m_x->display());
        QVERIFY2(tray.isRunning(), qPrintable(m_x->display()));
        Home home;
        App app(home.environment(m_x->display(), nullptr));
        QVERIFY2(waitUntil([&] { return tray.iconCount() == 1; }, 20s), app.output().constData());
        QStringList before;
        QVERIFY(waitUntil([&] { return !(before = m_xdo->visibleWindows(app.pid())).isEmpty(); }));
        QTest::qWait(300);
        before = m_xdo->visibleWindows(app.pid());

        const QRect icon = tray.firstIconGeometry();
        QVERIFY(m_xdo->run({QStringLiteral("mousemove"), QString::number(icon.center().x()), QString::number(icon.center().y()),
                            QStringLiteral("click"), QStringLiteral("1")}));
        QString popup;
        QVERIFY2(waitUntil([&] {
            for (const QString &window : m_xdo->visibleWindows(app.pid()))
                if (!before.contains(window) && m_xdo->windowGeometry(window).width() == 320)
                    popup = window;
            return !popup.isEmpty();
        }), app.output().constData());
        const QRect geometry = m_xdo->windowGeometry(popup);
        QVERIFY2(geometry.top() > icon.bottom() && geometry.top() <= icon.bottom() + 10,
                 qPrintable(QStringLiteral("%1,%2").arg(geometry.x()).arg(geometry.y())));
        QVERIFY(geometry.right() <= 1280);

        QVERIFY(m_xdo->run({QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(waitUntil([&] { return !m_xdo->visibleWindows(app.pid()).contains(popup); }));
        QVERIFY(app.isRunning());
    }

    void cleanupTestCase()
    {
        m_xdo.reset();
        m_x.reset();
    }
};

QTEST_GUILESS_MAIN(TestTray)
#include "tst_e2e_tray.moc"
