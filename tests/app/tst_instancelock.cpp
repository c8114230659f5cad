/*
 * Checks InstanceLock::acquire against real files in a temporary folder. A successful acquire
 * creates any missing folders and the lock file with owner-only permissions, and the descriptor is
 * closed on exec. A lock already held gives a value holding a null pointer rather than an error. A
 * leftover file from an ended run is taken without trouble. Paths blocked by a file or a folder
 * fail with the system's error code and its message.
 */
#include "app/InstanceLock.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

using tessaloom::app::InstanceLock;

class TestInstanceLock : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void acquire_createsOwnerOnlyEmptyFileInNewFolder()
    {
        QTemporaryDir dir;
        // Neither "share" nor "deeper" exists in the fresh temporary folder, so acquire has to
        // create both levels.
        const QString folder = dir.filePath(QStringLiteral("share/deeper"));
        const QString path = folder + QStringLiteral("/app.instance.lock");
        auto lock = InstanceLock::acquire(path);
        QVERIFY(lock.hasValue());
        QVERIFY(lock.value() != nullptr);

        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // Masking with 0777 keeps only the permission bits, dropping the file-type bits that
        // st_mode also carries.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCOMPARE(info.st_size, off_t(0));
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        // Only the innermost folder created, "deeper", is checked here.
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
        // With FD_CLOEXEC set, programs started through exec do not inherit the descriptor and so
        // cannot keep the lock alive.
        QVERIFY(::fcntl(lock.value()->descriptor(), F_GETFD) & FD_CLOEXEC);
    }

    void acquire_whileHeld_givesNone_thenSucceedsAfterRelease()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.instance.lock"));
        auto first = InstanceLock::acquire(path);
        QVERIFY(first && first.value());

        // flock belongs to the open file, so a second open in this process contends like another process.
        auto second = InstanceLock::acquire(path);
        QVERIFY(second.hasValue());
        // Busy is told apart from failure: there is no error, only an empty pointer.
        QVERIFY(second.value() == nullptr);

        // Destroying the lock object is what releases the lock.
        first.value().reset();
        QVERIFY(QFileInfo::exists(path));  // released, never deleted
        auto third = InstanceLock::acquire(path);
        QVERIFY(third && third.value());
    }

    void acquire_staleFileFromEndedRun_succeeds()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.instance.lock"));
        // The file exists but no one holds a lock on it, so its mere presence must not count as
        // held.
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        auto lock = InstanceLock::acquire(path);
        QVERIFY(lock && lock.value());
    }

    void acquire_unusablePath_failsWithSystemError_data()
    {
        QTest::addColumn<QString>("blocker");  // a file placed in the way, relative to the temp dir
        QTest::addColumn<QString>("lockPath");
        QTest::addColumn<int>("code");
        QTest::newRow("folder is a file")
            << QStringLiteral("share") << QStringLiteral("share/app.instance.lock") << ENOTDIR;
        // The intermediate folder "x" cannot be made under a plain file, which also gives ENOTDIR.
        QTest::newRow("folder's parent is a file")
            << QStringLiteral("share") << QStringLiteral("share/x/app.instance.lock") << ENOTDIR;
        // An empty blocker selects the branch that makes the lock path a folder instead of placing
        // a file.
        QTest::newRow("lock path is a folder") << QString() << QStringLiteral("app.instance.lock/") << EISDIR;
    }
    void acquire_unusablePath_failsWithSystemError()
    {
        QFETCH(QString, blocker);
        QFETCH(QString, lockPath);
        QFETCH(int, code);
        QTemporaryDir dir;
        if (!blocker.isEmpty()) {
            QFile file(dir.filePath(blocker));
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir(dir.path()).mkdir(lockPath));
        }
        QString path = dir.filePath(lockPath);
        // The slash only marked the folder case in the data, so acquire gets the bare name of an
        // existing directory, and opening it gives EISDIR.
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        const auto lock = InstanceLock::acquire(path);
        QVERIFY(!lock.hasValue());
        QCOMPARE(lock.error().code, code);
        // The description must carry the system's message for the code, and it is printed if the
        // check fails.
        QVERIFY2(lock.error().description.contains(QString::fromLocal8Bit(std::strerror(code))),
                 qPrintable(lock.error().description));
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "tst_instancelock.moc"
