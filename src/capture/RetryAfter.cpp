/*
 * Turns a "Retry-After" header into a delay in seconds. It first reads the trimmed value as a
 * plain number in the C locale, and otherwise reads the untrimmed value as an HTTP date, whose
 * distance from now becomes the delay. Either result passes through clampedDelay, so it ends
 * between 0 and 300. A date must match a fixed pattern, then pass the month-name, calendar,
 * clock-range and zone checks before it becomes a UTC time.
 */
#include "capture/RetryAfter.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace tessaloom::capture {
namespace {

// Any longer delay is cut to this: a header of 3600 gives 300.
constexpr double kMaximumDelay = 300.0;

bool isTrimmedBlank(QChar c)
{
    // Line breaks are not in this set, so a trailing break stays and makes the number fail, since
    // strtod stops before it.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedBlanks(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedBlank(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmedBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// The whole text as strtod reads it in the C locale; none when any of it is not the number.
std::optional<double> parseWholeNumber(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // Without the empty check, strtod would consume nothing and the end test would pass, so an
    // empty value would read as 0.
    if (bytes.isEmpty() || bytes.contains('\0'))
        return std::nullopt;
    // strtod would skip leading white space (line breaks included) that the trim kept.
    if (std::isspace(static_cast<unsigned char>(bytes.front())))
        return std::nullopt;
    // Made once, so '.' is the decimal point whatever the process locale is.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    char *end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale);
    // "5s" stops at 's' and is refused, so it goes on to the date parser.
    if (end != bytes.constData() + bytes.size())
        return std::nullopt;
    return value;
}

double clampedDelay(double seconds)
{
    // Written this way so that NaN also gives 0, along with zero and negatives.
    if (!(seconds > 0))
        return 0;
    return std::min(seconds, kMaximumDelay);
}

int monthNumber(const QString &name)
{
    static const std::array<const char *, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                    "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (name.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return int(i) + 1;
    return 0;
}

// Seconds east of UTC for the zone designators the date pattern accepts.
std::optional<int> zoneOffset(const QString &zone)
{
    static const QRegularExpression gmtOffset(QStringLiteral("^GMT([+-])(\\d{1,2})(?::?(\\d{2}))?$"),
                                              QRegularExpression::CaseInsensitiveOption);
    struct Named {
        const char *name;
        int hours;
    };
    static constexpr std::array<Named, 11> named{{{"GMT", 0},
                                                  {"UTC", 0},
                                                  {"UT", 0},
                                                  {"EST", -5},
                                                  {"EDT", -4},
                                                  {"CST", -6},
                                                  {"CDT", -5},
                                                  {"MST", -7},
                                                  {"MDT", -6},
                                                  {"PST", -8},
                                                  {"PDT", -7}}};
    // Bare "GMT" is matched here, before the offset pattern is tried.
    for (const Named &entry : named)
        if (zone.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0)
            return entry.hours * 3600;
    const auto match = gmtOffset.match(zone);
    if (!match.hasMatch())
        return std::nullopt;
    const int hours = match.captured(2).toInt();
    // The colon is optional: "GMT+0530" gives 5*3600 + 30*60 = 19800, and "GMT-5" gives -18000.
    const int minutes = match.captured(3).isEmpty() ? 0 : match.captured(3).toInt();
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    const int sign = match.captured(1) == QLatin1String("-") ? -1 : 1;
    return sign * (hours * 3600 + minutes * 60);
}

}  // namespace

std::optional<QDateTime> parseHttpDate(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral(
            "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d{1,2}) ([A-Za-z]{3}) (\\d{4}) (\\d{2}):(\\d{2}):(\\d{2}) (\\S+)$"),
        QRegularExpression::CaseInsensitiveOption);
    // The weekday is only checked against the list, never against the date.
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int month = monthNumber(match.captured(3));
    const QDate date(match.captured(4).toInt(), month, match.captured(2).toInt());
    const int hour = match.captured(5).toInt();
    const int minute = match.captured(6).toInt();
    const int second = match.captured(7).toInt();
    const auto offset = zoneOffset(match.captured(8));
    // Month 0 or a day such as "31 Feb" makes the QDate invalid, so the value is refused.
    if (month == 0 || !date.isValid() || hour > 23 || minute > 59 || second > 59 || !offset)
        return std::nullopt;
    // Subtracting the offset gives UTC: "08:00:00 GMT+02:00" becomes 06:00 UTC.
    return QDateTime(date, QTime(hour, minute, second), QTimeZone::utc()).addSecs(-*offset);
}

std::optional<double> retryAfterInterval(const HttpResponse &response, const QDateTime &now)
{
    if (!response.hasHeader("Retry-After"))
        return std::nullopt;
    const QString value = QString::fromUtf8(response.header("Retry-After"));

    if (const auto number = parseWholeNumber(trimmedBlanks(value))) {
        // strtod also reads "nan", which gives none, and "inf", which clampedDelay turns into 300.
        if (std::isnan(*number))
            return std::nullopt;
        return clampedDelay(*number);
    }
    // The pattern is anchored and this value is untrimmed, so blanks around a date make it fail.
    const auto date = parseHttpDate(value);
    if (!date)
        return std::nullopt;
    // A date in the past gives a negative difference, which clampedDelay turns into 0. The
    // milliseconds keep the fraction.
    return clampedDelay(double(now.msecsTo(*date)) / 1000.0);
}

std::optional<double> retryAfterInterval(const HttpResponse &response)
{
    return retryAfterInterval(response, QDateTime::currentDateTimeUtc());
}

}  // namespace tessaloom::capture
