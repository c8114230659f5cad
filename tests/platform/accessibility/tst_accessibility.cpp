/*
 * Tests the announcement path of Accessibility: each announce call reaches an installed
 * AnnouncementRecorder in call order, duplicates included. A focused widget carries the latest
 * announcement as its accessible description and gets its own description back once focus leaves
 * it. Clearing the recorder callback stops recording.
 */
#include "platform/gui/accessibility/Accessibility.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

using tessaloom::platform::Accessibility;
using tessaloom::platform::AnnouncementRecorder;

class TestAccessibility : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // No widget exists here, so the texts reach the recorder even with nothing to carry them; the
    // repeated text shows identical announcements are kept, not merged.
    void announce_reachesRecorderInOrder_evenWithoutAWindow()
    {
        AnnouncementRecorder recorder;
        Accessibility::announce(QStringLiteral("Added to your inbox"));
        Accessibility::announce(QStringLiteral("Added to your inbox"));
        Accessibility::announce(QStringLiteral("Saved. Will sync shortly."));
        QCOMPARE(recorder.texts(),
                 (QStringList{QStringLiteral("Added to your inbox"), QStringLiteral("Added to your inbox"),
                              QStringLiteral("Saved. Will sync shortly.")}));
    }

    void announce_carriedByFocusedElement_untilFocusLeaves()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *first = new QLineEdit;
        auto *second = new QLineEdit;
        first->setAccessibleDescription(QStringLiteral("own description"));
        layout->addWidget(first);
        layout->addWidget(second);
        window.show();
        // Focus changes are delivered through events, so the window is made active and the focus
        // widget is awaited with QTRY_COMPARE before anything is announced.
        QApplication::setActiveWindow(&window);
        first->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), first);

        Accessibility::announce(QStringLiteral("Code sent to a@b.c"));
        QCOMPARE(first->accessibleDescription(), QStringLiteral("Code sent to a@b.c"));

        second->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), second);
        QCOMPARE(first->accessibleDescription(), QStringLiteral("own description"));

        // Two announcements in a row leave only the last on the focused element; second had no
        // description of its own, so leaving it restores an empty one.
        Accessibility::announce(QStringLiteral("one"));
        Accessibility::announce(QStringLiteral("two"));
        QCOMPARE(second->accessibleDescription(), QStringLiteral("two"));
        first->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), first);
        QCOMPARE(second->accessibleDescription(), QString());
    }

    void recorderRemoved_stopsRecording()
    {
        QStringList seen;
        Accessibility::setRecorder([&seen](const QString &t) { seen.append(t); });
        Accessibility::announce(QStringLiteral("a"));
        // An empty function removes the recorder, and the later announcement must then go
        // unrecorded.
        Accessibility::setRecorder({});
        Accessibility::announce(QStringLiteral("b"));
        QCOMPARE(seen, QStringList{QStringLiteral("a")});
    }
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
