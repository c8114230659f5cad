/*
 * Tests the configuration lookups: readConfig, where a set environment variable wins over an Info
 * value; parseAPIBaseURL and ServiceURL::parse, which accept https or http to this computer and
 * name a fault otherwise; and the process-wide publishableKey and apiBaseURL values. Data-driven
 * slots receive their rows through QFETCH, and cleanup unsets the test variable after every row so
 * that one row's environment cannot leak into the next.
 */
#include "common/LogCapture.h"
#include "config/Config.h"
#include "config/ServiceURL.h"

#include <QJsonObject>
#include <QTest>
#include <QThread>

#include <vector>

using namespace tessaloom::config;

namespace {
const QString kEnv = QStringLiteral("TESSALOOM_TEST_CONFIG_VALUE");
const QString kKey = QStringLiteral("TestValue");
}  // namespace

class TestConfig final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // In data-driven tests this runs after each row, not only after each slot.
    void cleanup() { qunsetenv(kEnv.toLatin1().constData()); }

    void readConfig_data()
    {
        QTest::addColumn<QJsonObject>("info");
        // An invalid QVariant leaves the variable unset, whereas a null QString sets it to an
        // empty value.
        QTest::addColumn<QVariant>("env");  // invalid: unset
        QTest::addColumn<QString>("expected");
        const QJsonObject text{{kKey, QStringLiteral("from-info")}};
        QTest::newRow("environment wins") << text << QVariant(QStringLiteral("from-env")) << QStringLiteral("from-env");
        QTest::newRow("empty environment falls back") << text << QVariant(QString()) << QStringLiteral("from-info");
        // The rows show that only an empty value falls back to Info; blanks and surrounding
        // whitespace are returned untouched.
        QTest::newRow("blanks count as set") << text << QVariant(QStringLiteral("  ")) << QStringLiteral("  ");
        QTest::newRow("not trimmed") << text << QVariant(QStringLiteral(" x\t")) << QStringLiteral(" x\t");
        QTest::newRow("non-ASCII environment") << text << QVariant(QStringLiteral("clé")) << QStringLiteral("clé");
        QTest::newRow("unset environment") << text << QVariant() << QStringLiteral("from-info");
        QTest::newRow("empty Info text is returned") << QJsonObject{{kKey, QString()}} << QVariant() << QString();
        // Non-text Info values give a null string instead of being converted, so 8080 does not
        // become "8080".
        QTest::newRow("Info number is another type") << QJsonObject{{kKey, 8080}} << QVariant() << QString();
        QTest::newRow("Info Boolean is another type") << QJsonObject{{kKey, true}} << QVariant() << QString();
        QTest::newRow("Info null is another type") << QJsonObject{{kKey, QJsonValue::Null}} << QVariant() << QString();
        QTest::newRow("neither source") << QJsonObject{} << QVariant() << QString();
    }
    void readConfig()
    {
        QFETCH(QJsonObject, info);
        QFETCH(QVariant, env);
        QFETCH(QString, expected);
        // toLocal8Bit lets "clé" round-trip through the environment in the locale's encoding.
        if (env.isValid())
            qputenv(kEnv.toLatin1().constData(), env.toString().toLocal8Bit());
        QCOMPARE(tessaloom::config::readConfig(info, kKey, kEnv), expected);
    }

    // The two-argument overload reads the Info values compiled into the binary;
    // TESSALOOM_BUNDLE_ID comes from the build.
    void readConfig_usesTheCompiledInInfoValues()
    {
        QCOMPARE(tessaloom::config::readConfig(QStringLiteral("CFBundleIdentifier"), kEnv),
                 QStringLiteral(TESSALOOM_BUNDLE_ID));
        QCOMPARE(tessaloom::config::readConfig(QStringLiteral("NoSuchKey"), kEnv), QString());
    }

    // The base URL receives the session token with every request: https, or http to this computer.
    void parseAPIBaseURL_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");  // null: none
        QTest::addColumn<int>("fault");         // -1: usable, else a ServiceURLFault
        const int usable = -1;
        const int empty = int(ServiceURLFault::Empty);
        const int notAbsolute = int(ServiceURLFault::NotAbsolute);
        const int notSecure = int(ServiceURLFault::NotSecure);
        QTest::newRow("empty") << QString() << QString() << empty;
        // Usable rows expect normalised output: lower-case scheme and host, and IPv6 loopback
        // compressed to [::1].
        QTest::newRow("http to 127.0.0.1 with port") << "http://127.0.0.1:8080"
                                                     << "http://127.0.0.1:8080" << usable;
        QTest::newRow("http to 127.255.0.9") << "http://127.255.0.9/v1"
                                             << "http://127.255.0.9/v1" << usable;
        QTest::newRow("http to localhost") << "http://LocalHost:8080/v1/"
                                           << "http://localhost:8080/v1/" << usable;
        QTest::newRow("http to ::1") << "http://[::1]:8080"
                                     << "http://[::1]:8080" << usable;
        QTest::newRow("http to ::1 written out") << "http://[0:0:0:0:0:0:0:1]/"
                                                 << "http://[::1]/" << usable;
        QTest::newRow("https with prefix and slash") << "https://api.example.test/v1/"
                                                     << "https://api.example.test/v1/" << usable;
        QTest::newRow("upper-case scheme") << "HTTPS://api.example.test"
                                           << "https://api.example.test" << usable;
        QTest::newRow("http to a remote host") << "http://api.example.test" << QString() << notSecure;
        QTest::newRow("http to 128.0.0.1") << "http://128.0.0.1" << QString() << notSecure;
        QTest::newRow("http to a name under 127") << "http://127.0.0.1.example.test" << QString() << notSecure;
        QTest::newRow("http to a name under localhost") << "http://localhost.example.test" << QString() << notSecure;
        QTest::newRow("http to 0.0.0.0") << "http://0.0.0.0:8080" << QString() << notSecure;
        QTest::newRow("ftp") << "ftp://api.example.test" << QString() << notSecure;
        // These have no host, so they fail as NotAbsolute before the scheme is judged.
        QTest::newRow("file") << "file:///etc/passwd" << QString() << notAbsolute;
        QTest::newRow("javascript") << "javascript:alert(1)" << QString() << notAbsolute;
        QTest::newRow("https without a host") << "https:/v1" << QString() << notAbsolute;
        QTest::newRow("relative") << "api.example.test/v1" << QString() << notAbsolute;
        QTest::newRow("path only") << "/api" << QString() << notAbsolute;
        // Nothing is trimmed: whitespace anywhere in the text makes it NotAbsolute.
        QTest::newRow("leading blank") << " https://api.example.test" << QString() << notAbsolute;
        QTest::newRow("trailing line break") << "https://api.example.test\n" << QString() << notAbsolute;
        QTest::newRow("space inside") << "https://api.exa mple.test" << QString() << notAbsolute;
        QTest::newRow("no scheme") << "://api.example.test" << QString() << notAbsolute;
    }
    void parseAPIBaseURL()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(int, fault);
        const auto url = tessaloom::config::parseAPIBaseURL(text);
        // A URL must come back exactly when the row expects text.
        QCOMPARE(url.has_value(), !expected.isNull());
        if (url)
            QCOMPARE(url->toString(), expected);
        // The fault is read from ServiceURL::parse separately and compared as an int, with -1
        // standing for no fault.
        const ServiceURL parsed = ServiceURL::parse(text);
        QCOMPARE(parsed.fault ? int(*parsed.fault) : -1, fault);
    }

    // The process-wide values are computed once, by whichever thread asks first, and never re-read.
    void processValues_areComputedOnceFromTheEnvironment()
    {
        // Relies on no earlier slot in this binary having asked for these values; the blank key
        // checks that, as with readConfig, it is kept untrimmed.
        qputenv("IDENTITY_PUBLISHABLE_KEY", "  ");
        qputenv("TESSALOOM_API_BASE_URL", "http://127.0.0.1:9/v1");
        std::vector<QThread *> threads;
        // Sized to 8 up front and each thread writes only its own index, so the lists are never
        // resized while threads write.
        QList<QString> keys(8);
        QList<std::optional<QUrl>> urls(8);
        for (int i = 0; i < 8; ++i) {
            threads.push_back(QThread::create([i, &keys, &urls] {
                keys[i] = publishableKey();
                urls[i] = apiBaseURL();
            }));
            threads.back()->start();
        }
        // Results are read only after every thread is waited on and deleted.
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(keys[i], QStringLiteral("  "));
            QVERIFY(urls[i].has_value());
            QCOMPARE(urls[i]->toString(), QStringLiteral("http://127.0.0.1:9/v1"));
        }

        // Changing and unsetting the environment afterwards must leave both values as first
        // computed.
        qputenv("IDENTITY_PUBLISHABLE_KEY", "changed");
        qunsetenv("TESSALOOM_API_BASE_URL");
        QCOMPARE(publishableKey(), QStringLiteral("  "));
        QCOMPARE(apiBaseURL()->toString(), QStringLiteral("http://127.0.0.1:9/v1"));
    }
};

// QTEST_GUILESS_MAIN builds a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
