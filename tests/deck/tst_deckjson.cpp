/*
 * Checks the deck JSON decoder, the ISO-8601 date parser and the wire-value mappings through Qt
 * Test. Helpers splice a caller's fragment into an otherwise valid deck, so each row changes only
 * the member under test. Each data function fills a table, and the slot of the same name without
 * the _data suffix fetches every row and calls decodeDeck or parseISO8601Date. Failure rows pin
 * the error kind, the coding path (such as items[1].status) and the description. Taken together,
 * the rows fix the read order: items, then attentionCount, completedToday, remainingHours,
 * overflowCount and generatedAt, and within a task, status before microTag.
 */
#include "deck/DeckJson.h"

#include <QTest>

#include <limits>

using namespace tessaloom::deck;
using Kind = DeckDecodeError::Kind;

// Registering these types lets QTest::addColumn and QFETCH carry them as data-table cells; the
// optionals are compared directly, so nullopt and an empty value count as different rows.
Q_DECLARE_METATYPE(DeckDecodeError::Kind)
Q_DECLARE_METATYPE(std::optional<DeckMicroTag>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// A valid deck around the given items array.
QByteArray deckWithItems(const QByteArray &items)
{
    // The items fragment is inserted verbatim, then fixed valid counts follow. For example,
    // deckWithItems("[]") decodes to a deck with no tasks, attentionCount 2 and overflowCount 4,
    // so any failure must come from the items fragment.
    return R"({"items":)" + items
           + R"(,"attentionCount":2,"completedToday":3,"remainingHours":1.5,"overflowCount":4,)"
             R"("generatedAt":"2024-03-05T10:00:00Z"})";
}

// A valid deck with one task made of the given members.
QByteArray deckWithTask(const QByteArray &members)
{
    // Members must be comma-separated JSON members without braces, e.g.
    // R"("id":"a","title":"b","status":"ready")"; they become the only task, so errors point at
    // items[0].
    return deckWithItems("[{" + members + "}]");
}

// A valid deck whose top-level members after "items" are the given ones.
QByteArray deckWithTop(const QByteArray &members)
{
    // Items is empty and the caller supplies every other top-level member, so a row can stop after
    // any count and the first member it leaves out shows up as KeyNotFound.
    return R"({"items":[],)" + members + "}";
}

// Holds the same valid top-level members as deckWithItems, but without items, for rows where the
// items member itself is absent, misspelt or of the wrong type.
const QByteArray kTop =
    R"("attentionCount":2,"completedToday":3,"remainingHours":1.5,"overflowCount":4,"generatedAt":"2024-03-05T10:00:00Z")";

// Parses with Qt::ISODateWithMs so an expected value keeps its milliseconds when compared with a
// decoded generatedAt.
QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
}

}  // namespace

