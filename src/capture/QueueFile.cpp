#include "capture/QueueFile.h"

#include "capture/AtomicFile.h"
#include "support/Posix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaloom::capture {
namespace {

Q_LOGGING_CATEGORY(lcQueueFile, TESSALOOM_BUNDLE_ID ".CaptureQueue")

using Json = nlohmann::ordered_json;
using support::errnoText;

// ---- encoding ------------------------------------------------------------------------------
// Writes straight into one buffer what nlohmann's dump() with default settings writes for the
// same document: compact, keys in order, strings escaped as it escapes them, doubles in its
// shortest round-trip form (its own formatter, so the digits cannot drift), integers in decimal.

constexpr qsizetype kNumberBound = 32;  // "-1.7976931348623157e+308" and any int64 fit

// Bytes a string can take at most: each UTF-16 unit becomes at most six ("\u001f").
qsizetype stringBound(const QString &text)
{
    return 2 + 6 * text.size();
}

qsizetype captureBound(const PendingCapture &capture)
{
    constexpr qsizetype fixed =
        sizeof(R"({"id":"","title":,"createdAt":,"ownerID":,"attempts":},)") + 36 + 2 * kNumberBound;
    return fixed + stringBound(capture.title) + (capture.ownerID ? stringBound(*capture.ownerID) : 0);
}

template <std::size_t N>
char *writeLiteral(char *out, const char (&text)[N])
{
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

char *writeUuid(char *out, const QUuid &id)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto bits = [&](std::uint64_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            *out++ = hex[(value >> shift) & 0xf];
    };
    bits(id.data1, 8);
    *out++ = '-';
    bits(id.data2, 4);
    *out++ = '-';
    bits(id.data3, 4);
    *out++ = '-';
    bits(std::uint64_t(id.data4[0]) << 8 | id.data4[1], 4);
    *out++ = '-';
    for (int i = 2; i < 8; ++i)
        bits(id.data4[i], 2);
    return out;
}

// UTF-8 as QString::toUtf8() makes it (a lone surrogate becomes '?'), escaped as nlohmann escapes
// with ensure_ascii off: the two-character escapes, other control characters as lower-case
// \u00xx, everything else (DEL included) as it is.
char *writeString(char *out, const QString &text)
{
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '"';
    const auto *p = reinterpret_cast<const char16_t *>(text.utf16());
    const char16_t *const end = p + text.size();
    while (p < end) {
        char32_t c = *p++;
        if (c < 0x80) {
            switch (c) {
            case '"':
                out = writeLiteral(out, "\\\"");
                break;
            case '\\':
                out = writeLiteral(out, "\\\\");
                break;
            case '\b':
                out = writeLiteral(out, "\\b");
                break;
            case '\f':
                out = writeLiteral(out, "\\f");
                break;
            case '\n':
                out = writeLiteral(out, "\\n");
                break;
            case '\r':
                out = writeLiteral(out, "\\r");
                break;
            case '\t':
                out = writeLiteral(out, "\\t");
                break;
            default:
                if (c < 0x20) {
                    out = writeLiteral(out, "\\u00");
                    *out++ = hex[c >> 4];
                    *out++ = hex[c & 0xf];
                } else {
                    *out++ = char(c);
                }
            }
            continue;
        }
        if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
                c = QChar::surrogateToUcs4(char16_t(c), *p++);
            } else {
                *out++ = '?';
                continue;
            }
        }
        if (c < 0x800) {
            *out++ = char(0xc0 | (c >> 6));
        } else if (c < 0x10000) {
            *out++ = char(0xe0 | (c >> 12));
            *out++ = char(0x80 | ((c >> 6) & 0x3f));
        } else {
            *out++ = char(0xf0 | (c >> 18));
            *out++ = char(0x80 | ((c >> 12) & 0x3f));
            *out++ = char(0x80 | ((c >> 6) & 0x3f));
        }
        *out++ = char(0x80 | (c & 0x3f));
    }
    *out++ = '"';
    return out;
}

