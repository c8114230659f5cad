/*
 * Tests the capture queue's file format and its save, load, set-aside and cleanup calls against a
 * real temporary folder. Counting, failing and process-ending definitions of fsync and fdatasync
 * below are steered by atomics that a test sets just before the call under test and clears right
 * after it. A reference encoder built on nlohmann ordered_json gives the exact bytes the direct
 * encoder must produce, and fixed rows, random captures and random list edits are all checked
 * against it. Each slot works on m_path under one temporary folder that init empties first, so no
 * test sees another's files. Calls that might block are run through endsPromptly so that a hang
 * fails the test.
 */
#include "capture/QueueFile.h"
#include "common/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <future>
#include <iterator>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tessaloom::capture;
using tessaloom::testing::LogCapture;

// The core library is linked statically, so these definitions stand in for the C library's
// fsync and fdatasync in this test (and in Qt's calls): they count the flushes of a save and fail
// only while a test asks for it. Some file systems refuse to sync a folder; a disk can fail a flush;
// a process can be killed in the middle of a save.
namespace {
// While true, an fsync on a folder descriptor fails with EINVAL after being counted; file syncs
// and fdatasync are unaffected.
std::atomic<bool> g_failFolderSync = false;
// A nonzero value is the errno every fdatasync reports, on files and folders alike, after the call
// is counted; 0 lets calls through to the real function.
std::atomic<int> g_failDataSyncWith = 0;
// Set only inside a forked child: the process ends with status 0 at its first fdatasync, before
// anything is counted or flushed.
std::atomic<bool> g_endProcessAtDataSync = false;
std::atomic<int> g_fileSyncs = 0;  // fsync or fdatasync of a file
// Counts syncs of folder descriptors from either function; tests zero both counters just before
// the save they measure.
std::atomic<int> g_folderSyncs = 0;

// A descriptor that fstat cannot describe counts as not a folder, so such a call is tallied as a
// file sync.
bool isFolder(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}
}  // namespace