class TestDeckJson final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One body covers several rules at once: members inside a task may come in any order, a
    // repeated id is kept as a separate task, an unknown top-level member with nested content is
    // skipped, a negative count is accepted, and fractional seconds survive.
    void decode_fullBody_keepsEveryFieldInOrder()
    {
        const auto result = decodeDeck(QByteArrayView(R"({
            "items": [
                {"id": "t1", "title": "Write notes", "projectName": "Launch", "microTag": "quick-win", "status": "ready"},
                {"id": "t2", "title": "Call Sam", "status": "waiting", "microTag": "blocks"},
                {"id": "t1", "title": "Same id again", "projectName": "", "status": "ready"}
            ],
            "attentionCount": 5, "completedToday": 0, "remainingHours": 2.25, "overflowCount": -1,
            "generatedAt": "2024-03-05T10:15:30.123Z",
            "somethingNew": {"nested": [1, 2]}
        })"));
        // The failure message reads error() only when there is no value, so the message itself
        // never touches the wrong alternative.
        QVERIFY2(result.hasValue(), qPrintable(result.hasValue() ? QString() : result.error().description));
        const Deck &deck = result.value();
        QCOMPARE(deck.items.size(), 3);
        QCOMPARE(deck.items[0],
                 (DeckTask{"t1", "Write notes", QString("Launch"), DeckMicroTag::QuickWin, DeckItemStatus::Ready}));
        QCOMPARE(deck.items[1],
                 (DeckTask{"t2", "Call Sam", std::nullopt, DeckMicroTag::Blocks, DeckItemStatus::Waiting}));
        // A projectName written as "" decodes to an engaged empty string, not nullopt, while an
        // absent microTag decodes to nullopt.
        QCOMPARE(deck.items[2], (DeckTask{"t1", "Same id again", QString(""), std::nullopt, DeckItemStatus::Ready}));
        QCOMPARE(deck.attentionCount, 5);
        QCOMPARE(deck.completedToday, 0);
        QCOMPARE(deck.remainingHours, 2.25);
        QCOMPARE(deck.overflowCount, -1);
        QCOMPARE(deck.generatedAt, utc("2024-03-05T10:15:30.123Z"));
        // 10:15:30.123 must keep its 123 ms; a decoder that dropped fractions would leave 0 here
        // even if the seconds matched.
        QCOMPARE(deck.generatedAt.toMSecsSinceEpoch() % 1000, 123);
    }

    // With no tasks, the counts are still read: 4 and 2 are the values deckWithItems always
    // writes.
    void decode_emptyItems_keepsTheCounts()
    {
        const auto result = decodeDeck(deckWithItems("[]"));
        QVERIFY(result.hasValue());
        QVERIFY(result->items.isEmpty());
        QCOMPARE(result->overflowCount, 4);
        QCOMPARE(result->attentionCount, 2);
    }

    // Failure table: every row must make decodeDeck fail. The description column accepts an exact
    // text, a prefix when it ends in '*', or a suffix when it starts with '*'; a lone "*" accepts
    // any description.
    void decode_failure_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("description");  // exact when it has no trailing '*', else a prefix

        // Parse failures carry an empty coding path, because no member was reached, and a
        // description that starts with "Not valid JSON: " followed by parser detail.
        QTest::newRow("empty body") << QByteArray() << Kind::DataCorrupted << ""
                                    << "Not valid JSON: *";
        QTest::newRow("not JSON") << QByteArray("<html>") << Kind::DataCorrupted << ""
                                  << "Not valid JSON: *";
        // A complete deck followed by one stray byte is rejected as a whole, not decoded up to the
        // garbage.
        QTest::newRow("trailing garbage") << deckWithItems("[]") + "x" << Kind::DataCorrupted << ""
                                          << "Not valid JSON: *";
        // The byte 0xff inside a string fails at the JSON parse, so the path stays empty instead
        // of naming items[0].id.
        QTest::newRow("ill-formed UTF-8")
            << deckWithTask("\"id\":\"\xff\",\"title\":\"t\",\"status\":\"ready\"") << Kind::DataCorrupted << ""
            << "Not valid JSON: *";
        // Null and a wrong type are kept apart throughout: a null where an object is needed gives
        // ValueNotFound, while any other wrong type gives TypeMismatch naming both types.
        QTest::newRow("top-level array") << QByteArray("[]") << Kind::TypeMismatch << ""
                                         << "Type mismatch at the top level: expected an object, found an array";
        QTest::newRow("top-level null") << QByteArray("null") << Kind::ValueNotFound << ""
                                        << "Null value where an object is required at the top level";

        // Key lookup is case-sensitive, so "Items" leaves items missing and reports KeyNotFound at
        // items.
        QTest::newRow("items absent") << "{" + kTop + "}" << Kind::KeyNotFound << "items"
                                      << "Key not found: items";
        QTest::newRow("items wrong case") << R"({"Items":[],)" + kTop + "}" << Kind::KeyNotFound << "items"
                                          << "*";
        QTest::newRow("items null") << R"({"items":null,)" + kTop + "}" << Kind::ValueNotFound << "items"
                                    << "*";
        QTest::newRow("items object") << R"({"items":{},)" + kTop + "}" << Kind::TypeMismatch << "items"
                                      << "Type mismatch at items: expected an array, found an object";
        // An element that is not an object is reported at its index, e.g. items[0] for the number
        // 7.
        QTest::newRow("item not an object") << deckWithItems("[7]") << Kind::TypeMismatch << "items[0]"
                                            << "*";
        // The first task is valid, so the failure is at index 1, showing that the index in the
        // path counts from zero across the array.
        QTest::newRow("item null") << deckWithItems(R"([{"id":"a","title":"b","status":"ready"},null])")
                                   << Kind::ValueNotFound << "items[1]"
                                   << "Null value where an object is required at items[1]";
        // Items are decoded before any count: the bad attentionCount and the missing later members
        // are never reached, because the bad element at items[0] stops decoding first.
        QTest::newRow("items fail before counts")
            << QByteArray(R"({"items":[1],"attentionCount":"x"})") << Kind::TypeMismatch << "items[0]"
            << "*";

        // Integer counts reject a fraction (the description ends in "fraction"), text that looks
        // numeric, booleans, and anything outside the signed 64-bit range, whether written as an
        // integer like 2^63 or as a float like 1e19.
        QTest::newRow("attentionCount with fraction")
            << deckWithTop(R"("attentionCount":1.5)") << Kind::TypeMismatch << "attentionCount"
            << "*fraction";
        QTest::newRow("attentionCount as text")
            << deckWithTop(R"("attentionCount":"3")") << Kind::TypeMismatch << "attentionCount"
            << "*found a string";
        QTest::newRow("attentionCount above int64")
            << deckWithTop(R"("attentionCount":9223372036854775808)") << Kind::TypeMismatch << "attentionCount"
            << "*";
        QTest::newRow("attentionCount huge float")
            << deckWithTop(R"("attentionCount":1e19)") << Kind::TypeMismatch << "attentionCount"
            << "*";
        QTest::newRow("attentionCount below int64 as float")
            << deckWithTop(R"("attentionCount":-9223372036854775809)") << Kind::TypeMismatch << "attentionCount"
            << "*";
        QTest::newRow("attentionCount boolean")
            << deckWithTop(R"("attentionCount":true)") << Kind::TypeMismatch << "attentionCount"
            << "*";
        // attentionCount is valid and completedToday is the next member read, so its absence is
        // the first error.
        QTest::newRow("completedToday absent")
            << deckWithTop(R"("attentionCount":1)") << Kind::KeyNotFound << "completedToday"
            << "Key not found: completedToday";
        // remainingHours takes a JSON number only; the string "2" is a type mismatch even though
        // its text is numeric.
        QTest::newRow("remainingHours text")
            << deckWithTop(R"("attentionCount":1,"completedToday":1,"remainingHours":"2")") << Kind::TypeMismatch
            << "remainingHours"
            << "*";
        // A null count is ValueNotFound rather than TypeMismatch, matching the null rule for
        // objects.
        QTest::newRow("overflowCount null")
            << deckWithTop(R"("attentionCount":1,"completedToday":1,"remainingHours":2,"overflowCount":null)")
            << Kind::ValueNotFound << "overflowCount"
            << "*";

        // All four counts are valid and end in a trailing comma, so each generatedAt row only
        // appends its own member.
        const QByteArray counts = R"("attentionCount":1,"completedToday":1,"remainingHours":2,"overflowCount":0,)";
        QTest::newRow("generatedAt absent")
            << deckWithTop(R"("attentionCount":1,"completedToday":1,"remainingHours":2,"overflowCount":0)")
            << Kind::KeyNotFound << "generatedAt"
            << "*";
        // A numeric timestamp is rejected as a type; only a string can reach the date parser.
        QTest::newRow("generatedAt number is a type mismatch")
            << deckWithTop(counts + R"("generatedAt":1709632800)") << Kind::TypeMismatch << "generatedAt"
            << "Type mismatch at generatedAt: expected a string, found a number";
        // Unparsable date text is DataCorrupted at generatedAt, and the description quotes the
        // text after "Not ISO-8601: ".
        QTest::newRow("generatedAt with a space and no zone")
            << deckWithTop(counts + R"("generatedAt":"2024-03-05 10:00:00")") << Kind::DataCorrupted << "generatedAt"
            << "Not ISO-8601: 2024-03-05 10:00:00";
        QTest::newRow("generatedAt without zone")
            << deckWithTop(counts + R"("generatedAt":"2024-03-05T10:00:00")") << Kind::DataCorrupted << "generatedAt"
            << "Not ISO-8601: 2024-03-05T10:00:00";
        // The JSON escape \n decodes to a real newline, and the description repeats the decoded
        // text untrimmed, with its leading space and trailing newline.
        QTest::newRow("generatedAt text kept as received")
            << deckWithTop(counts + R"("generatedAt":" yesterday\n")") << Kind::DataCorrupted << "generatedAt"
            << "Not ISO-8601:  yesterday\n";

        // Valid id and title with a trailing comma, so status rows append only the member under
        // test.
        const QByteArray idTitle = R"("id":"a","title":"b",)";
        // An unrecognised status fails the whole deck as DataCorrupted and quotes the value;
        // capitalised and empty values fail the same way, unlike microTag, which falls back to
        // none.
        QTest::newRow("status other") << deckWithTask(idTitle + R"("status":"paused")") << Kind::DataCorrupted
                                      << "items[0].status"
                                      << "Unknown status \"paused\" at items[0].status";
        QTest::newRow("status capitalised")
            << deckWithTask(idTitle + R"("status":"Ready")") << Kind::DataCorrupted << "items[0].status"
            << "*";
        QTest::newRow("status empty") << deckWithTask(idTitle + R"("status":"")") << Kind::DataCorrupted
                                      << "items[0].status"
                                      << "*";
        // Status is required: absent gives KeyNotFound and a number gives TypeMismatch, each at
        // items[0].status.
        QTest::newRow("status absent") << deckWithTask(R"("id":"a","title":"b")") << Kind::KeyNotFound
                                       << "items[0].status"
                                       << "*";
        QTest::newRow("status number") << deckWithTask(idTitle + R"("status":1)") << Kind::TypeMismatch
                                       << "items[0].status"
                                       << "*";
        // One bad task fails the whole deck even though the task before it is valid; the path
        // names index 1.
        QTest::newRow("second task fails the deck")
            << deckWithItems(R"([{"id":"a","title":"b","status":"ready"},{"id":"c","title":"d","status":"done"}])")
            << Kind::DataCorrupted << "items[1].status"
            << "*";
        // id is a required string: absent gives KeyNotFound and a number gives TypeMismatch.
        QTest::newRow("id absent") << deckWithTask(R"("title":"b","status":"ready")") << Kind::KeyNotFound
                                   << "items[0].id"
                                   << "*";
        QTest::newRow("id number") << deckWithTask(R"("id":12,"title":"b","status":"ready")") << Kind::TypeMismatch
                                   << "items[0].id"
                                   << "*";
        // A required string that is null gives ValueNotFound at its own path.
        QTest::newRow("title null") << deckWithTask(R"("id":"a","title":null,"status":"ready")") << Kind::ValueNotFound
                                    << "items[0].title"
                                    << "*";
        // projectName allows a string or null, and the description names both allowed types.
        QTest::newRow("projectName number")
            << deckWithTask(idTitle + R"("projectName":3,"status":"ready")") << Kind::TypeMismatch
            << "items[0].projectName"
            << "Type mismatch at items[0].projectName: expected a string or null, found a number";
        // Unknown tag strings are tolerated, but a tag of another JSON type, such as a number or
        // an array, is still a type mismatch.
        QTest::newRow("microTag number") << deckWithTask(idTitle + R"("status":"ready","microTag":1)")
                                         << Kind::TypeMismatch << "items[0].microTag"
                                         << "*";
        QTest::newRow("microTag array") << deckWithTask(idTitle + R"("status":"ready","microTag":["blocks"])")
                                        << Kind::TypeMismatch << "items[0].microTag"
                                        << "*";
        // The status is read before the tag, so a bad status wins over a bad tag.
        QTest::newRow("status before microTag")
            << deckWithTask(idTitle + R"("microTag":1,"status":"x")") << Kind::DataCorrupted << "items[0].status"
            << "*";
    }

    // Runs one failure row; QVERIFY2 stops before error() is read if the body unexpectedly
    // decoded.
    void decode_failure()
    {
        QFETCH(QByteArray, body);
        QFETCH(Kind, kind);
        QFETCH(QString, path);
        QFETCH(QString, description);

        const auto result = decodeDeck(body);
        QVERIFY2(!result.hasValue(), "a body that is not a deck decoded");
        QCOMPARE(result.error().kind, kind);
        QCOMPARE(result.error().codingPath, path);
        // Examples: "Not valid JSON: *" checks a prefix, "*fraction" checks a suffix, and "*"
        // chops to an empty prefix that every description starts with.
        if (description.endsWith(u'*'))
            QVERIFY2(result.error().description.startsWith(description.chopped(1)),
                     qPrintable(result.error().description));
        else if (description.startsWith(u'*'))
            QVERIFY2(result.error().description.endsWith(description.mid(1)), qPrintable(result.error().description));
        else
            QCOMPARE(result.error().description, description);
    }

    // Optional task members: each row is a full task, and the columns give the expected
    // projectName and microTag after decoding.
    void decode_optionalMembers_data()
    {
        QTest::addColumn<QByteArray>("members");
        QTest::addColumn<std::optional<QString>>("projectName");
        QTest::addColumn<std::optional<DeckMicroTag>>("microTag");

        const QByteArray base = R"("id":"a","title":"b","status":"ready")";
        const std::optional<QString> noProject;
        const std::optional<DeckMicroTag> noTag;
        QTest::newRow("both absent") << base << noProject << noTag;
        // Absent and null both decode to nullopt, while "" stays an engaged empty string.
        QTest::newRow("both null") << base + R"(,"projectName":null,"microTag":null)" << noProject << noTag;
        QTest::newRow("empty project stays empty")
            << base + R"(,"projectName":"")" << std::optional<QString>("") << noTag;
        // Each known tag is spelt in lower case with hyphens.
        QTest::newRow("quick-win") << base + R"(,"microTag":"quick-win")" << noProject
                                   << std::optional(DeckMicroTag::QuickWin);
        QTest::newRow("due-soon") << base + R"(,"microTag":"due-soon")" << noProject
                                  << std::optional(DeckMicroTag::DueSoon);
        QTest::newRow("blocks") << base + R"(,"microTag":"blocks")" << noProject << std::optional(DeckMicroTag::Blocks);
        QTest::newRow("waiting") << base + R"(,"microTag":"waiting")" << noProject
                                 << std::optional(DeckMicroTag::Waiting);
        // Tags that do not match exactly, whether unknown, underscored or capitalised, decode to
        // no tag instead of failing the deck.
        QTest::newRow("unknown tag") << base + R"(,"microTag":"someday")" << noProject << noTag;
        QTest::newRow("underscore tag") << base + R"(,"microTag":"quick_win")" << noProject << noTag;
        QTest::newRow("capitalised tag") << base + R"(,"microTag":"Blocks")" << noProject << noTag;
        // Unknown task members, including one whose value is null, are skipped and do not disturb
        // the known ones.
        QTest::newRow("unknown keys ignored")
            << base + R"(,"color":"red","projectName":"P","extra":null)" << std::optional<QString>("P") << noTag;
    }

    void decode_optionalMembers()
    {
        QFETCH(QByteArray, members);
        QFETCH(std::optional<QString>, projectName);
        QFETCH(std::optional<DeckMicroTag>, microTag);

        // Every row becomes a one-task deck, so items[0] is the task under test.
        const auto result = decodeDeck(deckWithTask(members));
        QVERIFY2(result.hasValue(), qPrintable(result.hasValue() ? QString() : result.error().description));
        QCOMPARE(result->items.size(), 1);
        QCOMPARE(result->items[0].projectName, projectName);
        QCOMPARE(result->items[0].microTag, microTag);
    }

    // Numeric acceptance: attentionCount takes any integral value in the signed 64-bit range,
    // including its exact bounds and integral floats such as 4.0 or 1e2 (=100); remainingHours
    // takes integers, negatives and exponents as doubles.
    void decode_numbers_data()
    {
        QTest::addColumn<QByteArray>("attention");
        QTest::addColumn<QByteArray>("hours");
        QTest::addColumn<qint64>("expectedAttention");
        QTest::addColumn<double>("expectedHours");

        QTest::newRow("integral hours") << QByteArray("1") << QByteArray("3") << qint64(1) << 3.0;
        QTest::newRow("negative values") << QByteArray("-4") << QByteArray("-0.5") << qint64(-4) << -0.5;
        QTest::newRow("int64 max") << QByteArray("9223372036854775807") << QByteArray("0")
                                   << std::numeric_limits<qint64>::max() << 0.0;
        QTest::newRow("int64 min") << QByteArray("-9223372036854775808") << QByteArray("0")
                                   << std::numeric_limits<qint64>::min() << 0.0;
        QTest::newRow("integral written as float") << QByteArray("4.0") << QByteArray("1e2") << qint64(4) << 100.0;
        QTest::newRow("exponent") << QByteArray("1e2") << QByteArray("0") << qint64(100) << 0.0;
    }

    void decode_numbers()
    {
        QFETCH(QByteArray, attention);
        QFETCH(QByteArray, hours);
        QFETCH(qint64, expectedAttention);
        QFETCH(double, expectedHours);

        // Only attentionCount and remainingHours vary; the other counts are 0 and generatedAt is
        // fixed, so a failure here can only come from the two values under test.
        const auto result =
            decodeDeck(deckWithTop(R"("attentionCount":)" + attention + R"(,"completedToday":0,"remainingHours":)"
                                   + hours + R"(,"overflowCount":0,"generatedAt":"2024-03-05T10:00:00Z")"));
        QVERIFY2(result.hasValue(), qPrintable(result.hasValue() ? QString() : result.error().description));
        QCOMPARE(result->attentionCount, expectedAttention);
        QCOMPARE(result->remainingHours, expectedHours);
    }

    // Date table: valid rows give milliseconds since the epoch. 1709632800000 is
    // 2024-03-05T10:00:00Z, so 12:00+02:00 and 04:30-05:30 land on the same instant. ".5" is 500
    // ms, and digits past milliseconds are truncated, not rounded (123456 µs gives 123 ms).
    void parseDate_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("msecs");  // since the epoch, when valid

        QTest::newRow("whole seconds, Z") << QByteArray("2024-03-05T10:00:00Z") << true << qint64(1709632800000);
        QTest::newRow("milliseconds") << QByteArray("2024-03-05T10:00:00.250Z") << true << qint64(1709632800250);
        QTest::newRow("one fraction digit") << QByteArray("2024-03-05T10:00:00.5Z") << true << qint64(1709632800500);
        QTest::newRow("microseconds truncated")
            << QByteArray("2024-03-05T10:00:00.123456Z") << true << qint64(1709632800123);
        QTest::newRow("positive offset") << QByteArray("2024-03-05T12:00:00+02:00") << true << qint64(1709632800000);
        QTest::newRow("negative offset") << QByteArray("2024-03-05T04:30:00-05:30") << true << qint64(1709632800000);
        QTest::newRow("leap day") << QByteArray("2024-02-29T00:00:00Z") << true << qint64(1709164800000);
        QTest::newRow("epoch") << QByteArray("1970-01-01T00:00:00Z") << true << qint64(0);
        // Times before the epoch give negative counts: one millisecond before 1970 is -1.
        QTest::newRow("before the epoch") << QByteArray("1969-12-31T23:59:59.999Z") << true << qint64(-1);

        // The format is strict: an upper-case T, a zone of Z or ±hh:mm, calendar-valid fields (no
        // 29 February in 2023, no hour 24 or second 60), at least one fraction digit after a dot,
        // and no text before or after.
        QTest::newRow("space separator") << QByteArray("2024-03-05 10:00:00Z") << false << qint64(0);
        QTest::newRow("no zone") << QByteArray("2024-03-05T10:00:00") << false << qint64(0);
        QTest::newRow("offset without colon") << QByteArray("2024-03-05T10:00:00+0200") << false << qint64(0);
        QTest::newRow("date only") << QByteArray("2024-03-05") << false << qint64(0);
        QTest::newRow("empty fraction") << QByteArray("2024-03-05T10:00:00.Z") << false << qint64(0);
        QTest::newRow("not a leap year") << QByteArray("2023-02-29T00:00:00Z") << false << qint64(0);
        QTest::newRow("month 13") << QByteArray("2024-13-01T00:00:00Z") << false << qint64(0);
        QTest::newRow("hour 24") << QByteArray("2024-03-05T24:00:00Z") << false << qint64(0);
        QTest::newRow("second 60") << QByteArray("2024-03-05T10:00:60Z") << false << qint64(0);
        QTest::newRow("lower-case t") << QByteArray("2024-03-05t10:00:00Z") << false << qint64(0);
        QTest::newRow("trailing text") << QByteArray("2024-03-05T10:00:00Zx") << false << qint64(0);
        QTest::newRow("leading blank") << QByteArray(" 2024-03-05T10:00:00Z") << false << qint64(0);
        QTest::newRow("truncated offset") << QByteArray("2024-03-05T10:00:00+02") << false << qint64(0);
        QTest::newRow("empty") << QByteArray("") << false << qint64(0);
    }

    void parseDate()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(qint64, msecs);

        // The parser takes a std::string_view over the raw bytes, so the empty row passes a
        // zero-length view, not a null string.
        const auto date = parseISO8601Date(std::string_view(text.constData(), std::size_t(text.size())));
        QCOMPARE(date.has_value(), valid);
        if (valid)
            QCOMPARE(date->toMSecsSinceEpoch(), msecs);
    }

    // Equality of decoded decks: generatedAt compares as an instant, an unknown tag equals an
    // absent one because both decode to nullopt, task order matters, and an empty projectName
    // differs from none.
    void equality_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("equal");

        const QByteArray a = R"({"id":"a","title":"A","status":"ready"})";
        const QByteArray b = R"({"id":"b","title":"B","status":"waiting","microTag":"blocks"})";
        const QByteArray deck = deckWithItems("[" + a + "," + b + "]");
        QTest::newRow("same body") << deck << deck << true;
        QTest::newRow("same instant, other offset")
            << deck << QByteArray(deck).replace("2024-03-05T10:00:00Z", "2024-03-05T11:00:00+01:00") << true;
        QTest::newRow("unknown tag equals no tag")
            << deckWithItems("[" + a + "]")
            << deckWithItems(R"([{"id":"a","title":"A","status":"ready","microTag":"later"}])") << true;
        // Only generatedAt contains "10:00:00Z", so this changes the instant by 1 ms and nothing
        // else.
        QTest::newRow("only generatedAt differs")
            << deck << QByteArray(deck).replace("10:00:00Z", "10:00:00.001Z") << false;
        QTest::newRow("tasks swapped") << deck << deckWithItems("[" + b + "," + a + "]") << false;
        QTest::newRow("status differs") << deckWithItems("[" + a + "]")
                                        << deckWithItems(R"([{"id":"a","title":"A","status":"waiting"}])") << false;
        QTest::newRow("empty project vs none")
            << deckWithItems("[" + a + "]")
            << deckWithItems(R"([{"id":"a","title":"A","status":"ready","projectName":""}])") << false;
        // "1.5" occurs only in remainingHours, and "overflowCount":4 only once, so each replace
        // touches one field.
        QTest::newRow("hours differ") << deck << QByteArray(deck).replace("1.5", "1.25") << false;
        QTest::newRow("overflow differs")
            << deck << QByteArray(deck).replace("\"overflowCount\":4", "\"overflowCount\":5") << false;
    }

    void equality()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, equal);

        const auto one = decodeDeck(first);
        const auto two = decodeDeck(second);
        QVERIFY(one.hasValue() && two.hasValue());
        QCOMPARE(one.value() == two.value(), equal);
    }

    // wireValue and the FromWire functions are inverses for every listed tag and status; a
    // trailing NUL char makes a different string, which matches no tag.
    void wireValues_roundTrip()
    {
        for (auto tag : {DeckMicroTag::QuickWin, DeckMicroTag::DueSoon, DeckMicroTag::Blocks, DeckMicroTag::Waiting})
            QCOMPARE(deckMicroTagFromWire(wireValue(tag)), tag);
        for (auto status : {DeckItemStatus::Ready, DeckItemStatus::Waiting})
            QCOMPARE(deckItemStatusFromWire(wireValue(status)), status);
        QCOMPARE(deckMicroTagFromWire(QStringLiteral("quick-win") + QChar(0)), std::nullopt);
    }

    // The count is 200000 nested arrays; decoding must return an error, and the error is reported
    // at attentionCount instead of as a parse failure with an empty path.
    void decode_deeplyNestedInput_failsWithoutCrashing()
    {
        const QByteArray nested = QByteArray(200000, '[') + QByteArray(200000, ']');
        const auto result = decodeDeck(deckWithTop(R"("attentionCount":)" + nested));
        QVERIFY(!result.hasValue());
        QCOMPARE(result.error().codingPath, QStringLiteral("attentionCount"));
    }
};

// Runs the suite under a QCoreApplication, with no GUI; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDeckJson)
#include "tst_deckjson.moc"