char *writeInteger(char *out, std::int64_t value)
{
    return std::to_chars(out, out + kNumberBound, value).ptr;
}

char *writeCapture(char *out, const PendingCapture &capture)
{
    out = writeLiteral(out, R"({"id":")");
    out = writeUuid(out, capture.id);
    out = writeLiteral(out, R"(","title":)");
    out = writeString(out, capture.title);
    out = writeLiteral(out, R"(,"createdAt":)");
    out = nlohmann::detail::to_chars(out, out + kNumberBound, capture.createdAt);
    if (capture.ownerID) {
        out = writeLiteral(out, R"(,"ownerID":)");
        out = writeString(out, *capture.ownerID);
    }
    out = writeLiteral(out, R"(,"attempts":)");
    out = writeInteger(out, capture.attempts);
    *out++ = '}';
    return out;
}

const QString kNotFiniteMessage = QStringLiteral("a capture’s creation time is not a finite number");

// The capture's text in the file; empty when it has none.
QByteArray encodeCapture(const PendingCapture &capture)
{
    if (!std::isfinite(capture.createdAt))
        return {};
    // Written where there is room for the longest text, then copied to a piece of its own size.
    thread_local std::string scratch;
    const auto bound = std::size_t(captureBound(capture));
    if (scratch.size() < bound)
        scratch.resize(bound);
    const char *end = writeCapture(scratch.data(), capture);
    return QByteArray(scratch.data(), end - scratch.data());
}

constexpr char kHead[] = R"({"version":1,"entries":)";
constexpr char kBetweenLists[] = R"(,"deadLetters":)";

// The whole file into `buffer`, which keeps its room when the file shrinks.
bool assembleQueueFile(QByteArray &buffer, const EncodedCaptureList &entries, const EncodedCaptureList &deadLetters)
{
    const qsizetype size =
        qsizetype(sizeof kHead - 1 + sizeof kBetweenLists - 1 + 1) + entries.textSize() + deadLetters.textSize();
    buffer.resize(size);
    char *out = buffer.data();
    out = writeLiteral(out, kHead);
    if (!entries.write(out))
        return false;
    out = writeLiteral(out, kBetweenLists);
    if (!deadLetters.write(out))
        return false;
    *out++ = '}';
    Q_ASSERT(out == buffer.constData() + size);
    return true;
}

// ---- decoding ------------------------------------------------------------------------------

struct DecodeError {
    QString description;
};

const Json &member(const Json &object, const char *key, const QString &where)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw DecodeError{QStringLiteral("%1 has no member \"%2\"").arg(where, QLatin1String(key))};
    return *it;
}

QString typeError(const char *key, const QString &where, const char *expected)
{
    return QStringLiteral("member \"%1\" of %2 is not %3").arg(QLatin1String(key), where, QLatin1String(expected));
}