// The call is counted before it can fail. The next fsync in symbol search order is found once
// through RTLD_NEXT and kept in a function-local static for later calls.
extern "C" int fsync(int fd)
{
    const bool folder = isFolder(fd);
    ++(folder ? g_folderSyncs : g_fileSyncs);
    if (g_failFolderSync && folder) {
        errno = EINVAL;
        return -1;
    }
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

// The exit check comes first, so a killed save has written its temporary file but has not flushed
// it. Otherwise the call is counted, then either fails with the chosen errno or goes on to the
// real fdatasync.
extern "C" int fdatasync(int fd)
{
    if (g_endProcessAtDataSync)
        ::_exit(0);
    ++(isFolder(fd) ? g_folderSyncs : g_fileSyncs);
    if (const int error = g_failDataSyncWith) {
        errno = error;
        return -1;
    }
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}

namespace {

// The logging category the queue code logs under; tests count only messages in it.
const QString kCategory = QStringLiteral(TESSALOOM_BUNDLE_ID ".CaptureQueue");
// The clock value that loads in these tests report; a set-aside name keeps its whole seconds only,
// so it becomes pending-captures.corrupt-1700000000.json.
constexpr double kNow = 1700000000.9;

// Gives an empty array when the path cannot be opened (nothing there, or a folder), so a missing
// file compares equal to empty expected content.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates and writes the whole array. A QVERIFY or QCOMPARE that fails here returns from this
// helper only, though the test is still marked as failed.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Builds a capture from a UUID in text form, with fields in the order id, title, date, owner,
// attempts.
PendingCapture capture(const char *id, QString title, double createdAt, std::optional<QString> owner, qint64 attempts)
{
    return PendingCapture{QUuid::fromString(QLatin1String(id)), std::move(title), createdAt, std::move(owner),
                          attempts};
}

// Permission bits of the path itself, setuid, setgid and sticky included; a link is not followed
// and -1 means nothing is there.
int fileMode(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Every entry beside `path`, hidden ones included, sorted by name, so a test can prove that no
// temporary or set-aside file was left over.
QStringList folderContents(const QString &path)
{
    return QDir(QFileInfo(path).path())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The type bits of what is at `path` itself (a link is not followed); 0 when nothing is there.
mode_t typeAt(const QString &path)
{
    struct stat info {};
    // Masking with S_IFMT drops the permission bits, so a regular file gives S_IFREG whatever its
    // mode.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// Puts at `path` one of the things a load must never wait on: a named pipe, a socket, or a link to
// the device named by `kind`.
void makeNonRegular(const QString &kind, const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (kind == QLatin1String("named pipe")) {
        // A named pipe with owner-only mode; opening it for reading would block until some writer
        // appeared.
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == QLatin1String("socket")) {
        // Binding a Unix socket creates its file on disk. The path must be shorter than sun_path
        // so that the zero-filled address still ends in a zero byte.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(std::size_t(native.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        ::close(fd);  // the socket's file stays
        QCOMPARE(bound, 0);
    } else {
        // Any other kind must name a device under /dev/, and a symbolic link to it is placed at
        // `path`.
        QVERIFY(kind.startsWith(QLatin1String("/dev/")));
        QVERIFY(QFile::link(kind, path));
    }
}

// Runs `work` on a thread of its own and answers whether it ended within a generous deadline, so
// that a call that blocks fails the test instead of hanging it. A thread that does not end is left
// behind; `work` must own what it touches.
bool endsPromptly(std::function<void()> work)
{
    // The promise is shared with the thread so it outlives this call if the deadline passes; only
    // the future stays here.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    // Twenty seconds is the deadline; a thread still running past it is detached and left running.
    return ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// The two lists a load fills, held on the heap so they stay valid for a thread that never ends.
struct Lists {
    std::vector<PendingCapture> entries;
    std::vector<PendingCapture> deadLetters;
};

// The encoding the file has always had: a JSON document of the whole queue, dumped with the
// default settings. The direct encoder must write exactly these bytes.
QByteArray documentEncoding(const std::vector<PendingCapture> &entries, const std::vector<PendingCapture> &deadLetters)
{
    using Json = nlohmann::ordered_json;
    // Members go in the order id, title, createdAt, ownerID only when present, attempts;
    // ordered_json keeps insertion order, so the dump writes them that way.
    const auto list = [](const std::vector<PendingCapture> &captures) {
        Json array = Json::array();
        for (const PendingCapture &capture : captures) {
            Json object = Json::object();
            // The id is written upper case without braces, for example
            // 6F9619FF-8B86-D011-B42D-00C04FC964FF.
            object["id"] = capture.id.toString(QUuid::WithoutBraces).toUpper().toStdString();
            object["title"] = capture.title.toStdString();
            object["createdAt"] = capture.createdAt;
            if (capture.ownerID)
                object["ownerID"] = capture.ownerID->toStdString();
            // Stored as a 64-bit integer so the dump prints digits and never a fraction; the
            // largest qint64 prints as 9223372036854775807.
            object["attempts"] = std::int64_t(capture.attempts);
            array.push_back(std::move(object));
        }
        return array;
    };
    Json envelope = Json::object();
    envelope["version"] = 1;
    envelope["entries"] = list(entries);
    envelope["deadLetters"] = list(deadLetters);
    const std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::strict);
    return QByteArray(text.data(), qsizetype(text.size()));
}

// What a save and a load turn a capture into: the title and owner as UTF-8 carries them.
PendingCapture asStored(PendingCapture capture)
{
    // The expected value after a round trip is the title passed through UTF-8 and back, so rows
    // holding lone surrogates are compared with what that conversion makes of them, not with their
    // original units.
    capture.title = QString::fromUtf8(capture.title.toUtf8());
    if (capture.ownerID)
        capture.ownerID = QString::fromUtf8(capture.ownerID->toUtf8());
    return capture;
}

void compareWithDocumentEncoding(const std::vector<PendingCapture> &entries,
                                 const std::vector<PendingCapture> &deadLetters)
{
    // The direct encoder must succeed and match the reference bytes exactly, byte for byte, before
    // decoding is checked.
    const auto encoded = encodeQueueFile(entries, deadLetters);
    QVERIFY(encoded.hasValue());
    QCOMPARE(encoded.value(), documentEncoding(entries, deadLetters));

    const auto decoded = decodeQueueFile(encoded.value());
    // The ternary reads the error only on failure, so error() is never called on a decoded value.
    QVERIFY2(decoded.hasValue(), decoded.hasValue() ? "" : qPrintable(decoded.error()));
    std::vector<PendingCapture> expectedEntries, expectedDead;
    // Both expected lists go through asStored in their own order; the decoder must keep each
    // list's order as well as its content.
    std::transform(entries.begin(), entries.end(), std::back_inserter(expectedEntries), asStored);
    std::transform(deadLetters.begin(), deadLetters.end(), std::back_inserter(expectedDead), asStored);
    QVERIFY(decoded->entries == expectedEntries);
    QVERIFY(decoded->deadLetters == expectedDead);
}

}  // namespace

// Each slot gets a fresh, empty temporary folder from init and works on the queue path inside it.
class TestQueueFile final : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Set by init to Tessaloom/pending-captures.json inside m_dir. The Tessaloom folder is not
    // created there, so tests that need it call mkpath themselves.
    QString m_path;

private Q_SLOTS:
    // Test mode points the standard locations at test folders, so the default path checked below
    // never reaches the user's real data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        QVERIFY(m_dir.isValid());
        // Removing and recreating the folder clears everything an earlier test left, including
        // modes, links and pipes.
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
        m_path = m_dir.filePath(QStringLiteral("Tessaloom/pending-captures.json"));
    }

    void defaultPath_isInTheDataFolder()
    {
        const QString expected = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                 + QStringLiteral("/Tessaloom/pending-captures.json");
        // The default is the generic data folder plus Tessaloom/pending-captures.json.
        QCOMPARE(defaultQueueFilePath(), expected);
    }

    void save_writesCompactMembersInOrder()
    {
        // The second capture has no owner, zero attempts and a whole-number date.
        const std::vector<PendingCapture> entries{
            capture("6f9619ff-8b86-d011-b42d-00c04fc964ff", QStringLiteral("Buy milk"), 723456789.25,
                    QStringLiteral("user_1"), 3),
            capture("00000000-0000-4000-8000-00000000000a", QStringLiteral("Call"), 10, std::nullopt, 0)};
        const std::vector<PendingCapture> dead{capture("11111111-2222-4333-8444-555555555555",
                                                       QStringLiteral("Too long"), -1.5, std::nullopt,
                                                       9223372036854775807)};
        // Expected bytes: no whitespace, members in fixed order, an absent owner left out
        // entirely, 10 written as 10.0, and the largest qint64 attempts written as exact digits.
        QVERIFY(persistQueueFile(m_path, entries, dead));
        QCOMPARE(
            readAll(m_path),
            QByteArray(
                R"({"version":1,"entries":[)"
                R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"Buy milk","createdAt":723456789.25,"ownerID":"user_1","attempts":3},)"
                R"({"id":"00000000-0000-4000-8000-00000000000A","title":"Call","createdAt":10.0,"attempts":0}],)"
                R"("deadLetters":[{"id":"11111111-2222-4333-8444-555555555555","title":"Too long","createdAt":-1.5,"attempts":9223372036854775807}]})"));
    }

    void encoder_writesWhatTheDocumentEncoderWrites_data()
    {
        // Each row gives one capture's title, date, owner and attempts; the test builds both lists
        // from it.
        QTest::addColumn<QString>("title");
        QTest::addColumn<double>("createdAt");
        QTest::addColumn<QString>("owner");  // null: no owner
        QTest::addColumn<qint64>("attempts");
        // Builds a string from raw UTF-16 units, so rows can hold unpaired surrogates and
        // noncharacters that a UTF-8 literal cannot express.
        const auto units = [](std::initializer_list<char16_t> list) {
            return QString(reinterpret_cast<const QChar *>(std::data(list)), qsizetype(list.size()));
        };
        // U+0000 to U+001F plus DEL: 33 characters, each of which the JSON string encoding must
        // handle.
        QString allControls;
        for (char16_t c = 0; c < 0x20; ++c)
            allControls += QChar(c);
        allControls += QChar(0x7f);

        QTest::newRow("plain") << QStringLiteral("Buy milk") << 723456789.25 << QString() << qint64(0);
        // A null title next to an empty but non-null owner: the owner is present with empty text,
        // since only a null owner column means no owner.
        QTest::newRow("empty title, empty owner") << QString() << 0.0 << QStringLiteral("") << qint64(1);
        QTest::newRow("quotes and backslashes")
            << QStringLiteral(R"(say "hi" \ C:\path\n /slash/ \")") << 1.0 << QStringLiteral("o\"w\\ner") << qint64(2);
        // The same control string is used for both title and owner, so the escaping is checked in
        // both members.
        QTest::newRow("every control character and DEL") << allControls << 0.5 << allControls << qint64(3);
        QTest::newRow("non-Latin and typography") << QString::fromUtf8("Купить молоко — 牛乳を買う … ’ ÿ עברית")
                                                  << 1.0 / 3 << QString::fromUtf8("usér_ß") << qint64(4);
        QTest::newRow("emoji and other planes")
            << QString::fromUtf8("🥛 👩🏽‍💻 𝄞 \U0010FFFF") << 12.0 << QString() << qint64(5);
        // A byte order mark and the noncharacters U+FFFF and U+FFFE are ordinary text here and
        // must pass through unchanged.
        QTest::newRow("BOM and U+FFFF") << units({0xfeff, u'a', 0xffff, 0xfffe}) << 1.0 << QString() << qint64(0);
        // The unpaired surrogate rows check that both encoders treat such a unit the same way, in
        // the middle, at the end, before a character that needs escaping, and with a pair in
        // reversed order.
        QTest::newRow("lone high surrogate") << units({u'a', 0xd83d, u'b'}) << 1.0 << QString() << qint64(0);
        QTest::newRow("lone low surrogate") << units({u'a', 0xdc00, u'b'}) << 1.0 << units({0xdfff}) << qint64(0);
        QTest::newRow("high surrogate last") << units({u'a', 0xd800}) << 1.0 << QString() << qint64(0);
        QTest::newRow("high surrogate before an escape")
            << units({0xd800, u'"', 0xdc00}) << 1.0 << QString() << qint64(0);
        QTest::newRow("reversed pair") << units({0xde00, 0xd83d}) << 1.0 << QString() << qint64(0);
        // 100000 two-byte UTF-8 characters followed by every control character give a title of
        // over 200 KB.
        QTest::newRow("long title") << QString(100000, QChar(u'\u00e9')) + allControls << 1.0 << QString() << qint64(0);

        // Dates around where the shortest decimal form of a double switches to exponent notation,
        // and at the limits of the double range, each with title "t" and owner "u".
        const struct {
            const char *name;
            double value;
        } dates[] = {
            {"negative zero", -0.0},
            {"fraction that prints long", 0.1 + 0.2},
            {"negative with fraction", -1.5},
            {"far past", -978307200.123456},
            {"microseconds", 723456789.123456},
            {"largest before exponent", 999999999999999.0},
            {"first with exponent", 1e16},
            {"integral 1e15", 1e15},
            {"small fraction", 0.0001},
            {"smaller fraction", 0.00001},
            {"huge", 1e300},
            {"largest double", DBL_MAX},
            {"lowest double", -DBL_MAX},
            {"tiny", 1e-300},
            {"smallest normal", DBL_MIN},
            {"smallest subnormal", 5e-324},
            {"two to the 63", 9223372036854775808.0},
        };
        for (const auto &date : dates)
            QTest::newRow(date.name) << QStringLiteral("t") << date.value << QStringLiteral("u") << qint64(0);

        // The qint64 extremes and a negative count must print exactly like the reference's 64-bit
        // integers.
        QTest::newRow("largest attempts")
            << QStringLiteral("t") << 1.0 << QString() << std::numeric_limits<qint64>::max();
        QTest::newRow("lowest attempts") << QStringLiteral("t") << 1.0 << QString()
                                         << std::numeric_limits<qint64>::min();
        QTest::newRow("negative attempts") << QStringLiteral("t") << 1.0 << QString() << qint64(-1);
    }
    void encoder_writesWhatTheDocumentEncoderWrites()
    {
        QFETCH(QString, title);
        QFETCH(double, createdAt);
        QFETCH(QString, owner);
        QFETCH(qint64, attempts);
        // A null owner column becomes no owner at all; an empty one stays an empty owner.
        const auto ownerID = owner.isNull() ? std::nullopt : std::optional<QString>(owner);
        const PendingCapture one{QUuid::createUuid(), title, createdAt, ownerID, attempts};
        // The second capture negates the date, so -0.0 also appears as 0.0 and DBL_MAX as
        // -DBL_MAX, and it has no owner.
        const PendingCapture other{QUuid::fromString(QLatin1String("abcdef01-2345-6789-abcd-ef0123456789")), title,
                                   -createdAt, std::nullopt, 0};
        // Each list is tried alone, then both lists in opposite orders, so an encoder that mixed
        // up the lists or reordered captures would not match.
        compareWithDocumentEncoding({one}, {});
        compareWithDocumentEncoding({}, {one});
        compareWithDocumentEncoding({one, other}, {other, one});
    }

    // Many captures of random text (any UTF-16 unit, surrogates and controls included), random
    // finite dates of every magnitude and random counts, in both lists.
    void encoder_manyRandomCaptures_writesWhatTheDocumentEncoderWrites()
    {
        // Even an empty queue must produce the reference bytes, a version member and two empty
        // arrays.
        compareWithDocumentEncoding({}, {});

        // A fixed seed makes every run draw the same captures.
        QRandomGenerator random(20261213);
        // Lengths run from 0 to 39; each unit is ASCII, any UTF-16 unit, one from the surrogate
        // range 0xD800 to 0xDFFF, or a lower-case letter, each with equal odds.
        const auto text = [&random] {
            QString result;
            const int length = random.bounded(40);
            for (int i = 0; i < length; ++i) {
                switch (random.bounded(4)) {
                case 0:
                    result += QChar(char16_t(random.bounded(0x80)));
                    break;
                case 1:
                    result += QChar(char16_t(random.bounded(0x10000)));
                    break;
                case 2:
                    result += QChar(char16_t(0xd800 + random.bounded(0x800)));
                    break;
                default:
                    result += QChar(char16_t(u'a' + random.bounded(26)));
                    break;
                }
            }
            return result;
        };
        // Random 64-bit patterns read as doubles cover every exponent, and NaN or infinity is
        // simply drawn again. Half the time the date is instead the bits modulo 2000000000 divided
        // by 1000, between about -2000000 and 2000000 with three decimals.
        const auto date = [&random] {
            for (;;) {
                const quint64 bits = random.generate64();
                double value;
                std::memcpy(&value, &bits, sizeof value);
                if (std::isfinite(value))
                    return random.bounded(2) ? value : double(qint64(bits) % 2000000000) / 1000.0;
            }
        };
        std::vector<PendingCapture> entries, dead;
        // bounded(4) is nonzero three times in four, so about 1500 of the 2000 captures land in
        // entries and about 500 in dead.
        for (int i = 0; i < 2000; ++i) {
            std::optional<QString> owner;
            if (random.bounded(2))
                owner = text();
            // The attempts come from a raw 64-bit draw, so negative counts are included.
            const PendingCapture one{QUuid::createUuid(), text(), date(), owner, qint64(random.generate64())};
            (random.bounded(4) ? entries : dead).push_back(one);
        }
        compareWithDocumentEncoding(entries, dead);
    }

    // The list keeps each capture's piece of the file in step with the capture: after any mix of
    // changes it writes what the document encoder writes for its captures, and a writer's file
    // holds that after every save, a failed one included (the next save writes the lists).
    void encodedList_afterEveryKindOfChange_writesWhatTheDocumentEncoderWrites()
    {
        // A fixed seed makes the sequence of edits repeatable.
        QRandomGenerator random(1213);
        EncodedCaptureList entries, dead;
        std::vector<PendingCapture> expectedEntries, expectedDead;
        // One writer saves across every step, so its later saves follow earlier failed ones.
        QueueFileWriter writer(m_path);
        QByteArray lastSaved;
        // Picks the id of a random capture in the list, or a fresh and therefore absent id when
        // the list is empty.
        const auto anyId = [&random](const std::vector<PendingCapture> &list) {
            return list.empty() ? QUuid::createUuid() : list[std::size_t(random.bounded(int(list.size())))].id;
        };
        const auto position = [](std::vector<PendingCapture> &list, const QUuid &id) {
            return std::find_if(list.begin(), list.end(), [&id](const PendingCapture &c) { return c.id == id; });
        };
        // Kinds 0 to 3 append (40%), 4 and 5 bump attempts, 6 and 7 remove, and 8 and 9 move a
        // capture to the dead list.
        for (int step = 0; step < 600; ++step) {
            const int kind = random.bounded(10);
            if (kind < 4) {
                std::optional<QString> owner;
                if (random.bounded(2))
                    owner = QStringLiteral("user_%1").arg(random.bounded(3));
                const auto added = PendingCapture::create(QString::fromUtf8("capture %1 \"é\" 🥛").arg(step), owner);
                entries.append(added);
                expectedEntries.push_back(added);
            } else {
                // One time in eight the id is fresh, so the change must report false and leave
                // both lists as they were.
                const QUuid id = random.bounded(8) ? anyId(expectedEntries) : QUuid::createUuid();  // sometimes absent
                const auto it = position(expectedEntries, id);
                const bool present = it != expectedEntries.end();
                if (kind < 6) {
                    QCOMPARE(entries.bumpAttempts(id), present);
                    if (present)
                        ++it->attempts;
                } else if (kind < 8) {
                    QCOMPARE(entries.remove(id), present);
                    if (present)
                        expectedEntries.erase(it);
                } else {
                    // A move appends to the end of the dead list, which the expected list mirrors
                    // with push_back.
                    QCOMPARE(entries.moveTo(id, dead), present);
                    if (present) {
                        expectedDead.push_back(*it);
                        expectedEntries.erase(it);
                    }
                }
            }
            QVERIFY(entries.captures() == expectedEntries);
            QVERIFY(dead.captures() == expectedDead);
            const QByteArray expected = documentEncoding(expectedEntries, expectedDead);
            // After every single change the incremental encoding must match a full reference
            // encoding of the expected lists.
            QCOMPARE(encodeQueueFileLists(entries, dead).value(), expected);

            // Every seventh step saves, and steps divisible by 21 fail their data flush with EIO.
            // Step 0 is both: its failed save leaves lastSaved empty and no file, which readAll
            // also gives as empty.
            if (step % 7 == 0) {
                const bool failing = step % 21 == 0;
                if (failing)
                    g_failDataSyncWith = EIO;
                LogCapture log;
                const bool saved = writer.save(entries, dead);
                // Cleared at once so that later syncs in this test are unaffected.
                g_failDataSyncWith = 0;
                QCOMPARE(saved, !failing);
                if (saved)
                    lastSaved = expected;
                // After a failed save the file still holds the bytes of the last save that
                // succeeded.
                QCOMPARE(readAll(m_path), lastSaved);
            }
        }
        // The random mix must have grown both lists past 20 captures, so removing and moving were
        // tried on lists of real size.
        QVERIFY(expectedEntries.size() > 20 && expectedDead.size() > 20);
    }

    // A capture without a piece (a date that is not a finite number) fails every save until it
    // leaves the list; the file keeps the last lists saved.
    void encodedList_captureWithoutText_failsSavesUntilItLeaves()
    {
        EncodedCaptureList entries;
        const auto kept = PendingCapture::create(QStringLiteral("kept"), std::nullopt);
        entries.append(kept);
        QueueFileWriter writer(m_path);
        QVERIFY(writer.save(entries, {}));
        auto broken = PendingCapture::create(QStringLiteral("broken"), std::nullopt);
        // An infinite date has no JSON number form, so this capture cannot be encoded.
        broken.createdAt = std::numeric_limits<double>::infinity();
        entries.append(broken);
        LogCapture log;
        // The list encoding as a whole gives no value while the broken capture is in it.
        QVERIFY(!encodeQueueFileLists(entries, {}));
        QVERIFY(!writer.save(entries, {}));
        // The failed save logs exactly one critical message.
        QCOMPARE(log.messages(QtCriticalMsg, kCategory).size(), 1);
        // The file keeps the lists from the first save, before the broken capture was added.
        QCOMPARE(readAll(m_path), documentEncoding({kept}, {}));
        // Removing the broken capture makes saves succeed again, and the file once more holds just
        // the kept capture.
        QVERIFY(entries.remove(broken.id));
        QVERIFY(writer.save(entries, {}));
        QCOMPARE(readAll(m_path), documentEncoding({kept}, {}));
    }

    void saveThenLoad_roundTrip_data()
    {
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << QStringLiteral("Buy milk");
        QTest::newRow("quotes and backslashes") << QStringLiteral(R"(say "hi" \ C:\path\n /slash/)");
        QTest::newRow("line breaks and tabs") << QStringLiteral("one\ntwo\r\nthree\tfour");
        QTest::newRow("control characters") << QString::fromUtf16(u"nul\u0000bell\u0007del\u007f");
        QTest::newRow("non-Latin") << QString::fromUtf8(
            "Купить молоко — 牛乳を買う … ’ 🥛 עברית");
        QTest::newRow("empty") << QString();
    }
    void saveThenLoad_roundTrip()
    {
        QFETCH(QString, title);
        // A non-ASCII owner and a missing owner, each paired with the row's title.
        std::vector<PendingCapture> entries{PendingCapture::create(title, QStringLiteral("user_ÿ")),
                                            PendingCapture::create(title, std::nullopt)};
        entries[1].attempts = 41;
        std::vector<PendingCapture> dead{PendingCapture::create(title + title, std::nullopt)};
        dead[0].createdAt = 0.1 + 0.2;  // a value whose shortest decimal form is long
        // Saved through the plain function, then read back with the default clock.
        QVERIFY(persistQueueFile(m_path, entries, dead));

        std::vector<PendingCapture> loadedEntries, loadedDead;
        LogCapture log;
        loadQueueFile(m_path, loadedEntries, loadedDead);
        // A clean load logs nothing at all.
        QVERIFY(log.lines().isEmpty());
        QVERIFY(loadedEntries == entries);
        QVERIFY(loadedDead == dead);
        // The title is compared on its own as well, so the row's exact text is checked apart from
        // the whole-capture equality.
        QCOMPARE(loadedEntries[0].title, title);
    }

    void loadMissingFile_leavesListsAndCreatesNothing()
    {
        // The list already holds a capture; a missing file must leave it there, not empty the
        // list.
        std::vector<PendingCapture> entries{PendingCapture::create(QStringLiteral("kept"), std::nullopt)};
        const auto before = entries;
        std::vector<PendingCapture> dead;
        LogCapture log;
        loadQueueFile(m_path, entries, dead);
        QVERIFY(entries == before);
        QVERIFY(dead.empty());
        QVERIFY(log.lines().isEmpty());
        // The Tessaloom folder was never made by init, so a load that created it would be caught
        // here.
        QVERIFY(!QFileInfo::exists(QFileInfo(m_path).path()));
    }

    void loadReadable_data()
    {
        // Each row is a whole file holding one entry with the same lower-case id, title "a" and
        // date 12.5.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expectedOwner");  // null: no owner
        QTest::addColumn<qint64>("expectedAttempts");
        // The id is written in lower case; the load must still accept it.
        const QByteArray id = R"("id":"6f9619ff-8b86-d011-b42d-00c04fc964ff")";
        // Versions other than 1, and negative ones, are read like version 1.
        QTest::newRow("version 2, lower-case id, no owner") << QByteArray(
            R"({"version":2,"entries":[{)" + id + R"(,"title":"a","createdAt":12.5,"attempts":4}],"deadLetters":[]})")
                                                            << QString() << qint64(4);
        QTest::newRow("negative version, owner null")
            << QByteArray(R"({"version":-7,"entries":[{)" + id
                          + R"(,"title":"a","createdAt":12.5,"ownerID":null,"attempts":0}],"deadLetters":[]})")
            << QString() << qint64(0);
        QTest::newRow("members in another order, integer date")
            << QByteArray(R"({"deadLetters":[],"entries":[{"attempts":2,"ownerID":"u","createdAt":12.5,"title":"a",)"
                          + id + R"(}],"version":1})")
            << QStringLiteral("u") << qint64(2);
        QTest::newRow("unknown members at both levels") << QByteArray(
            R"({"version":1,"extra":{"deep":[1,2,{"x":null}]},"entries":[{)" + id
            + R"(,"title":"a","createdAt":12.5,"ownerID":"u","attempts":1,"priority":"high"}],"deadLetters":[]})")
                                                        << QStringLiteral("u") << qint64(1);
        // A number without a fraction is an integer however it is written.
        const auto numbers = [&id](const char *version, const char *attempts) {
            // Builds a file whose version and attempts are given as raw JSON number text.
            return QByteArray(R"({"version":)") + version + R"(,"entries":[{)" + id
                   + R"(,"title":"a","createdAt":12.5,"attempts":)" + attempts + R"(}],"deadLetters":[]})";
        };
        // 2.0 reads as 2, 1e0 as 1, 4E+1 as 40, -0.0 as 0 and 150e-1 as 15.
        QTest::newRow("attempts 2.0") << numbers("1", "2.0") << QString() << qint64(2);
        QTest::newRow("attempts 1e0, version 1e0") << numbers("1e0", "1e0") << QString() << qint64(1);
        QTest::newRow("attempts 4E+1, version 2.0") << numbers("2.0", "4E+1") << QString() << qint64(40);
        QTest::newRow("attempts -0.0, version -3e0") << numbers("-3e0", "-0.0") << QString() << qint64(0);
        QTest::newRow("attempts 150e-1") << numbers("1", "150e-1") << QString() << qint64(15);
        // Spaces and line breaks between members and around the document are allowed.
        QTest::newRow("whitespace around members")
            << QByteArray("{ \"version\" : 1 ,\n \"entries\" : [ {" + id
                          + " , \"title\":\"a\", \"createdAt\":12.5, \"attempts\":0 } ] ,\n\"deadLetters\":[] }\n")
            << QString() << qint64(0);
    }
    void loadReadable()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expectedOwner);
        QFETCH(qint64, expectedAttempts);
        // The folder is made first, since init leaves it absent.
        QDir().mkpath(QFileInfo(m_path).path());
        writeAll(m_path, content);

        std::vector<PendingCapture> entries, dead;
        LogCapture log;
        loadQueueFile(m_path, entries, dead);
        // A readable file loads without any log message.
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(entries[0].id, QUuid::fromString(QLatin1String("6F9619FF-8B86-D011-B42D-00C04FC964FF")));
        QCOMPARE(entries[0].title, QStringLiteral("a"));
        QCOMPARE(entries[0].createdAt, 12.5);
        // A null expected owner means the loaded capture must have none, whether the member was
        // missing or null.
        QCOMPARE(entries[0].ownerID.has_value(), !expectedOwner.isNull());
        if (entries[0].ownerID)
            QCOMPARE(*entries[0].ownerID, expectedOwner);
        QCOMPARE(entries[0].attempts, expectedAttempts);
        QVERIFY(dead.empty());

        // Written back in the writer's own form: upper-case id, unknown members gone.
        QVERIFY(persistQueueFile(m_path, entries, dead));
        const QByteArray rewritten = readAll(m_path);
        QVERIFY(rewritten.contains(R"("id":"6F9619FF-8B86-D011-B42D-00C04FC964FF")"));
        QVERIFY(!rewritten.contains("extra"));
        QVERIFY(!rewritten.contains("priority"));
        QCOMPARE(rewritten.contains("ownerID"), !expectedOwner.isNull());
        // The writer always writes version 1 first, whatever version it read.
        QVERIFY(rewritten.startsWith(R"({"version":1,"entries":[{"id":)"));
        // The attempts value is written as a plain integer, for example 40 for the 4E+1 row,
        // closing the entry and the array.
        QVERIFY(rewritten.contains(R"("attempts":)" + QByteArray::number(expectedAttempts) + "}]"));
    }

    void loadUnreadable_setsAsideAndStartsEmpty_data()
    {
        QTest::addColumn<QString>("fixture");
        // The fixture folder comes from the build; at least 21 .json files are expected there,
        // each a file the decoder must reject.
        const QDir fixtures(QStringLiteral(TESSALOOM_CAPTURE_FIXTURES));
        const QStringList names = fixtures.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        QVERIFY(names.size() >= 21);
        for (const QString &name : names)
            QTest::newRow(qPrintable(name)) << fixtures.filePath(name);
    }
    void loadUnreadable_setsAsideAndStartsEmpty()
    {
        QFETCH(QString, fixture);
        // The decoder alone must reject the fixture before the load is tried.
        QVERIFY(!decodeQueueFile(readAll(fixture)).hasValue());

        QDir().mkpath(QFileInfo(m_path).path());
        const QByteArray original = readAll(fixture);
        writeAll(m_path, original);
        std::vector<PendingCapture> entries, dead;
        LogCapture log;
        // The clock given to the load decides the set-aside name.
        loadQueueFile(m_path, entries, dead, [] { return kNow; });

        QVERIFY(entries.empty());
        QVERIFY(dead.empty());
        // 1700000000.9 keeps its whole seconds, so the file moves to
        // pending-captures.corrupt-1700000000.json beside the queue path.
        const QString aside = m_dir.filePath(QStringLiteral("Tessaloom/pending-captures.corrupt-1700000000.json"));
        // The unreadable file is moved, not copied: nothing is left at the queue path.
        QVERIFY(!QFileInfo::exists(m_path));
        QCOMPARE(readAll(aside), original);
        const QStringList faults = log.messages(QtCriticalMsg, kCategory);
        QCOMPARE(faults.size(), 1);
        QVERIFY2(faults[0].startsWith(QStringLiteral("queue file unreadable, set aside: ")), qPrintable(faults[0]));
        // Some reason text must follow the fixed prefix.
        QVERIFY(faults[0].size() > QStringLiteral("queue file unreadable, set aside: ").size());
        // The set-aside is the only line logged.
        QCOMPARE(log.lines().size(), 1);
    }

    void loadUnreadable_pathIsAFolder_setsItAside()
    {
        // A folder sits where the file should be; it is set aside like an unreadable file.
        QDir().mkpath(m_path);
        std::vector<PendingCapture> entries, dead;
        LogCapture log;
        // A clock of 5.0 gives the name pending-captures.corrupt-5.json, which must now be the
        // folder.
        loadQueueFile(m_path, entries, dead, [] { return 5.0; });
        QVERIFY(entries.empty());
        QVERIFY(QFileInfo(m_dir.filePath(QStringLiteral("Tessaloom/pending-captures.corrupt-5.json"))).isDir());
        QCOMPARE(log.messages(QtCriticalMsg, kCategory).size(), 1);
    }

    // A named pipe would block the open until a writer came; a device can be endless. Neither is
    // opened: each is set aside like an unreadable file, and the next save writes a file again.
    void loadNotARegularFile_neverWaits_setsItAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a named pipe") << QStringLiteral("named pipe");
        QTest::newRow("a socket") << QStringLiteral("socket");
        QTest::newRow("a link to a device") << QStringLiteral("/dev/null");
    }
    void loadNotARegularFile_neverWaits_setsItAside()
    {
        QFETCH(QString, kind);
        // The folder is made first so the pipe, socket or link can be placed in it.
        QDir().mkpath(QFileInfo(m_path).path());
        makeNonRegular(kind, m_path);
        const mode_t type = typeAt(m_path);
        QVERIFY(type != 0 && type != S_IFREG);

        const std::vector<PendingCapture> kept{PendingCapture::create(QStringLiteral("kept"), std::nullopt)};
        // The lists live on the heap because the load runs on a thread that may outlive the test.
        auto loaded = std::make_shared<Lists>(Lists{kept, {}});
        LogCapture log;
        QVERIFY2(endsPromptly([loaded, path = m_path] {
                     loadQueueFile(path, loaded->entries, loaded->deadLetters, [] { return kNow; });
                 }),
                 "the load waited on what is at the queue's path");
        // The lists keep their earlier content; nothing is read from what was at the path.
        QVERIFY(loaded->entries == kept);
        QVERIFY(loaded->deadLetters.empty());
        const QStringList faults = log.messages(QtCriticalMsg, kCategory);
        QCOMPARE(faults.size(), 1);
        QVERIFY2(faults[0].startsWith(QStringLiteral("queue file unreadable, set aside: ")), qPrintable(faults[0]));
        // The reason given for these is that the path is not a regular file.
        QVERIFY2(faults[0].endsWith(QStringLiteral(", not a regular file")), qPrintable(faults[0]));
        // Nothing is left at the queue path, and the set-aside name holds the same kind of thing,
        // so it was renamed, never opened.
        QCOMPARE(typeAt(m_path), mode_t(0));
        QCOMPARE(typeAt(setAsidePath(m_path, kNow)), type);

        // Saving goes on, into a regular file of its own.
        const std::vector<PendingCapture> fresh{PendingCapture::create(QStringLiteral("typed after"), std::nullopt)};
        // Saving afterwards writes a regular file at the path, and a load reads back just the
        // fresh capture.
        QVERIFY(persistQueueFile(m_path, fresh, {}));
        QCOMPARE(typeAt(m_path), mode_t(S_IFREG));
        QCOMPARE(readAll(m_path), encodeQueueFile(fresh, {}).value());
        std::vector<PendingCapture> entries, dead;
        loadQueueFile(m_path, entries, dead);
        QVERIFY(entries == fresh);
    }

    // What saves that were killed before their rename left behind holds capture titles: removed,
    // and only that. Files of other names, other kinds or other queues stay; a link is not followed.
    void removeAbandonedSaves_removesOnlyTheTemporaryFilesOfKilledSaves()
    {
        const std::vector<PendingCapture> saved{PendingCapture::create(QStringLiteral("saved"), std::nullopt)};
        // A first save gives the folder a real queue file that must survive.
        QVERIFY(persistQueueFile(m_path, saved, {}));
        // A save killed between writing its temporary file and renaming it.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            g_endProcessAtDataSync = true;
            persistQueueFile(m_path, {PendingCapture::create(QStringLiteral("killed"), std::nullopt)}, {});
            ::_exit(1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const QStringList afterKill = folderContents(m_path);
        // Only the queue file and the killed save's temporary file are there; by name order the
        // temporary file comes second, since the queue file's name is its prefix.
        QCOMPARE(afterKill.size(), 2);
        QVERIFY2(afterKill[1].startsWith(QStringLiteral("pending-captures.json.tmp-")), qPrintable(afterKill[1]));

        const QString folder = QFileInfo(m_path).path();
        const auto at = [&folder](const char *name) { return folder + QLatin1Char('/') + QLatin1String(name); };
        // Another leftover with six letters and digits in mixed case, which must also be removed.
        writeAll(at("pending-captures.json.tmp-Zz09aQ"), "another leftover");
        // Each name here differs from the queue file name plus .tmp- plus exactly six letters or
        // digits, and must stay.
        const QStringList keptFiles{
            "other.json.tmp-abc123",                  // another file's save
            "pending-captures.corrupt-5.json",        // set aside
            "pending-captures.json.tmp-",             // no letters
            "pending-captures.json.tmp-abc12",        // too few
            "pending-captures.json.tmp-abc1234",      // too many
            "pending-captures.json.tmp-ab_123",       // not a letter or digit
            "pending-captures.json.tmp-abc123.json",  // more after the letters
            "pending-captures.jsonXtmp-abc123",       // not the mark
            "xpending-captures.json.tmp-abc123",      // not the name
        };
        for (const QString &name : keptFiles)
            writeAll(folder + QLatin1Char('/') + name, "keep");
        // A link, a folder and a named pipe with names of the removable form must all stay: only
        // regular files go, and the link's target outside must not be touched.
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString linkTarget = outside.filePath(QStringLiteral("elsewhere"));
        writeAll(linkTarget, "someone else's file");
        QVERIFY(QFile::link(linkTarget, at("pending-captures.json.tmp-link12")));
        QVERIFY(QDir().mkpath(at("pending-captures.json.tmp-fold12")));
        QCOMPARE(::mkfifo(QFile::encodeName(at("pending-captures.json.tmp-pipe12")).constData(), 0600), 0);

        LogCapture log;
        // Run under the deadline so that opening the named pipe would fail the test instead of
        // hanging it.
        QVERIFY(endsPromptly([path = m_path] { removeAbandonedSaves(path); }));
        QStringList expected = keptFiles;
        expected << QStringLiteral("pending-captures.json") << QStringLiteral("pending-captures.json.tmp-fold12")
                 << QStringLiteral("pending-captures.json.tmp-link12")
                 << QStringLiteral("pending-captures.json.tmp-pipe12");
        expected.sort();
        QCOMPARE(folderContents(m_path), expected);
        QCOMPARE(readAll(m_path), encodeQueueFile(saved, {}).value());
        QCOMPARE(readAll(linkTarget), QByteArray("someone else's file"));
        // One message counting the two removals, the killed save's file and the Zz09aQ file.
        QCOMPARE(log.messages(kCategory),
                 QStringList{QStringLiteral("removed 2 temporary files of interrupted saves")});

        // Nothing more to do the next time; no folder, nothing to do and nothing made.
        log.clear();
        // A second run finds nothing and logs nothing; with the whole folder gone, the call must
        // not create it again.
        removeAbandonedSaves(m_path);
        QVERIFY(QDir(m_dir.path()).removeRecursively());
        removeAbandonedSaves(m_path);
        QVERIFY(!QFileInfo::exists(m_dir.path()));
        QVERIFY(log.lines().isEmpty());
    }

    void setAsideName_keepsWholeSecondsOnly_data()
    {
        // The expected names follow one pattern: the last extension is replaced by .corrupt-<whole
        // seconds>.json, and a nonzero counter n adds -n after the seconds.
        QTest::addColumn<QString>("path");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("counter");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fraction dropped") << QStringLiteral("/a/pending-captures.json") << 1700000000.9 << 0
                                          << QStringLiteral("/a/pending-captures.corrupt-1700000000.json");
        QTest::newRow("whole second") << QStringLiteral("/a/pending-captures.json") << 1700000001.0 << 0
                                      << QStringLiteral("/a/pending-captures.corrupt-1700000001.json");
        // Only the final .json goes, so q.v2.json becomes q.v2.corrupt-12.json with 12.5 cut to
        // 12.
        QTest::newRow("only the last extension goes")
            << QStringLiteral("/a/q.v2.json") << 12.5 << 0 << QStringLiteral("/a/q.v2.corrupt-12.json");
        // A name without an extension gets the whole suffix appended.
        QTest::newRow("no extension") << QStringLiteral("/a/queue") << 3.0 << 0
                                      << QStringLiteral("/a/queue.corrupt-3.json");
        QTest::newRow("second name of a second") << QStringLiteral("/a/pending-captures.json") << 1700000000.9 << 1
                                                 << QStringLiteral("/a/pending-captures.corrupt-1700000000-1.json");
        QTest::newRow("twelfth name of a second")
            << QStringLiteral("/a/queue") << 3.0 << 12 << QStringLiteral("/a/queue.corrupt-3-12.json");
    }
    void setAsideName_keepsWholeSecondsOnly()
    {
        QFETCH(QString, path);
        QFETCH(double, seconds);
        QFETCH(int, counter);
        QFETCH(QString, expected);
        // Called with an explicit counter; elsewhere the two-argument form gives the counter-0
        // name.
        QCOMPARE(setAsidePath(path, seconds, counter), expected);
    }

    // Unreadable files set aside within one second all keep their content, also after the next
    // save writes a fresh queue file; an unrelated file that already has the name is kept too.
    void setAside_nameTaken_takesTheNextFreeName_andEveryFileSurvivesTheNextSave()
    {
        QDir().mkpath(QFileInfo(m_path).path());
        // An unrelated file already holds the counter-0 name for kNow and must not be overwritten.
        writeAll(setAsidePath(m_path, kNow), "earlier set-aside file");
        // Three unreadable contents loaded in turn at the same clock; they take counters 1, 2 and
        // 3.
        const QList<QByteArray> unreadable{"{not json", "[]", "{\"version\":1}"};
        for (const QByteArray &content : unreadable) {
            writeAll(m_path, content);
            std::vector<PendingCapture> entries, dead;
            LogCapture log;
            loadQueueFile(m_path, entries, dead, [] { return kNow; });
            QVERIFY(entries.empty());
            QVERIFY(!QFileInfo::exists(m_path));
            QCOMPARE(log.messages(QtCriticalMsg, kCategory).size(), 1);
        }
        const std::vector<PendingCapture> fresh{PendingCapture::create(QStringLiteral("after"), std::nullopt)};
        // A fresh save after the set-asides must not replace any of them.
        QVERIFY(persistQueueFile(m_path, fresh, {}));

        QCOMPARE(readAll(setAsidePath(m_path, kNow)), QByteArray("earlier set-aside file"));
        for (int i = 0; i < unreadable.size(); ++i)
            QCOMPARE(readAll(setAsidePath(m_path, kNow, i + 1)), unreadable[i]);
        QCOMPARE(readAll(m_path), encodeQueueFile(fresh, {}).value());
        // Five entries in all: the earlier file, the three set-aside ones and the new queue file.
        QCOMPARE(folderContents(m_path).size(), unreadable.size() + 2);
    }

    void save_recreatesADeletedFolderWithOwnerOnlyMode()
    {
        const std::vector<PendingCapture> one{PendingCapture::create(QStringLiteral("x"), std::nullopt)};
        // Three folders above the file do not exist yet.
        const QString nested = m_dir.filePath(QStringLiteral("data/deeper/Tessaloom/pending-captures.json"));
        QVERIFY(persistQueueFile(nested, one, {}));
        // The whole tree is removed after the first save, so the second save has to create every
        // folder again.
        QVERIFY(QDir(m_dir.filePath(QStringLiteral("data"))).removeRecursively());
        QVERIFY(persistQueueFile(nested, one, {}));

        // Each folder made by the second save must have mode 0700 exactly.
        for (const char *folder : {"data", "data/deeper", "data/deeper/Tessaloom"}) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(m_dir.filePath(QLatin1String(folder))).constData(), &info), 0);
            QCOMPARE(int(info.st_mode & 07777), 0700);
        }
        std::vector<PendingCapture> entries, dead;
        loadQueueFile(nested, entries, dead);
        QVERIFY(entries == one);
        // Only the file itself is left: no temporary file stays behind.
        QCOMPARE(QDir(QFileInfo(nested).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"pending-captures.json"});
    }

    void saveFails_whenTheFolderCannotBeCreated()
    {
        // A plain file named Tessaloom sits where the queue's folder should be, so the folder
        // cannot be made.
        writeAll(m_dir.filePath(QStringLiteral("Tessaloom")), "a file where the folder should be");
        LogCapture log;
        QVERIFY(!persistQueueFile(m_path, {PendingCapture::create(QStringLiteral("x"), std::nullopt)}, {}));
        const QStringList faults = log.messages(QtCriticalMsg, kCategory);
        QCOMPARE(faults.size(), 1);
        // The critical message begins with the save-failure prefix.
        QVERIFY2(faults[0].startsWith(QStringLiteral("failed to persist queue: ")), qPrintable(faults[0]));
    }

    // Whatever is at the queue's path is replaced by a new owner-only file: a link is never
    // written through, and a read-only file does not block the save.
    void save_replacesWhatIsAtThePath_data()
    {
        // What is at the queue path before the save; each row goes through the same checks.
        QTest::addColumn<QString>("kind");
        QTest::newRow("nothing") << QStringLiteral("none");
        QTest::newRow("a file open to everyone") << QStringLiteral("file 0666");
        QTest::newRow("a read-only file") << QStringLiteral("file 0444");
        QTest::newRow("a link to a file outside the folder") << QStringLiteral("link");
        QTest::newRow("a link to a read-only file outside") << QStringLiteral("link 0444");
        QTest::newRow("a dangling link") << QStringLiteral("dangling link");
        QTest::newRow("a named pipe") << QStringLiteral("named pipe");
        QTest::newRow("a socket") << QStringLiteral("socket");
    }
    void save_replacesWhatIsAtThePath()
    {
        QFETCH(QString, kind);
        QDir().mkpath(QFileInfo(m_path).path());
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString target = outside.filePath(QStringLiteral("elsewhere.json"));
        const QByteArray targetContent = "someone else's file";
        // File kinds hold an old queue with mode 0666 or 0444; a read-only file must still be
        // replaced.
        if (kind.startsWith(QLatin1String("file"))) {
            writeAll(m_path, "old queue");
            QCOMPARE(::chmod(QFile::encodeName(m_path).constData(), kind.endsWith(QLatin1String("0444")) ? 0444 : 0666),
                     0);
        } else if (kind.startsWith(QLatin1String("link"))) {
            writeAll(target, targetContent);
            if (kind.endsWith(QLatin1String("0444")))
                QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0444), 0);
            QVERIFY(QFile::link(target, m_path));
        } else if (kind == QLatin1String("dangling link")) {
            QVERIFY(QFile::link(target, m_path));
        } else if (kind != QLatin1String("none")) {
            // The remaining kinds are a named pipe and a socket.
            makeNonRegular(kind, m_path);
        }

        const std::vector<PendingCapture> entries{PendingCapture::create(QStringLiteral("new"), std::nullopt)};
        LogCapture log;
        // Nothing at the path is ever opened: a named pipe there would block the save.
        auto saved = std::make_shared<bool>(false);
        // The result goes through a shared flag because the save runs on a thread that may outlive
        // the test.
        QVERIFY(endsPromptly([saved, path = m_path, entries] { *saved = persistQueueFile(path, entries, {}); }));
        QVERIFY(*saved);
        QVERIFY(log.lines().isEmpty());
        // Afterwards the path is a regular file, not a link, with mode 0600 whatever was there
        // before.
        QVERIFY(!QFileInfo(m_path).isSymLink());
        QCOMPARE(fileMode(m_path), 0600);
        QCOMPARE(readAll(m_path), encodeQueueFile(entries, {}).value());
        // A link's target keeps its content; for every other kind nothing appears at the target's
        // path.
        if (kind.startsWith(QLatin1String("link")))
            QCOMPARE(readAll(target), targetContent);
        else
            QVERIFY(!QFileInfo::exists(target));
        // No temporary file or moved-aside file is left beside the queue file.
        QCOMPARE(folderContents(m_path), QStringList{QStringLiteral("pending-captures.json")});

        // And again over the file it just wrote.
        QVERIFY(persistQueueFile(m_path, {}, entries));
        QCOMPARE(readAll(m_path), encodeQueueFile({}, entries).value());
    }

    // A save flushes the file's data once, before the rename, and then the folder.
    void save_syncsTheDataOnceAndThenTheFolder()
    {
        // The first save creates the folder; the counters are zeroed after it so only the second
        // save is measured.
        QVERIFY(persistQueueFile(m_path, {}, {}));  // the folder exists from here on
        const std::vector<PendingCapture> entries{PendingCapture::create(QStringLiteral("x"), std::nullopt)};
        g_fileSyncs = 0;
        g_folderSyncs = 0;
        QVERIFY(persistQueueFile(m_path, entries, {}));
        // Exactly one file flush and one folder flush for a save into an existing folder.
        QCOMPARE(g_fileSyncs.load(), 1);
        QCOMPARE(g_folderSyncs.load(), 1);
    }

    // A failed save says why in the system's words, leaves the previous file as it was and no
    // temporary file behind. A full disk, as seen by the writer: the file-size limit makes writes
    // fail even for root.
    void saveFails_leavesThePreviousFileIntact_data()
    {
        // Each row names the failure to arrange and the system text that must end the message.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the disk is full")
            << QStringLiteral("size limit") << QString::fromLocal8Bit(std::strerror(EFBIG));
        QTest::newRow("the data cannot be synced")
            << QStringLiteral("data sync") << QString::fromLocal8Bit(std::strerror(EIO));
        QTest::newRow("a folder is in the way")
            << QStringLiteral("folder") << QString::fromLocal8Bit(std::strerror(EISDIR));
    }
    void saveFails_leavesThePreviousFileIntact()
    {
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        const std::vector<PendingCapture> previous{PendingCapture::create(QStringLiteral("previous"), std::nullopt)};
        QVERIFY(persistQueueFile(m_path, previous, {}));
        QByteArray before = readAll(m_path);
        // A non-empty folder is put at the path. Nothing can be read there, so the expected
        // previous content becomes empty.
        if (failure == QLatin1String("folder")) {
            QVERIFY(QFile::remove(m_path));
            QVERIFY(QDir().mkpath(m_path + QStringLiteral("/inside")));
            before.clear();
        }

        // 500 captures make the file far larger than the 4096-byte limit used below.
        std::vector<PendingCapture> many;
        for (int i = 0; i < 500; ++i)
            many.push_back(PendingCapture::create(QStringLiteral("capture %1").arg(i), std::nullopt));

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // SIGXFSZ would end the process when a write passes the limit; ignoring it makes the write
        // fail with EFBIG instead.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (failure == QLatin1String("size limit")) {
            rlimit limited = saved;
            // Only the soft limit is lowered, so the saved limit can be set again afterwards.
            limited.rlim_cur = 4096;
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        if (failure == QLatin1String("data sync"))
            g_failDataSyncWith = EIO;
        LogCapture log;
        const bool saved_ok = persistQueueFile(m_path, many, {});
        // Everything is restored before any check, since a failing check returns from the slot and
        // would leave the limit, signal or flush failure in place.
        g_failDataSyncWith = 0;
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        QVERIFY(!saved_ok);
        QCOMPARE(readAll(m_path), before);
        const QStringList faults = log.messages(QtCriticalMsg, kCategory);
        QCOMPARE(faults.size(), 1);
        QVERIFY2(faults[0].startsWith(QStringLiteral("failed to persist queue: ")), qPrintable(faults[0]));
        // The message ends with ": " and the system's text for the error.
        QVERIFY2(faults[0].endsWith(QStringLiteral(": ") + reason), qPrintable(faults[0]));
        QCOMPARE(log.lines().size(), 1);
        // Only the previous file, or the folder in its place, is left: no temporary file.
        QCOMPARE(folderContents(m_path), QStringList{QStringLiteral("pending-captures.json")});
    }

    void saveFails_inAFolderWithoutWriteAccess_leavesThePreviousFileIntact()
    {
        // Root ignores folder permissions, so this case cannot fail for it.
        if (::geteuid() == 0)
            QSKIP("root writes into any folder; the full-disk case covers a failed write");
        const std::vector<PendingCapture> previous{PendingCapture::create(QStringLiteral("previous"), std::nullopt)};
        QVERIFY(persistQueueFile(m_path, previous, {}));
        const QByteArray before = readAll(m_path);
        const QString folder = QFileInfo(m_path).path();
        // Read and search only, for the owner: the save cannot create its temporary file or rename
        // anything into the folder.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        LogCapture log;
        const bool ok = persistQueueFile(m_path, {}, {});
        // Write access is given back before the checks so that a failing check does not leave a
        // folder the cleanup cannot empty.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(!ok);
        QCOMPARE(readAll(m_path), before);
        QCOMPARE(log.messages(QtCriticalMsg, kCategory).size(), 1);
    }

    // Once the new file is in place the save has happened: undoing the change in memory would
    // leave the file holding what the caller was told is not saved.
    void save_folderThatCannotBeSynced_stillCountsAsSaved()
    {
        const std::vector<PendingCapture> entries{PendingCapture::create(QStringLiteral("kept"), std::nullopt)};
        LogCapture log;
        // Only the folder flush fails; the file is written, flushed and renamed as usual.
        g_failFolderSync = true;
        const bool saved = persistQueueFile(m_path, entries, {});
        g_failFolderSync = false;
        QVERIFY(saved);
        QCOMPARE(readAll(m_path), encodeQueueFile(entries, {}).value());
        // No critical message, just one warning with its own prefix.
        QVERIFY(log.messages(QtCriticalMsg, kCategory).isEmpty());
        const QStringList warnings = log.messages(QtWarningMsg, kCategory);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].startsWith(QStringLiteral("queue saved, but its folder was not synced: ")),
                 qPrintable(warnings[0]));
    }

    void saveFails_forANonFiniteDate()
    {
        auto broken = PendingCapture::create(QStringLiteral("x"), std::nullopt);
        // NaN has no JSON form, so encoding fails before anything is written.
        broken.createdAt = std::numeric_limits<double>::quiet_NaN();
        LogCapture log;
        QVERIFY(!persistQueueFile(m_path, {broken}, {}));
        QCOMPARE(log.messages(QtCriticalMsg, kCategory).size(), 1);
        // The failed save leaves nothing at the path; neither file nor folder had existed before.
        QVERIFY(!QFileInfo::exists(m_path));
    }
};

// Runs the tests without a GUI application; the moc include supplies the meta-object code for the
// class defined in this file.
QTEST_GUILESS_MAIN(TestQueueFile)
#include "tst_queuefile.moc"
