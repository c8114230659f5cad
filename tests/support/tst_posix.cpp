/*
 * Tests UniqueFd and makePrivateFolder from the POSIX support code. Pipe ends give real
 * descriptors, and isOpen checks whether each is still open after a UniqueFd is destroyed, reset,
 * moved or released. The folder cases run inside a QTemporaryDir and check that every missing
 * level comes out with mode 0700. They check that untidy paths are accepted and that an existing
 * folder keeps its permissions. They also check that a file in the way fails with ENOTDIR naming
 * the level it sits at, and that an empty path fails with ENOENT.
 */
#include "support/Posix.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using tessaloom::support::makePrivateFolder;
using tessaloom::support::UniqueFd;

namespace {

// fcntl fails with EBADF only for a descriptor that is not open; any other answer, or another
// error, counts as open.
bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Two fresh descriptors: the ends of a pipe.
std::pair<int, int> twoDescriptors()
{
    // O_CLOEXEC keeps the test descriptors from passing into any child process; qFatal aborts the
    // whole test run if the pipe cannot be made.
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        qFatal("pipe2 failed");
    return {fds[0], fds[1]};
}

int modeOf(const QString &path)
{
    struct stat info {};
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type
    // bits, so a private folder reads as 0700; -1 means stat failed.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

}  // namespace

class TestPosix final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void uniqueFd_closesWhatItOwnsWhenItGoes()
    {
        const auto [a, b] = twoDescriptors();
        {
            const UniqueFd owner(a);
            QVERIFY(owner.isValid());
            QCOMPARE(owner.get(), a);
        }
        // Leaving the scope destroyed the owner, which closed `a`.
        QVERIFY(!isOpen(a));

        UniqueFd owner(b);
        owner.reset();
        QVERIFY(!isOpen(b));
        QVERIFY(!owner.isValid());
        // A default-constructed UniqueFd holds -1, the same value left behind by reset() and by a
        // move.
        QCOMPARE(UniqueFd().get(), -1);
    }

    void uniqueFd_ownershipMoves_andCanBeGivenUp()
    {
        const auto [a, b] = twoDescriptors();
        UniqueFd first(a);
        {
            UniqueFd second(std::move(first));
            QCOMPARE(first.get(), -1);
            QCOMPARE(second.get(), a);
            UniqueFd third(b);
            // Move-assignment first closes the descriptor `third` held, then takes over `a`,
            // leaving `second` empty.
            third = std::move(second);  // b goes, a stays with third
            QVERIFY(!isOpen(b));
            QCOMPARE(third.get(), a);
            QVERIFY(isOpen(a));
            // release() hands the descriptor back without closing it, so `third` going out of
            // scope must leave `a` open.
            QCOMPARE(third.release(), a);
            QVERIFY(!third.isValid());
        }
        QVERIFY(isOpen(a));  // given up, never closed
        UniqueFd again;
        again.reset(a);
        // close() answers 0 on success and empties the owner; a second close on an empty owner
        // answers 0 too.
        QCOMPARE(again.close(), 0);
        QVERIFY(!isOpen(a));
        QVERIFY(!again.isValid());
        QCOMPARE(again.close(), 0);  // nothing left to close
    }

    void makePrivateFolder_makesMissingLevelsOwnerOnly_data()
    {
        QTest::addColumn<QString>("path");         // relative to a temporary folder
        QTest::addColumn<QString>("fileInWay");    // made first, relative; empty: none
        QTest::addColumn<int>("error");            // 0: made
        QTest::addColumn<QString>("failedLevel");  // relative
        QTest::newRow("missing levels") << QStringLiteral("a/b/c") << QString() << 0 << QString();
        // After the doubled slash, "." and trailing slash are tidied, this makes the same three
        // levels as "a/b/c", so the mode checks below apply to both rows.
        QTest::newRow("untidy path") << QStringLiteral("a//b/./c/") << QString() << 0 << QString();
        QTest::newRow("a file at a level above")
            << QStringLiteral("a/b/c") << QStringLiteral("a/b") << ENOTDIR << QStringLiteral("a/b");
        QTest::newRow("a file at the path")
            << QStringLiteral("a") << QStringLiteral("a") << ENOTDIR << QStringLiteral("a");
    }
    void makePrivateFolder_makesMissingLevelsOwnerOnly()
    {
        QFETCH(QString, path);
        QFETCH(QString, fileInWay);
        QFETCH(int, error);
        QFETCH(QString, failedLevel);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (!fileInWay.isEmpty()) {
            // Makes the parent folders of the blocking file first, so that only the file itself
            // stands in the way.
            QVERIFY(QDir(dir.path()).mkpath(QFileInfo(dir.filePath(fileInWay)).path()));
            QFile file(dir.filePath(fileInWay));
            // Opening for writing creates the file empty, which is enough to block a folder with
            // that name.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        const auto made = makePrivateFolder(dir.filePath(path));
        if (error != 0) {
            QVERIFY(!made);
            QCOMPARE(made.error().code, error);
            // The reported path is the level that turned out to be a file, not the full path asked
            // for.
            QCOMPARE(made.error().path, dir.filePath(failedLevel));
            return;
        }
        QVERIFY(made);
        for (const char *level : {"a", "a/b", "a/b/c"})
            QCOMPARE(modeOf(dir.filePath(QLatin1String(level))), 0700);
        // Made again, or already there with other permissions: left as it is.
        QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("a/b/c")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
        // The folder now has mode 0750; asking again must succeed without changing it back to
        // 0700.
        QVERIFY(makePrivateFolder(dir.filePath(path)));
        QCOMPARE(modeOf(dir.filePath(QStringLiteral("a/b/c"))), 0750);
    }

    void makePrivateFolder_emptyPath_fails()
    {
        // An empty path has no level to make, and the call fails with ENOENT.
        const auto made = makePrivateFolder(QString());
        QVERIFY(!made);
        QCOMPARE(made.error().code, ENOENT);
    }
};

QTEST_GUILESS_MAIN(TestPosix)
#include "tst_posix.moc"