// Any number without a fraction: 2, 2.0 and 2e0 are the same integer. A fraction or a value
// beyond 64 signed bits fails.
std::int64_t integerMember(const Json &object, const char *key, const QString &where)
{
    const Json &value = member(object, key, where);
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            throw DecodeError{typeError(key, where, "a 64-bit integer")};
        return std::int64_t(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (!value.is_number_float())
        throw DecodeError{typeError(key, where, "an integer")};
    const double number = value.get<double>();
    if (std::trunc(number) != number)
        throw DecodeError{typeError(key, where, "an integer")};
    // 2^63 is exactly representable; every double below it in magnitude converts exactly.
    constexpr double limit = 9223372036854775808.0;
    if (number < -limit || number >= limit)
        throw DecodeError{typeError(key, where, "a 64-bit integer")};
    return std::int64_t(number);
}

QString stringMember(const Json &object, const char *key, const QString &where)
{
    const Json &value = member(object, key, where);
    if (!value.is_string())
        throw DecodeError{typeError(key, where, "a string")};
    return QString::fromStdString(value.get_ref<const std::string &>());
}

// The 36-character 8-4-4-4-12 form only, hexadecimal digits of either case.
bool isCanonicalUuidText(const std::string &text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

PendingCapture decodeCapture(const Json &value, const QString &where)
{
    if (!value.is_object())
        throw DecodeError{QStringLiteral("%1 is not an object").arg(where)};

    PendingCapture capture;
    const Json &id = member(value, "id", where);
    if (!id.is_string() || !isCanonicalUuidText(id.get_ref<const std::string &>()))
        throw DecodeError{typeError("id", where, "a valid UUID string")};
    capture.id = QUuid::fromString(QLatin1String(id.get_ref<const std::string &>().c_str()));

    capture.title = stringMember(value, "title", where);

    const Json &createdAt = member(value, "createdAt", where);
    if (!createdAt.is_number())
        throw DecodeError{typeError("createdAt", where, "a number")};
    capture.createdAt = createdAt.get<double>();

    if (const auto owner = value.find("ownerID"); owner != value.end() && !owner->is_null()) {
        if (!owner->is_string())
            throw DecodeError{typeError("ownerID", where, "a string")};
        capture.ownerID = QString::fromStdString(owner->get_ref<const std::string &>());
    }

    capture.attempts = integerMember(value, "attempts", where);
    return capture;
}

std::vector<PendingCapture> decodeList(const Json &envelope, const char *key)
{
    const QString top = QStringLiteral("the file");
    const Json &list = member(envelope, key, top);
    if (!list.is_array())
        throw DecodeError{typeError(key, top, "an array")};
    std::vector<PendingCapture> captures;
    captures.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        captures.push_back(decodeCapture(list[i], QStringLiteral("%1[%2]").arg(QLatin1String(key)).arg(i)));
    return captures;
}

// ---- file system ---------------------------------------------------------------------------

// Moves without replacing: an earlier set-aside file is never overwritten. EEXIST when taken.
bool moveWithoutReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // The file system cannot refuse a replacement itself; this process is the file's only writer.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        errno = EEXIST;
        return false;
    }
    return ::rename(source.constData(), target.constData()) == 0;
}

// Bounds the search for a free name; far beyond what a user meets, short of looping for ever.
constexpr int kSetAsideNames = 1000;

// The first free set-aside name of this second: a second unreadable file within the same second
// must not stay under the queue's name, where the next save would overwrite it.
void setAside(const QString &path, double unixSeconds)
{
    for (int counter = 0; counter < kSetAsideNames; ++counter) {
        if (moveWithoutReplacing(path, setAsidePath(path, unixSeconds, counter)) || errno != EEXIST)
            return;
    }
}

// What is at the path when it is not a regular file, in the words of the fault line.
QString notARegularFile(mode_t mode)
{
    const char *kind = S_ISDIR(mode)    ? "a folder"
                       : S_ISFIFO(mode) ? "a named pipe"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "something else";
    return QStringLiteral("the path holds %1, not a regular file").arg(QLatin1String(kind));
}

// Reads the whole file at `path` (a link to one is followed) without ever waiting on it: a named
// pipe would block the open until a writer came, a device could be endless. Anything that is not a
// regular file is refused before it is opened; the open does not wait, and what it opened is
// checked again, in case the path changed in between.
std::optional<QString> readWholeFile(const QString &path, QByteArray &bytes)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0)
        return QStringLiteral("couldn’t open the file: %1").arg(errnoText(errno));
    if (!S_ISREG(info.st_mode))
        return notARegularFile(info.st_mode);

    const support::UniqueFd file(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid())
        return QStringLiteral("couldn’t open the file: %1").arg(errnoText(errno));
    if (::fstat(file.get(), &info) != 0)
        return QStringLiteral("couldn’t read the file: %1").arg(errnoText(errno));
    if (!S_ISREG(info.st_mode))
        return notARegularFile(info.st_mode);

    // The size is only a first guess: the file is read to its end.
    bytes.resize(qsizetype(std::max<off_t>(info.st_size, 0)) + 1);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t got = ::read(file.get(), bytes.data() + filled, std::size_t(bytes.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return QStringLiteral("couldn’t read the file: %1").arg(errnoText(errno));
        }
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    return std::nullopt;
}

}  // namespace

