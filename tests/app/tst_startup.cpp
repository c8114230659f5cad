/*
 * Runs the start-up sequence against a recording environment whose callbacks count looks for a
 * running copy, activations, sleeps, queue-file requests and alerts, and never really sleep. The
 * tests cover several cases: a copy found at the first look is activated without touching the
 * support folder; with nobody running, the lock is taken and the queue folder's leftover temporary
 * files are removed while it is held; a lock held elsewhere leads to a bounded wait, polling every
 * 100 ms; and an unusable folder produces exactly one alert.
 */
#include "app/StartUp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

using namespace std::chrono_literals;
using tessaloom::app::InstanceLock;
using tessaloom::app::StartUpEnvironment;
using tessaloom::platform::RunningApplication;

namespace {

// Records what the start-up sequence asked of its environment.
struct Recorder {
    // The support folder handed to start-up; an empty string makes applicationSupportFolder report
    // none.
    QString folder;
    int appearsAtLook = 0;  // 0: never; 1: the first look, before the lock
    int looks = 0;
    bool lockExistedAtFirstLook = false;
    QList<qint64> activated;
    QList<std::chrono::milliseconds> sleeps;
    QStringList alerts;
    QString queueFile;  // empty: the environment names none
    int queueFileAsked = 0;
    bool lockHeldWhenAsked = false;

    // Every callback captures this, so the Recorder must outlive the start-up run that uses them.
    StartUpEnvironment environment()
    {
        StartUpEnvironment env;
        env.bundleIdentifier = QStringLiteral("test.tessaloom.App");
        // Each call counts as one look, and only the first records whether the lock file was
        // already there, which shows whether start-up looked before or after taking the lock.
        env.runningInstance = [this]() -> std::optional<RunningApplication> {
            if (++looks == 1)
                lockExistedAtFirstLook = QFileInfo::exists(lockPath());
            // From look appearsAtLook onwards a copy is reported running, under process 4242.
            if (appearsAtLook != 0 && looks >= appearsAtLook)
                return RunningApplication{4242, QStringLiteral("socket")};
            return std::nullopt;
        };
        env.activate = [this](RunningApplication app) -> QCoro::Task<> {
            activated.append(app.processId);
            co_return;
        };
        env.applicationSupportFolder = [this] { return folder; };
        env.queueFilePath = [this] {
            ++queueFileAsked;
            // A second open of the lock file contends with its holder as another process would.
            const auto other = InstanceLock::acquire(lockPath());
            // An empty value without error means start-up's own lock is held at this moment. If
            // this acquire had succeeded, its lock would be released again when `other` is
            // destroyed at the end of the call.
            lockHeldWhenAsked = other.hasValue() && other.value() == nullptr;
            return queueFile;
        };
        // Records the requested pause and returns at once, so a wait of 100 sleeps takes no real
        // time.
        env.sleep = [this](std::chrono::milliseconds duration) -> QCoro::Task<> {
            sleeps.append(duration);
            co_return;
        };
        env.alert = [this](const QString &message, const QString &informative) {
            alerts.append(message + QStringLiteral(" | ") + informative);
        };
        return env;
    }
    // This is the same path start-up derives from the folder and the bundle identifier set above.
    QString lockPath() const { return tessaloom::app::instanceLockPath(folder, QStringLiteral("test.tessaloom.App")); }
};

// A temporary file that a killed save of the queue left behind, and a file whose name only
// resembles one.
struct Leftovers {
    QString leftover;
    QString neighbour;

    // The leftover is the queue file's name plus a temporary suffix, and the neighbour adds ".txt"
    // after that. Only the first matches the form of a save's temporary file.
    explicit Leftovers(const QString &queueFile)
        : leftover(queueFile + QStringLiteral(".tmp-q7Rx2B"))
        , neighbour(queueFile + QStringLiteral(".tmp-q7Rx2B.txt"))
    {
        // Creates the queue's folder, which may lie inside the support folder and so make it exist
        // before start-up runs.
        QDir().mkpath(QFileInfo(queueFile).path());
        for (const QString &path : {leftover, neighbour}) {
            QFile file(path);
            // A setup failure aborts the whole run, since no test could be meaningful without
            // these files.
            if (!file.open(QIODevice::WriteOnly) || file.write("a capture title") < 0)
                qFatal("cannot write %s", qPrintable(path));
        }
    }
    bool leftoverKept() const { return QFileInfo::exists(leftover); }
    bool neighbourKept() const { return QFileInfo::exists(neighbour); }
};

// waitFor drives the coroutine to its end and returns the lock it yields: null when start-up
// decided not to run.
std::unique_ptr<InstanceLock> run(Recorder &recorder)
{
    return QCoro::waitFor(tessaloom::app::startUp(recorder.environment()));
}

}  // namespace

