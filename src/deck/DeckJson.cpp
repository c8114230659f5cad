/*
 * Turns a server response body into a Deck or a DeckDecodeError without throwing. The byte
 * overload parses the body with nlohmann and hands the tree to the tree overload, which runs a
 * DeckReader. The reader walks the object in a fixed order and keeps a path of keys and array
 * indices. On the first problem it throws a private Failure, and decodeDeck turns that into the
 * error result. Dates go through a hand-written ISO 8601 parser that turns calendar fields into
 * UTC milliseconds with day arithmetic, without any time zone database.
 */
#include "deck/DeckJson.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace tessaloom::deck {

namespace {

using json = nlohmann::json;

// ---- ISO 8601 -------------------------------------------------------------------------------

bool readDigits(std::string_view text, std::size_t &pos, int count, int &value)
{
    // The bounds check comes before any read, so a short text such as "202" fails instead of
    // reading past the end.
    if (pos + count > text.size())
        return false;
    // value may be left partial when a non-digit is found, but every caller stops at the first
    // false.
    value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        // Callers ask for at most four digits, so value stays far inside int.
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expectChar(std::string_view text, std::size_t &pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

bool isLeapYear(int year)
{
    // The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12 here because kDays is indexed unchecked; parseISO8601Date tests the
    // month before it calls.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, int m, int d)
{
    // January and February move to the end of the previous year, so the leap day falls last in the
    // shifted year.
    y -= m <= 2;
    // Floor division for negative years; each era is a 400-year cycle of 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year: March 1 gives (0 + 2) / 5 = 0, and January 1 (shifted month 10)
    // gives (1530 + 2) / 5 = 306.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Worked example for 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4
    // * 146097 + 135080 = 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

// ---- the deck reader -------------------------------------------------------------------------

struct Failure {
    // Thrown only by DeckReader::fail and caught in decodeDeck, so reader errors never leave as
    // exceptions.
    DeckDecodeError error;
};

const char *jsonTypeName(const json &value)
{
    // The three numeric kinds share one name, so messages do not show whether a number was
    // integral or floating.
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return "a number";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    case json::value_t::binary:
        return "binary data";
    // Discarded values fall through to the generic text after the switch.
    case json::value_t::discarded:
        break;
    }
    return "an unknown value";
}

// A one-shot reader. Each read pushes its key onto m_path before checking and pops it after
// success, so a failure names the exact spot, such as "items[2].status".
class DeckReader {
public:
    Deck readDeck(const json &root)
    {
        // This check runs with an empty path, so a null or non-object body is reported at "the top
        // level".
        requireObject(root, "an object");
        Deck deck;
        {
            // required leaves "items" on the path during the loop, so element indices print under
            // it; it is popped after the loop.
            const json &items = required(root, "items");
            if (!items.is_array())
                mismatch("an array", items);
            // The reservation is capped at 4096, so a huge array does not trigger one large
            // allocation up front; push_back grows past the cap when needed.
            deck.items.reserve(qsizetype(std::min<std::size_t>(items.size(), 4096)));
            std::size_t index = 0;
            for (const json &element : items) {
                // The index follows "items", so a failure in the third element reports "items[2]".
                m_path.emplace_back(index++);
                deck.items.push_back(readTask(element));
                m_path.pop_back();
            }
            m_path.pop_back();
        }
        // The counts are read after every item, so a bad task is reported before a missing count.
        deck.attentionCount = readInteger(root, "attentionCount");
        deck.completedToday = readInteger(root, "completedToday");
        deck.remainingHours = readDouble(root, "remainingHours");
        deck.overflowCount = readInteger(root, "overflowCount");
        deck.generatedAt = readDate(root, "generatedAt");
        return deck;
    }

private:
    DeckTask readTask(const json &value)
    {
        requireObject(value, "an object");
        DeckTask task;
        task.id = readString(value, "id");
        task.title = readString(value, "title");
        task.projectName = readOptionalString(value, "projectName");

        // The status is read as a plain string first, so a non-string status is a TypeMismatch and
        // only unknown text is DataCorrupted.
        const QString status = readString(value, "status");
        const auto parsed = deckItemStatusFromWire(status);
        if (!parsed) {
            // readString has already popped "status", so it is pushed again for the error's
            // codingPath; the throw means it is never popped.
            m_path.emplace_back("status");
            fail(DeckDecodeError::Kind::DataCorrupted,
                 QStringLiteral("Unknown status \"%1\" at %2").arg(status, pathText()));
        }
        // fail never returns, so parsed holds a value here.
        task.status = *parsed;

        // A tag this version does not know is shown as no tag rather than failing the deck.
        if (const auto tag = readOptionalString(value, "microTag"))
            task.microTag = deckMicroTagFromWire(*tag);
        return task;
    }

    // Pushes `key` onto the path; the caller pops it once the value is read.
    const json &required(const json &object, const char *key)
    {
        // Pushed before the lookup, so both failures below carry the key in codingPath.
        m_path.emplace_back(key);
        const auto it = object.find(key);
        if (it == object.end())
            fail(DeckDecodeError::Kind::KeyNotFound, QStringLiteral("Key not found: %1").arg(pathText()));
        // A null that is present is ValueNotFound, which is kept apart from KeyNotFound for an
        // absent key.
        if (it->is_null())
            fail(DeckDecodeError::Kind::ValueNotFound,
                 QStringLiteral("Null value for required key %1").arg(pathText()));
        return *it;
    }

    QString readString(const json &object, const char *key)
    {
        const json &value = required(object, key);
        if (!value.is_string())
            mismatch("a string", value);
        m_path.pop_back();
        return QString::fromStdString(value.get_ref<const std::string &>());
    }

    std::optional<QString> readOptionalString(const json &object, const char *key)
    {
        const auto it = object.find(key);
        // Absent and null both mean none, and no path push is needed because nothing can fail on
        // this branch.
        if (it == object.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string()) {
            m_path.emplace_back(key);
            mismatch("a string or null", *it);
        }
        return QString::fromStdString(it->get_ref<const std::string &>());
    }

    std::int64_t readInteger(const json &object, const char *key)
    {
        const json &value = required(object, key);
        std::int64_t result = 0;
        switch (value.type()) {
        case json::value_t::number_integer:
            result = value.get<std::int64_t>();
            break;
        case json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // Unsigned values above the int64 maximum, such as 9223372036854775808, are refused
            // instead of wrapped.
            if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                fail(DeckDecodeError::Kind::TypeMismatch,
                     QStringLiteral("Type mismatch at %1: the number does not fit a 64-bit integer").arg(pathText()));
            result = std::int64_t(u);
            break;
        }
        case json::value_t::number_float: {
            // "4.0" or "1e2" is integral; beyond 2^53 a double may have been rounded to an integer,
            // so such values are refused rather than guessed.
            const double d = value.get<double>();
            // Example: 4.0 passes both checks and gives 4, 4.5 fails the trunc test, and 1e17 is
            // integral but above 2^53, so it is refused.
            constexpr double kExactLimit = 9007199254740992.0;  // 2^53
            if (!std::isfinite(d) || std::trunc(d) != d)
                fail(DeckDecodeError::Kind::TypeMismatch,
                     QStringLiteral("Type mismatch at %1: expected an integer, found a number with a fraction")
                         .arg(pathText()));
            if (std::fabs(d) > kExactLimit)
                fail(DeckDecodeError::Kind::TypeMismatch,
                     QStringLiteral("Type mismatch at %1: the number does not fit a 64-bit integer exactly")
                         .arg(pathText()));
            // Every integer up to 2^53 in magnitude converts to int64 unchanged, so this cast is
            // exact.
            result = std::int64_t(d);
            break;
        }
        default:
            mismatch("an integer", value);
        }
        m_path.pop_back();
        return result;
    }

    double readDouble(const json &object, const char *key)
    {
        const json &value = required(object, key);
        // Any JSON number is accepted, so "remainingHours": 3 gives 3.0.
        if (!value.is_number())
            mismatch("a number", value);
        m_path.pop_back();
        return value.get<double>();
    }

    QDateTime readDate(const json &object, const char *key)
    {
        const json &value = required(object, key);
        if (!value.is_string())
            mismatch("a string", value);
        const std::string &text = value.get_ref<const std::string &>();
        const auto date = parseISO8601Date(text);
        if (!date)
            fail(DeckDecodeError::Kind::DataCorrupted, QStringLiteral("Not ISO-8601: ") + QString::fromStdString(text));
        m_path.pop_back();
        return *date;
    }

    void requireObject(const json &value, const char *expected)
    {
        if (value.is_null()) {
            // This only shapes the message; codingPath still comes from pathText and is empty at
            // the top level.
            const QString where = m_path.empty() ? QStringLiteral("the top level") : pathText();
            fail(DeckDecodeError::Kind::ValueNotFound,
                 QStringLiteral("Null value where an object is required at %1").arg(where));
        }
        if (!value.is_object())
            mismatch(expected, value);
    }

    [[noreturn]] void mismatch(const char *expected, const json &found)
    {
        const QString where = m_path.empty() ? QStringLiteral("the top level") : pathText();
        fail(DeckDecodeError::Kind::TypeMismatch,
             QStringLiteral("Type mismatch at %1: expected %2, found %3")
                 .arg(where, QLatin1String(expected), QLatin1String(jsonTypeName(found))));
    }

    [[noreturn]] void fail(DeckDecodeError::Kind kind, QString description)
    {
        // The path is captured at the throw; an empty path gives an empty codingPath.
        throw Failure{DeckDecodeError{kind, pathText(), std::move(description)}};
    }

    QString pathText() const
    {
        QString text;
        for (const auto &component : m_path) {
            // Keys are joined with dots and indices are appended in brackets: "items", 2, "status"
            // gives "items[2].status".
            if (const auto *key = std::get_if<const char *>(&component)) {
                if (!text.isEmpty())
                    text += u'.';
                text += QLatin1String(*key);
            } else {
                text += u'[' + QString::number(std::get<std::size_t>(component)) + u']';
            }
        }
        return text;
    }

    // Keys are kept as const char pointers; every caller passes a string literal, so nothing is
    // copied.
    std::vector<std::variant<const char *, std::size_t>> m_path;
};

}  // namespace

std::optional<QDateTime> parseISO8601Date(std::string_view text)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The year must be exactly four digits, so years below 1000 need leading zeros and years after
    // 9999 cannot be written.
    if (!readDigits(text, pos, 4, year) || !expectChar(text, pos, '-') || !readDigits(text, pos, 2, month)
        || !expectChar(text, pos, '-') || !readDigits(text, pos, 2, day) || !expectChar(text, pos, 'T')
        || !readDigits(text, pos, 2, hour) || !expectChar(text, pos, ':') || !readDigits(text, pos, 2, minute)
        || !expectChar(text, pos, ':') || !readDigits(text, pos, 2, second))
        return std::nullopt;
    // Second 60 and hour 24 are refused; February 29 passes only in leap years.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    int millis = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        // Digits past the third are read but ignored, so ".123456" gives 123 ms, truncated, not
        // rounded.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 3)
                millis = millis * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0)
            return std::nullopt;
        // Short fractions are scaled up: ".5" gives 500 ms and ".05" gives 50 ms.
        for (int i = digits; i < 3; ++i)
            millis *= 10;
    }

    int offsetMinutes = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offHours = 0, offMinutes = 0;
        // The colon is required: "+0530" is refused, while "+05:30" gives 330 minutes.
        if (!readDigits(text, pos, 2, offHours) || !expectChar(text, pos, ':') || !readDigits(text, pos, 2, offMinutes)
            || offHours > 23 || offMinutes > 59)
            return std::nullopt;
        offsetMinutes = sign * (offHours * 60 + offMinutes);
    } else {
        return std::nullopt;  // the zone designator is required
    }
    // Any trailing text, even whitespace, makes the whole date invalid.
    if (pos != text.size())
        return std::nullopt;

    const std::int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - std::int64_t(offsetMinutes) * 60;
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000 + millis, Qt::UTC);
}

