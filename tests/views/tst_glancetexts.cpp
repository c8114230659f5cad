/*
 * Checks the pure text helpers behind the glance, all table-driven and run without a GUI.
 * glanceSummary and its spoken twin turn a done count and hours left into a short line, dropping
 * the time part when it is not a usable positive number. joinedDetail builds a row's accessible
 * label from a title with optional project and tag. pillText picks the pill for a task from its
 * micro tag, falling back to its status.
 */
#include "views/GlanceTexts.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace tessaloom::views;
using tessaloom::deck::DeckItemStatus;
using tessaloom::deck::DeckMicroTag;
using tessaloom::deck::DeckTask;

class TestGlanceTexts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows pin the rounding: one hour and up rounds half up to whole hours (1.5 to 2h), below
    // one hour shows minutes (0.999 h is 59.94 min, shown as 60m; 0.004 h is 0.24 min, shown as
    // 0m). Zero, negative, NaN, infinite and values past the 64-bit range such as 1e19 drop the
    // time part, while 1e15 still fits.
    void summaries_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<double>("hours");
        QTest::addColumn<QString>("visible");
        QTest::addColumn<QString>("spoken");
        QTest::newRow("2.5 h rounds half up") << qint64(3) << 2.5 << "3 done · ~3h left"
                                              << "3 completed today, about 3 hours left";
        QTest::newRow("quarter hour") << qint64(0) << 0.25 << "0 done · ~15m left"
                                      << "0 completed today, about 15 minutes left";
        QTest::newRow("nothing left") << qint64(4) << 0.0 << "4 done"
                                      << "4 completed today";
        // The spoken form keeps "hours" even for one hour.
        QTest::newRow("exactly one hour") << qint64(2) << 1.0 << "2 done · ~1h left"
                                          << "2 completed today, about 1 hours left";
        QTest::newRow("1.5 h") << qint64(2) << 1.5 << "2 done · ~2h left"
                               << "2 completed today, about 2 hours left";
        QTest::newRow("half hour") << qint64(2) << 0.5 << "2 done · ~30m left"
                                   << "2 completed today, about 30 minutes left";
        QTest::newRow("just under an hour is minutes") << qint64(2) << 0.999 << "2 done · ~60m left"
                                                       << "2 completed today, about 60 minutes left";
        QTest::newRow("a few seconds is 0 m") << qint64(2) << 0.004 << "2 done · ~0m left"
                                              << "2 completed today, about 0 minutes left";
        QTest::newRow("negative") << qint64(2) << -1.0 << "2 done"
                                  << "2 completed today";
        QTest::newRow("not a number") << qint64(2) << std::nan("") << "2 done"
                                      << "2 completed today";
        QTest::newRow("infinite") << qint64(1) << std::numeric_limits<double>::infinity() << "1 done"
                                  << "1 completed today";
        QTest::newRow("beyond 64 bits") << qint64(1) << 1e19 << "1 done"
                                        << "1 completed today";
        QTest::newRow("large but fits") << qint64(1) << 1e15 << "1 done · ~1000000000000000h left"
                                        << "1 completed today, about 1000000000000000 hours left";
        // The done count is printed without digit grouping and keeps its sign.
        QTest::newRow("negative done, no grouping") << qint64(-12345) << 0.0 << "-12345 done"
                                                    << "-12345 completed today";
    }

    void summaries()
    {
        QFETCH(qint64, done);
        QFETCH(double, hours);
        QTEST(glanceSummary(done, hours), "visible");
        QTEST(glanceAccessibilitySummary(done, hours), "spoken");
    }

    // An absent project or tag is left out of the label, but a present empty project still takes
    // its place between commas.
    void joinedDetail_data()
    {
        QTest::addColumn<std::optional<QString>>("project");
        QTest::addColumn<std::optional<QString>>("tag");
        QTest::addColumn<QString>("label");
        QTest::newRow("all three") << std::optional<QString>("Launch") << std::optional<QString>("Due soon")
                                   << "Write brief, Launch, Due soon";
        QTest::newRow("no project") << std::optional<QString>() << std::optional<QString>("Due soon")
                                    << "Write brief, Due soon";
        QTest::newRow("title only") << std::optional<QString>() << std::optional<QString>() << "Write brief";
        QTest::newRow("empty project is kept")
            << std::optional<QString>(QString()) << std::optional<QString>("Due soon") << "Write brief, , Due soon";
    }

    void joinedDetail()
    {
        QFETCH(std::optional<QString>, project);
        QFETCH(std::optional<QString>, tag);
        QTEST(tessaloom::views::joinedDetail(QStringLiteral("Write brief"), project, tag), "label");
    }

    // A micro tag wins over the status: Blocks reads "Blocked" even on a waiting task, while the
    // Waiting status alone gives "Waiting" and a ready task with no tag gets no pill.
    void pillText_data()
    {
        QTest::addColumn<std::optional<DeckMicroTag>>("tag");
        QTest::addColumn<DeckItemStatus>("status");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::newRow("quick win") << std::optional(DeckMicroTag::QuickWin) << DeckItemStatus::Ready
                                   << std::optional<QString>("Quick win");
        QTest::newRow("due soon") << std::optional(DeckMicroTag::DueSoon) << DeckItemStatus::Waiting
                                  << std::optional<QString>("Due soon");
        QTest::newRow("blocks over waiting")
            << std::optional(DeckMicroTag::Blocks) << DeckItemStatus::Waiting << std::optional<QString>("Blocked");
        QTest::newRow("waiting tag") << std::optional(DeckMicroTag::Waiting) << DeckItemStatus::Ready
                                     << std::optional<QString>("Waiting");
        QTest::newRow("waiting status") << std::optional<DeckMicroTag>() << DeckItemStatus::Waiting
                                        << std::optional<QString>("Waiting");
        QTest::newRow("ready, no tag") << std::optional<DeckMicroTag>() << DeckItemStatus::Ready
                                       << std::optional<QString>();
    }

    void pillText()
    {
        QFETCH(std::optional<DeckMicroTag>, tag);
        QFETCH(DeckItemStatus, status);
        DeckTask task;
        task.id = QStringLiteral("t1");
        task.title = QStringLiteral("Write brief");
        task.microTag = tag;
        task.status = status;
        QTEST(tessaloom::views::pillText(task), "text");
    }
};

QTEST_GUILESS_MAIN(TestGlanceTexts)
#include "tst_glancetexts.moc"