EncodedCaptureList::EncodedCaptureList(std::vector<PendingCapture> captures)
    : m_captures(std::move(captures))
{
    m_texts.reserve(m_captures.size());
    for (const PendingCapture &capture : m_captures)
        m_texts.push_back(encodeCapture(capture));
}

void EncodedCaptureList::append(PendingCapture capture)
{
    QByteArray text = encodeCapture(capture);
    m_captures.push_back(std::move(capture));
    m_texts.push_back(std::move(text));
}

std::vector<PendingCapture>::iterator EncodedCaptureList::find(const QUuid &id)
{
    return std::find_if(m_captures.begin(), m_captures.end(),
                        [&id](const PendingCapture &capture) { return capture.id == id; });
}

bool EncodedCaptureList::remove(const QUuid &id)
{
    const auto it = find(id);
    if (it == m_captures.end())
        return false;
    const auto text = m_texts.begin() + (it - m_captures.begin());
    m_texts.erase(text);
    m_captures.erase(it);
    return true;
}

bool EncodedCaptureList::bumpAttempts(const QUuid &id)
{
    const auto it = find(id);
    if (it == m_captures.end())
        return false;
    ++it->attempts;
    m_texts[std::size_t(it - m_captures.begin())] = encodeCapture(*it);
    return true;
}

bool EncodedCaptureList::moveTo(const QUuid &id, EncodedCaptureList &other)
{
    const auto it = find(id);
    if (it == m_captures.end())
        return false;
    const auto text = m_texts.begin() + (it - m_captures.begin());
    other.m_texts.push_back(std::move(*text));
    other.m_captures.push_back(std::move(*it));
    m_texts.erase(text);
    m_captures.erase(it);
    return true;
}

qsizetype EncodedCaptureList::textSize() const
{
    // The brackets and a comma between neighbours.
    qsizetype bytes = 2 + std::max<qsizetype>(qsizetype(m_texts.size()) - 1, 0);
    for (const QByteArray &text : m_texts)
        bytes += text.size();
    return bytes;
}

bool EncodedCaptureList::write(char *&out) const
{
    *out++ = '[';
    for (std::size_t i = 0; i < m_texts.size(); ++i) {
        const QByteArray &text = m_texts[i];
        if (text.isEmpty())
            return false;
        if (i > 0)
            *out++ = ',';
        std::memcpy(out, text.constData(), std::size_t(text.size()));
        out += text.size();
    }
    *out++ = ']';
    return true;
}

QueueFileWriter::QueueFileWriter(QString path)
    : m_path(std::move(path))
{}

bool QueueFileWriter::save(const EncodedCaptureList &entries, const EncodedCaptureList &deadLetters)
{
    const auto fail = [](const QString &why) {
        qCCritical(lcQueueFile, "failed to persist queue: %s", qUtf8Printable(why));
        return false;
    };
    if (m_path.isEmpty())
        return fail(QStringLiteral("no folder for application data"));
    if (!assembleQueueFile(m_buffer, entries, deadLetters))
        return fail(kNotFiniteMessage);

    AtomicWriteResult written = replaceFileAtomically(m_path, m_buffer);
    // The folders are made when they are found missing rather than looked up before every save.
    if (written.folderMissing) {
        const auto made = support::makePrivateFolder(QFileInfo(m_path).absolutePath());
        if (!made)
            return fail(QStringLiteral("couldn’t create the folder %1: %2")
                            .arg(made.error().path, errnoText(made.error().code)));
        written = replaceFileAtomically(m_path, m_buffer);
    }
    if (!written.written())
        return fail(written.error);
    // The file already holds the new lists: answering false now would make the caller undo a
    // change that every reader already sees (and some file systems refuse to sync folders at
    // all), so a folder that could not be synced is only warned about.
    if (!written.folderNotSynced.isEmpty())
        qCWarning(lcQueueFile, "queue saved, but its folder was not synced: %s",
                  qUtf8Printable(written.folderNotSynced));
    return true;
}

