/*
 * Checks that BootClock::now() advances by at least the length of a 20 millisecond thread sleep;
 * only a lower bound is tested, since a sleep can overrun.
 */
#include "support/BootClock.h"

#include <QTest>

#include <thread>

using tessaloom::support::BootClock;

class TestBootClock final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void now_advancesAcrossASleep()
    {
        const auto before = BootClock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto elapsed = BootClock::now() - before;
        QVERIFY(elapsed >= std::chrono::milliseconds(20));
    }
};

QTEST_GUILESS_MAIN(TestBootClock)
#include "tst_bootclock.moc"
