#include "config/Config.h"
#include "common/LogCapture.h"

#include <QJsonObject>
#include <QTest>
#include <QThread>

#include <vector>

using namespace tessaloom::config;

namespace {
const QString kEnv = QStringLiteral("TESSALOOM_TEST_CONFIG_VALUE");
const QString kKey = QStringLiteral("TestValue");
}

class TestConfig final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { qunsetenv(kEnv.toLatin1().constData()); }

    void readConfig_data()
    {
        QTest::addColumn<QJsonObject>("info");
        QTest::addColumn<QVariant>("env"); // invalid: unset
        QTest::addColumn<QString>("expected");
        const QJsonObject text{{kKey, QStringLiteral("from-info")}};
        QTest::newRow("environment wins") << text << QVariant(QStringLiteral("from-env")) << QStringLiteral("from-env");
        QTest::newRow("empty environment falls back") << text << QVariant(QString()) << QStringLiteral("from-info");
        QTest::newRow("blanks count as set") << text << QVariant(QStringLiteral("  ")) << QStringLiteral("  ");
        QTest::newRow("not trimmed") << text << QVariant(QStringLiteral(" x\t")) << QStringLiteral(" x\t");
        QTest::newRow("non-ASCII environment") << text << QVariant(QStringLiteral("clé")) << QStringLiteral("clé");
        QTest::newRow("unset environment") << text << QVariant() << QStringLiteral("from-info");
        QTest::newRow("empty Info text is returned") << QJsonObject{{kKey, QString()}} << QVariant() << QString();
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
        if (env.isValid())
            qputenv(kEnv.toLatin1().constData(), env.toString().toLocal8Bit());
        QCOMPARE(tessaloom::config::readConfig(info, kKey, kEnv), expected);
    }

    void readConfig_usesTheCompiledInInfoValues()
    {
        QCOMPARE(tessaloom::config::readConfig(QStringLiteral("CFBundleIdentifier"), kEnv),
                 QStringLiteral(TESSALOOM_BUNDLE_ID));
        QCOMPARE(tessaloom::config::readConfig(QStringLiteral("NoSuchKey"), kEnv), QString());
    }

    void parseAPIBaseURL_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // null: none
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("http with port") << "http://127.0.0.1:8080" << "http://127.0.0.1:8080";
        QTest::newRow("https with prefix and slash") << "https://api.example.test/v1/" << "https://api.example.test/v1/";
        QTest::newRow("relative") << "api.example.test/v1" << QString();
        QTest::newRow("path only") << "/api" << QString();
        QTest::newRow("leading blank") << " https://api.example.test" << QString();
        QTest::newRow("trailing line break") << "https://api.example.test\n" << QString();
        QTest::newRow("space inside") << "https://api.exa mple.test" << QString();
        QTest::newRow("no scheme") << "://api.example.test" << QString();
    }
    void parseAPIBaseURL()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto url = tessaloom::config::parseAPIBaseURL(text);
        QCOMPARE(url.has_value(), !expected.isNull());
        if (url)
            QCOMPARE(url->toString(), expected);
    }

    // The process-wide values are computed once, by whichever thread asks first, and never re-read.
    void processValues_areComputedOnceFromTheEnvironment()
    {
        qputenv("IDENTITY_PUBLISHABLE_KEY", "  ");
        qputenv("TESSALOOM_API_BASE_URL", "http://127.0.0.1:9/v1");
        std::vector<QThread *> threads;
        QList<QString> keys(8);
        QList<std::optional<QUrl>> urls(8);
        for (int i = 0; i < 8; ++i) {
            threads.push_back(QThread::create([i, &keys, &urls] {
                keys[i] = publishableKey();
                urls[i] = apiBaseURL();
            }));
            threads.back()->start();
        }
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(keys[i], QStringLiteral("  "));
            QVERIFY(urls[i].has_value());
            QCOMPARE(urls[i]->toString(), QStringLiteral("http://127.0.0.1:9/v1"));
        }

        qputenv("IDENTITY_PUBLISHABLE_KEY", "changed");
        qunsetenv("TESSALOOM_API_BASE_URL");
        QCOMPARE(publishableKey(), QStringLiteral("  "));
        QCOMPARE(apiBaseURL()->toString(), QStringLiteral("http://127.0.0.1:9/v1"));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
