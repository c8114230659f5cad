/*
 * Reads, writes and removes the XDG autostart desktop file that stands for this application's
 * login item. status() checks the executable, parses the [Desktop Entry] group with
 * readDesktopEntry, and compares the program its Exec key starts, as desktopExecProgram recovers
 * it, with the executable through sameFile before it looks at the keys that switch the entry off.
 * registerItem() commits the text of contents(), whose Exec value comes from desktopExecArgument,
 * and unregisterItem() deletes the file.
 */
#include "platform/loginitems/AutostartEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <optional>

namespace tessaloom::platform {

using support::Done;
using support::unexpected;

namespace {

// The keys of the [Desktop Entry] group; none when the file is no desktop entry we can read.
std::optional<QHash<QString, QString>> readDesktopEntry(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    // Keys from other groups are skipped, a line whose first '=' is missing or leads is ignored,
    // and a repeated key keeps its last value because insert replaces.
    QHash<QString, QString> keys;
    bool inGroup = false;
    bool sawGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1String("[Desktop Entry]");
            sawGroup = sawGroup || inGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inGroup && equals > 0)
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    // A readable file without the group header, an empty one included, counts as no entry at all.
    if (!sawGroup)
        return std::nullopt;
    return keys;
}

// The value escapes of a desktop entry string undone.
QString unescapeValue(const QString &value)
{
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A trailing lone backslash is kept as it is. An unknown escape yields the escaped
        // character, so "a\;b" gives "a;b" and "\\" gives one backslash.
        if (value[i] != QLatin1Char('\\') || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (value[++i].unicode()) {
        case 's':
            text += QLatin1Char(' ');
            break;
        case 'n':
            text += QLatin1Char('\n');
            break;
        case 't':
            text += QLatin1Char('\t');
            break;
        case 'r':
            text += QLatin1Char('\r');
            break;
        default:
            text += value[i];
        }
    }
    return text;
}

// canonicalFilePath resolves symbolic links and is empty for a path that does not exist, so two
// missing paths match only when their strings are equal.
bool sameFile(const QString &a, const QString &b)
{
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    return a == b || (!canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath());
}

}  // namespace

QString desktopExecProgram(const QString &execValue)
{
    const QString line = unescapeValue(execValue).trimmed();
    QString program;
    // A quoted first argument runs to the closing quote, or to the end when none comes, with a
    // backslash taking the next character literally. An unquoted one ends at the first space.
    if (line.startsWith(QLatin1Char('"'))) {
        for (qsizetype i = 1; i < line.size(); ++i) {
            if (line[i] == QLatin1Char('"'))
                break;
            if (line[i] == QLatin1Char('\\') && i + 1 < line.size())
                ++i;
            program += line[i];
        }
    } else {
        program = line.section(QLatin1Char(' '), 0, 0);
    }
    return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

QString desktopExecArgument(const QString &argument)
{
    // Two layers are applied. First comes the quoting within the Exec line, then the escapes of a
    // string value. For example, /a\b becomes "/a\\b" and then "/a\\\\b". Reading it back,
    // unescapeValue gives "/a\\b" and the quoted loop gives /a\b, so desktopExecProgram returns
    // the path written.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // Doubling after quoting turns /x%y into "/x%%y", which desktopExecProgram turns back into
    // /x%y.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));

    QString value;
    for (const QChar c : std::as_const(quoted)) {
        switch (c.unicode()) {
        case '\\':
            value += QStringLiteral("\\\\");
            break;
        case '\n':
            value += QStringLiteral("\\n");
            break;
        case '\t':
            value += QStringLiteral("\\t");
            break;
        case '\r':
            value += QStringLiteral("\\r");
            break;
        default:
            value += c;
        }
    }
    return value;
}

// m_filePath is built from m_directory and m_bundleIdentifier, which are initialised first only
// because the header declares them earlier.
AutostartEntry::AutostartEntry(QString bundleIdentifier, QString executablePath, QString configHome)
    : m_bundleIdentifier(std::move(bundleIdentifier))
    , m_executablePath(std::move(executablePath))
    , m_directory(QDir(configHome).filePath(QStringLiteral("autostart")))
    , m_filePath(QDir(m_directory).filePath(m_bundleIdentifier + QStringLiteral(".desktop")))
{}

std::unique_ptr<AutostartEntry> AutostartEntry::forRunningApplication(const QString &bundleIdentifier)
{
    return std::make_unique<AutostartEntry>(bundleIdentifier, QCoreApplication::applicationFilePath(),
                                            userConfigHome());
}

QString AutostartEntry::userConfigHome()
{
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME is ignored.
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return configured;
    return QDir(QDir::homePath()).filePath(QStringLiteral(".config"));
}

bool AutostartEntry::executableFound() const
{
    const QFileInfo info(m_executablePath);
    return !m_executablePath.isEmpty() && info.isFile() && info.isExecutable();
}

LoginItemStatus AutostartEntry::status() const
{
    if (!executableFound())
        return LoginItemStatus::NotFound;
    // A missing executable is reported as NotFound before the file is even read.
    const auto keys = readDesktopEntry(m_filePath);
    // An entry that starts another program (a moved or older build) is not this application's.
    if (!keys || !sameFile(desktopExecProgram(keys->value(QStringLiteral("Exec"))), m_executablePath))
        return LoginItemStatus::NotRegistered;
    const auto isTrue = [](const QString &value) {
        return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    };
    const auto isFalse = [](const QString &value) {
        return value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
    };
    // Both comparisons ignore case. Any other value, including an absent key, leaves the entry
    // enabled.
    if (isTrue(keys->value(QStringLiteral("Hidden")))
        || isFalse(keys->value(QStringLiteral("X-GNOME-Autostart-enabled"))))
        return LoginItemStatus::RequiresApproval;
    return LoginItemStatus::Enabled;
}

QString AutostartEntry::contents() const
{
    // The two-argument arg() substitutes in a single pass, so the doubled percent signs of the
    // Exec value are not taken as further placeholders.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tessaloom\n"
                          "Comment=Capture a task from anywhere\n"
                          "Exec=%1\n"
                          "Icon=%2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(desktopExecArgument(m_executablePath), m_bundleIdentifier);
}

support::Expected<Done, QString> AutostartEntry::registerItem()
{
    if (!executableFound())
        return unexpected(
            QStringLiteral("the application's executable could not be located (%1)").arg(m_executablePath));
    if (!QDir().mkpath(m_directory))
        return unexpected(QStringLiteral("could not create the folder %1").arg(m_directory));
    // QSaveFile writes to a temporary file and renames it on commit, so an existing entry is never
    // left half-written.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return unexpected(QStringLiteral("could not write %1: %2").arg(m_filePath, file.errorString()));
    file.write(contents().toUtf8());
    if (!file.commit())
        return unexpected(QStringLiteral("could not write %1: %2").arg(m_filePath, file.errorString()));
    return Done{};
}

support::Expected<Done, QString> AutostartEntry::unregisterItem()
{
    QFile file(m_filePath);
    // An absent file counts as success, so unregistering twice is harmless. A present file is
    // removed even when it starts another program.
    if (!file.exists())
        return Done{};
    if (!file.remove())
        return unexpected(QStringLiteral("could not remove %1: %2").arg(m_filePath, file.errorString()));
    return Done{};
}

}  // namespace tessaloom::platform
