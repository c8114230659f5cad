/*
 * Checks retryAfterInterval, which reads a Retry-After header from an HttpResponse and answers a
 * delay in seconds or none. The table pairs raw header values with the delay expected against the
 * fixed kNow: plain numbers, their clamping, malformed input and HTTP dates in several zone forms.
 * Separate tests cover a missing header, the case of the header name, and the overload without a
 * time, which reads the current clock.
 */
#include "capture/RetryAfter.h"

#include <QTest>
#include <QTimeZone>

using namespace tessaloom::capture;

namespace {
// Wednesday, 1 May 2024 12:00:00 UTC.
const QDateTime kNow(QDate(2024, 5, 1), QTime(12, 0, 0), QTimeZone::utc());

// Builds a 429 response whose Content-Type header comes before the one under test, so the lookup
// has to search past the first header.
HttpResponse withRetryAfter(const QByteArray &name, const QByteArray &value)
{
    HttpResponse response;
    response.statusCode = 429;
    response.headers = {{"Content-Type", "application/json"}, {name, value}};
    return response;
}
}  // namespace

class TestRetryAfter final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void retryAfterInterval_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<double>("expected");  // negative: none
        const double none = -1;
        // Values above 300 s (3600, inf, 1e400, a date ten minutes ahead) answer 300, while
        // negatives and past dates answer 0.
        QTest::newRow("120") << QByteArray("120") << 120.0;
        QTest::newRow("blanks around") << QByteArray("  120 \t") << 120.0;
        // Blanks of the kinds named by the rows are trimmed, but the two line-break rows show that
        // a line break at either end makes the value invalid.
        QTest::newRow("no-break space around") << QByteArray("\xc2\xa0"
                                                             "120\xe2\x80\x83")
                                               << 120.0;
        QTest::newRow("fraction kept") << QByteArray("1.5") << 1.5;
        QTest::newRow("zero") << QByteArray("0") << 0.0;
        QTest::newRow("negative") << QByteArray("-3") << 0.0;
        QTest::newRow("negative zero") << QByteArray("-0") << 0.0;
        QTest::newRow("above the cap") << QByteArray("3600") << 300.0;
        QTest::newRow("exponent") << QByteArray("1e2") << 100.0;
        QTest::newRow("plus sign") << QByteArray("+5") << 5.0;
        QTest::newRow("leading point") << QByteArray(".5") << 0.5;
        QTest::newRow("hexadecimal as strtod reads it") << QByteArray("0x10") << 16.0;
        QTest::newRow("infinity") << QByteArray("inf") << 300.0;
        QTest::newRow("overflow") << QByteArray("1e400") << 300.0;
        // nan answers none, while inf is clamped to 300.
        QTest::newRow("not a number") << QByteArray("nan") << none;
        QTest::newRow("letter after the number") << QByteArray("120a") << none;
        QTest::newRow("comma decimal") << QByteArray("1,5") << none;
        QTest::newRow("leading line break") << QByteArray("\n120") << none;
        QTest::newRow("trailing line break") << QByteArray("120\r\n") << none;
        QTest::newRow("empty") << QByteArray("") << none;
        QTest::newRow("blanks only") << QByteArray("   ") << none;
        // Date rows subtract kNow: 12:00:42 GMT is 42 s ahead; 14:02 at GMT+02:00 is 12:02 UTC, or
        // 120 s; 05:03 PDT (UTC−7) is 12:03 UTC, or 180 s.
        QTest::newRow("date 42 s ahead") << QByteArray("Wed, 01 May 2024 12:00:42 GMT") << 42.0;
        QTest::newRow("date in the past") << QByteArray("Tue, 30 Apr 2024 12:00:00 GMT") << 0.0;
        QTest::newRow("date ten minutes ahead") << QByteArray("Wed, 01 May 2024 12:10:00 GMT") << 300.0;
        QTest::newRow("date in UTC") << QByteArray("Wed, 01 May 2024 12:01:00 UTC") << 60.0;
        QTest::newRow("date with a GMT offset") << QByteArray("Wed, 01 May 2024 14:02:00 GMT+02:00") << 120.0;
        QTest::newRow("date in a US zone") << QByteArray("Wed, 01 May 2024 05:03:00 PDT") << 180.0;
        // Unlike a number, a date is not trimmed, so a single leading or trailing blank makes it
        // invalid.
        QTest::newRow("date with a leading blank") << QByteArray(" Wed, 01 May 2024 12:00:42 GMT") << none;
        QTest::newRow("date with a trailing blank") << QByteArray("Wed, 01 May 2024 12:00:42 GMT ") << none;
        QTest::newRow("date of another pattern") << QByteArray("2024-05-01T12:00:42Z") << none;
        QTest::newRow("date without a zone") << QByteArray("Wed, 01 May 2024 12:00:42") << none;
        QTest::newRow("date with an unknown zone") << QByteArray("Wed, 01 May 2024 12:00:42 XYZ") << none;
        QTest::newRow("impossible day") << QByteArray("Fri, 31 Feb 2024 12:00:42 GMT") << none;
        QTest::newRow("impossible hour") << QByteArray("Wed, 01 May 2024 24:00:42 GMT") << none;
        QTest::newRow("unknown month") << QByteArray("Wed, 01 Mai 2024 12:00:42 GMT") << none;
    }
    void retryAfterInterval()
    {
        QFETCH(QByteArray, value);
        QFETCH(double, expected);
        const auto delay = tessaloom::capture::retryAfterInterval(withRetryAfter("Retry-After", value), kNow);
        // On failure the message shows the delay that was answered.
        if (expected < 0) {
            QVERIFY2(!delay.has_value(), qPrintable(QString::number(delay.value_or(-1))));
        } else {
            QVERIFY(delay.has_value());
            QCOMPARE(*delay, expected);
        }
    }

    // A response without Retry-After answers none, and the header name is matched regardless of
    // case.
    void retryAfterInterval_absentOrOtherCaseName()
    {
        HttpResponse none;
        none.headers = {{"Content-Type", "text/plain"}};
        QVERIFY(!tessaloom::capture::retryAfterInterval(none, kNow).has_value());
        QCOMPARE(tessaloom::capture::retryAfterInterval(withRetryAfter("retry-after", "7"), kNow),
                 std::optional<double>(7));
        QCOMPARE(tessaloom::capture::retryAfterInterval(withRetryAfter("RETRY-AFTER", "7"), kNow),
                 std::optional<double>(7));
    }

    void retryAfterInterval_usesTheClock()
    {
        const QDateTime soon = QDateTime::currentDateTimeUtc().addSecs(60);
        // QLocale::c() keeps the day and month names in English whatever the system locale, so the
        // value is a valid HTTP date.
        const QByteArray header =
            QLocale::c().toString(soon, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1();
        const auto delay = tessaloom::capture::retryAfterInterval(withRetryAfter("Retry-After", header));
        QVERIFY(delay.has_value());
        // The format drops milliseconds, so the true delay is a little under 60 s; the lower bound
        // allows 5 s before the call reads the clock.
        QVERIFY2(*delay > 55 && *delay <= 60, qPrintable(QString::number(*delay)));
    }
};

QTEST_GUILESS_MAIN(TestRetryAfter)
#include "tst_retryafter.moc"