QString defaultQueueFilePath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return {};
    return base + QStringLiteral("/Tessaloom/pending-captures.json");
}

support::Expected<QByteArray, QString> encodeQueueFile(const std::vector<PendingCapture> &entries,
                                                       const std::vector<PendingCapture> &deadLetters)
{
    return encodeQueueFileLists(EncodedCaptureList(entries), EncodedCaptureList(deadLetters));
}

support::Expected<QByteArray, QString> encodeQueueFileLists(const EncodedCaptureList &entries,
                                                            const EncodedCaptureList &deadLetters)
{
    QByteArray bytes;
    if (!assembleQueueFile(bytes, entries, deadLetters))
        return support::unexpected(kNotFiniteMessage);
    return bytes;
}

support::Expected<QueueFileContents, QString> decodeQueueFile(const QByteArray &bytes)
{
    Json envelope;
    try {
        envelope = Json::parse(bytes.cbegin(), bytes.cend());
    } catch (const Json::parse_error &error) {
        // The byte offset only: the parser's own text may quote what the user typed.
        return support::unexpected(QStringLiteral("the data isn’t valid JSON (error at byte %1)").arg(error.byte));
    } catch (const std::exception &) {
        return support::unexpected(QStringLiteral("the data isn’t valid JSON"));
    }
    try {
        if (!envelope.is_object())
            throw DecodeError{QStringLiteral("the top level is not a JSON object")};
        integerMember(envelope, "version", QStringLiteral("the file"));
        QueueFileContents contents;
        contents.entries = decodeList(envelope, "entries");
        contents.deadLetters = decodeList(envelope, "deadLetters");
        return contents;
    } catch (const DecodeError &error) {
        return support::unexpected(error.description);
    } catch (const std::exception &error) {
        return support::unexpected(
            QStringLiteral("the data couldn’t be decoded: %1").arg(QString::fromUtf8(error.what())));
    }
}

double systemUnixSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString setAsidePath(const QString &path, double unixSeconds, int counter)
{
    const QFileInfo info(path);
    QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        name.truncate(dot);
    const auto wholeSeconds = static_cast<qint64>(unixSeconds);  // fraction dropped
    const QString folder = info.path();
    QString seconds = QString::number(wholeSeconds);
    if (counter > 0)
        seconds += QLatin1Char('-') + QString::number(counter);
    return folder + QLatin1Char('/') + name + QStringLiteral(".corrupt-") + seconds + QStringLiteral(".json");
}

void loadQueueFile(const QString &path, std::vector<PendingCapture> &entries, std::vector<PendingCapture> &deadLetters,
                   const UnixClock &now)
{
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;

    QByteArray bytes;
    QString problem;
    if (auto readError = readWholeFile(path, bytes)) {
        problem = *readError;
    } else {
        auto decoded = decodeQueueFile(bytes);
        if (decoded) {
            entries = std::move(decoded.value().entries);
            deadLetters = std::move(decoded.value().deadLetters);
            return;
        }
        problem = decoded.error();
    }

    // A failed move is not reported on its own: the next save replaces the file.
    setAside(path, now());
    qCCritical(lcQueueFile, "queue file unreadable, set aside: %s", qUtf8Printable(problem));
}

void removeAbandonedSaves(const QString &path)
{
    if (path.isEmpty())
        return;
    const AbandonedFiles removed = removeAbandonedTemporaryFiles(path);
    if (removed.count > 0)
        qCInfo(lcQueueFile, "removed %d temporary files of interrupted saves", removed.count);
    if (!removed.error.isEmpty())
        qCWarning(lcQueueFile, "temporary files of interrupted saves left in place: %s", qUtf8Printable(removed.error));
}

bool persistQueueFile(const QString &path, const std::vector<PendingCapture> &entries,
                      const std::vector<PendingCapture> &deadLetters)
{
    return QueueFileWriter(path).save(EncodedCaptureList(entries), EncodedCaptureList(deadLetters));
}

}  // namespace tessaloom::capture