class TestStartUp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function, keeping standard paths away from the user's real ones.
    void init() { QStandardPaths::setTestModeEnabled(true); }

    void runningCopy_isActivated_withoutTouchingTheLockFile()
    {
        QTemporaryDir dir;
        Recorder recorder;
        recorder.folder = dir.filePath(QStringLiteral("support"));
        recorder.appearsAtLook = 1;
        recorder.queueFile = dir.filePath(QStringLiteral("data/Tessaloom/pending-captures.json"));
        const Leftovers leftovers(recorder.queueFile);
        QVERIFY(run(recorder) == nullptr);
        QCOMPARE(recorder.activated, QList<qint64>{4242});
        QCOMPARE(recorder.looks, 1);
        // The queue file here lies outside the support folder, so this proves start-up created
        // neither the folder nor the lock.
        QVERIFY(!QFileInfo::exists(recorder.folder));
        // The running copy may be saving: its temporary files are not ours to touch.
        QCOMPARE(recorder.queueFileAsked, 0);
        QVERIFY(leftovers.leftoverKept());
        QVERIFY(recorder.sleeps.isEmpty());
        QVERIFY(recorder.alerts.isEmpty());
    }

    void nobodyRunning_takesTheLockAndRuns()
    {
        QTemporaryDir dir;
        Recorder recorder;
        recorder.folder = dir.filePath(QStringLiteral("support"));
        // The queue lies inside the support folder, so Leftovers creates that folder before
        // start-up runs.
        recorder.queueFile = recorder.folder + QStringLiteral("/Tessaloom/pending-captures.json");
        const Leftovers leftovers(recorder.queueFile);
        auto lock = run(recorder);
        QVERIFY(lock != nullptr);
        // What killed saves left is removed once, with the lock held; nothing else is.
        QCOMPARE(recorder.queueFileAsked, 1);
        QVERIFY(recorder.lockHeldWhenAsked);
        QVERIFY(!leftovers.leftoverKept());
        QVERIFY(leftovers.neighbourKept());
        // The first look came before the lock file was created.
        QVERIFY(!recorder.lockExistedAtFirstLook);
        QVERIFY(QFileInfo::exists(recorder.lockPath()));
        QCOMPARE(recorder.looks, 1);
        QVERIFY(recorder.activated.isEmpty());
        QVERIFY(recorder.alerts.isEmpty());
        // It keeps the lock: another start now has to wait.
        QVERIFY(InstanceLock::acquire(recorder.lockPath()).value() == nullptr);
    }

    void lockHeld_waitsForTheHolder_data()
    {
        QTest::addColumn<int>("appearsAtLook");  // counted from the first look, before the lock
        QTest::addColumn<int>("expectedSleeps");
        QTest::addColumn<bool>("activates");
        QTest::newRow("up at the first wait") << 2 << 0 << true;
        // After the lock is found held, look 2 comes at once and every further look follows one
        // sleep. Look 6 therefore comes after 4 sleeps.
        QTest::newRow("up after a few sleeps") << 6 << 4 << true;
        QTest::newRow("up at the last look") << 101 << 99 << true;
        // Looks 2 to 101 come with 99 sleeps between them, plus one final sleep with no look after
        // it, which makes 100.
        QTest::newRow("never up") << 0 << 100 << false;
        // Look 102 would come only after the wait is over, so it never happens.
        QTest::newRow("too late") << 102 << 100 << false;
    }
    void lockHeld_waitsForTheHolder()
    {
        QFETCH(int, appearsAtLook);
        QFETCH(int, expectedSleeps);
        QFETCH(bool, activates);
        QTemporaryDir dir;
        Recorder recorder;
        recorder.folder = dir.path();
        recorder.appearsAtLook = appearsAtLook;
        recorder.queueFile = dir.filePath(QStringLiteral("Tessaloom/pending-captures.json"));
        const Leftovers leftovers(recorder.queueFile);
        // The test itself holds the lock, so start-up's own acquire finds it taken.
        auto holder = InstanceLock::acquire(recorder.lockPath());
        QVERIFY(holder && holder.value());

        QVERIFY(run(recorder) == nullptr);
        // The holder may be in the middle of a save.
        QCOMPARE(recorder.queueFileAsked, 0);
        QVERIFY(leftovers.leftoverKept());
        QCOMPARE(recorder.sleeps.size(), expectedSleeps);
        QVERIFY(std::all_of(recorder.sleeps.cbegin(), recorder.sleeps.cend(), [](auto d) { return d == 100ms; }));
        QCOMPARE(recorder.looks, activates ? appearsAtLook : 101);  // no look after the last sleep
        QCOMPARE(recorder.activated.size(), activates ? 1 : 0);
        QVERIFY(recorder.alerts.isEmpty());
    }

    void unusableFolder_showsTheAlert_data()
    {
        QTest::addColumn<QString>("folder");     // relative to the temp dir; "" = no folder found
        QTest::addColumn<QString>("fileInWay");  // a file made before start-up
        QTest::addColumn<QString>("expected");   // part of the informative text
        QTest::newRow("no folder") << QString() << QString()
                                   << QStringLiteral("No folder for application data was found.");
        QTest::newRow("folder is a file")
            << QStringLiteral("support") << QStringLiteral("support") << QString::fromLocal8Bit(std::strerror(ENOTDIR));
        QTest::newRow("lock file is a folder")
            << QStringLiteral("support") << QStringLiteral("support/test.tessaloom.App.instance.lock/")
            << QString::fromLocal8Bit(std::strerror(EISDIR));
    }
    void unusableFolder_showsTheAlert()
    {
        QFETCH(QString, folder);
        QFETCH(QString, fileInWay);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        // A trailing slash marks a folder to create. The row's folder has the lock file's name, so
        // opening the lock fails with EISDIR.
        if (fileInWay.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir(dir.path()).mkpath(fileInWay));
        } else if (!fileInWay.isEmpty()) {
            QFile file(dir.filePath(fileInWay));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        Recorder recorder;
        // An empty folder string stands for "no folder for application data".
        recorder.folder = folder.isEmpty() ? QString() : dir.filePath(folder);
        QVERIFY(run(recorder) == nullptr);
        QCOMPARE(recorder.alerts.size(), 1);
        // Each alert is recorded as message, " | ", then informative text, so this checks the
        // message part.
        QVERIFY2(recorder.alerts.first().startsWith(QStringLiteral("Tessaloom could not start safely | ")),
                 qPrintable(recorder.alerts.first()));
        QVERIFY2(recorder.alerts.first().contains(expected), qPrintable(recorder.alerts.first()));
        QVERIFY(recorder.activated.isEmpty());
        QVERIFY(recorder.sleeps.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestStartUp)
#include "tst_startup.moc"