DeckDecodeResult decodeDeck(const nlohmann::json &value)
{
    try {
        // A fresh reader per call, so every decode starts with an empty path.
        return DeckReader().readDeck(value);
    } catch (Failure &failure) {
        return support::unexpected(std::move(failure.error));
    } catch (const std::exception &e) {
        return support::unexpected(DeckDecodeError{DeckDecodeError::Kind::DataCorrupted,
                                                   {},
                                                   QStringLiteral("Unreadable deck: ") + QString::fromUtf8(e.what())});
    }
}

DeckDecodeResult decodeDeck(QByteArrayView body)
{
    json root;
    try {
        root = json::parse(body.begin(), body.end());
    } catch (const json::exception &e) {
        // Drop nlohmann's "[json.exception.parse_error.101] " prefix: it means nothing to a reader.
        std::string_view what = e.what();
        if (const auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos)
            what.remove_prefix(end + 2);
        return support::unexpected(DeckDecodeError{DeckDecodeError::Kind::DataCorrupted,
                                                   {},
                                                   QStringLiteral("Not valid JSON: ")
                                                       + QString::fromUtf8(what.data(), qsizetype(what.size()))});
    } catch (const std::exception &e) {
        return support::unexpected(DeckDecodeError{DeckDecodeError::Kind::DataCorrupted,
                                                   {},
                                                   QStringLiteral("Unreadable body: ") + QString::fromUtf8(e.what())});
    }
    // Called outside the try, so a decoding failure is never labelled as invalid JSON.
    return decodeDeck(root);
}

}  // namespace tessaloom::deck
