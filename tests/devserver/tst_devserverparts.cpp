// The stand-in server's building blocks: token cryptography, fault counting and deck decoration.
#include "Crypto.h"
#include "Faults.h"
#include "Jwt.h"
#include "Options.h"
#include "TessaloomApi.h"

#include <QTest>

namespace {

// Copies the digest's raw bytes into a QByteArray and hex-encodes them in lowercase, so a result
// can be compared directly with the hex strings in the data tables.
QByteArray hex(const devserver::Sha256Digest &digest)
{
    return QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size())).toHex();
}

}  // namespace

// A Qt Test fixture: each slot ending in _data adds the rows for the slot of the same name without
// the suffix, and QTest runs that slot once per row, fetching the columns by name.
class TestDevServerParts final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sha256_matchesPublishedVectors_data();
    void sha256_matchesPublishedVectors();
    void hmac_matchesRfc4231_data();
    void hmac_matchesRfc4231();
    void base64Url_roundTripsAndRejectsForeignCharacters();
    void jwt_verifiesOnlyUntamperedTokens();
    void faults_countDownAndKeepAlways();
    void decorate_followsDocumentedRules_data();
    void decorate_followsDocumentedRules();
    void parseOptions_readsEachSwitch_data();
    void parseOptions_readsEachSwitch();
};

// The rows cover empty input, a short input, a 56-byte input whose padding byte and 8-byte length
// overflow one 64-byte block and so force a second block, and a million bytes to exercise long
// inputs.
void TestDevServerParts::sha256_matchesPublishedVectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("empty") << QByteArray()
                           << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    QTest::newRow("million a") << QByteArray(1000000, 'a')
                               << QByteArray("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void TestDevServerParts::sha256_matchesPublishedVectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    // The view is given an explicit size, so bytes are read by length and never stop at a NUL; no
    // copy of the million-byte input is made.
    QCOMPARE(hex(devserver::sha256(std::string_view(input.constData(), size_t(input.size())))), digest);
}

// The last row's key of 131 bytes is longer than SHA-256's 64-byte block, so HMAC must hash the
// key down first; the other rows use keys that fit in one block.
void TestDevServerParts::hmac_matchesRfc4231_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("mac");
    QTest::newRow("case 1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                            << QByteArray("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    QTest::newRow("case 2") << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                            << QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    QTest::newRow("case 6, long key") << QByteArray(131, '\xaa')
                                      << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
                                      << QByteArray("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

void TestDevServerParts::hmac_matchesRfc4231()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, mac);
    // Key and data both go in as length-bounded views, and the MAC is compared in hex like the
    // digests above.
    QCOMPARE(hex(devserver::hmacSha256(std::string_view(key.constData(), size_t(key.size())),
                                       std::string_view(data.constData(), size_t(data.size())))),
             mac);
}

void TestDevServerParts::base64Url_roundTripsAndRejectsForeignCharacters()
{
    // Lengths 0 to 3 give each remainder of a length divided by 3, so every tail shape of the
    // encoding is tried; the last string is built with an explicit length so that its embedded NUL
    // and high bytes survive.
    for (const std::string &raw :
         {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\x00\x01", 4)}) {
        const std::string encoded = devserver::base64UrlEncode(raw);
        // The encoding must stay within the URL alphabet and carry no padding.
        QVERIFY(encoded.find_first_of("+/=") == std::string::npos);
        QCOMPARE(devserver::base64UrlDecode(encoded), std::optional<std::string>(raw));
    }
    // Worked example: bits 11111011 11111111 split into 111110 111111 1111(00), which are indices
    // 62, 63 and 60, giving '-', '_' and '8' with no padding.
    QCOMPARE(devserver::base64UrlEncode("\xfb\xff"), std::string("-_8"));
    // '+' belongs to the standard alphabet, not the URL one, so decoding must fail.
    QVERIFY(!devserver::base64UrlDecode("ab+c"));
    // Five characters leave one character of 6 bits at the end, which no byte count can produce,
    // so the length alone is rejected.
    QVERIFY(!devserver::base64UrlDecode("abcde"));
}

void TestDevServerParts::jwt_verifiesOnlyUntamperedTokens()
{
    const nlohmann::json claims = {{"sub", "user_1"}, {"exp", 42}};
    const std::string token = devserver::signJwt(claims, "key");
    // A round trip must give back exactly the claims that were signed.
    QVERIFY(devserver::verifyJwt(token, "key") == std::optional<nlohmann::json>(claims));
    QVERIFY(!devserver::verifyJwt(token, "other key"));
    std::string tampered = token;
    // Flips the lowest bit of the first payload character, right after the first dot, so the
    // header still parses but the signature no longer covers the payload.
    tampered[tampered.find('.') + 1] ^= 1;
    QVERIFY(!devserver::verifyJwt(tampered, "key"));
    // A fourth segment makes the token malformed, even though its first three parts are valid.
    QVERIFY(!devserver::verifyJwt(token + ".x", "key"));
    QVERIFY(!devserver::verifyJwt("", "key"));
    // A token that says "none" is refused even with a matching MAC over its parts.
    const std::string none =
        devserver::base64UrlEncode(R"({"alg":"none"})") + '.' + devserver::base64UrlEncode(claims.dump());
    // The MAC uses the right key over header.payload, so only the refusal of the "none" algorithm
    // can reject this token.
    const auto mac = devserver::hmacSha256("key", none);
    QVERIFY(!devserver::verifyJwt(none + '.' + devserver::base64UrlEncode(std::string(mac.begin(), mac.end())), "key"));
}

void TestDevServerParts::faults_countDownAndKeepAlways()
{
    devserver::Faults faults;
    // apply returns no value on success and an error otherwise; here the Api scope gets one drop,
    // a 5xx failure on every request and a retry_after of 3.
    QVERIFY(!faults.apply({{"drop", 1}, {"fail_5xx", "always"}, {"retry_after", 3}}));
    // The first Api request uses up the single drop.
    QCOMPARE(int(faults.next(devserver::FaultScope::Api).kind), int(devserver::FaultKind::Drop));
    // Once the drop is spent, "always" answers 503 every time; three rounds show that this count
    // never runs down.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(faults.next(devserver::FaultScope::Api).status, 503);
    // These settings leave the Identity scope without any fault.
    QCOMPARE(int(faults.next(devserver::FaultScope::Identity).kind), int(devserver::FaultKind::None));
    // A negative count is refused with an error.
    QVERIFY(faults.apply({{"fail_5xx", -1}}).has_value());
    // After the refused apply, the earlier retry_after is still reported, as the string "3".
    QVERIFY(faults.toJson()["api"]["retry_after"] == nlohmann::json("3"));
    faults.reset();
    // After reset, Api requests get no fault again.
    QCOMPARE(int(faults.next(devserver::FaultScope::Api).kind), int(devserver::FaultKind::None));
    // "always" maps to the kAlways value; only plain digits parse, so a trailing letter or a sign
    // fails.
    QCOMPARE(devserver::parseFaultCount("always"), std::optional<int>(devserver::FaultSettings::kAlways));
    QCOMPARE(devserver::parseFaultCount("3"), std::optional<int>(3));
    QVERIFY(!devserver::parseFaultCount("3x"));
    QVERIFY(!devserver::parseFaultCount("-1"));
}

void TestDevServerParts::decorate_followsDocumentedRules_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("project");
    // A short title with no other cue gets the quick-win tag.
    QTest::newRow("short") << QStringLiteral("Call mum") << QStringLiteral("quick-win") << QStringLiteral("ready")
                           << QStringLiteral("");
    // A title that both waits and is due today expects the waiting tag, and this is the only row
    // whose status is not ready.
    QTest::newRow("waiting wins") << QStringLiteral("Waiting on legal, due today") << QStringLiteral("waiting")
                                  << QStringLiteral("waiting") << QStringLiteral("");
    QTest::newRow("due") << QStringLiteral("Send the quarterly report tomorrow") << QStringLiteral("due-soon")
                         << QStringLiteral("ready") << QStringLiteral("");
    QTest::newRow("blocks") << QStringLiteral("This blocks the whole migration project") << QStringLiteral("blocks")
                            << QStringLiteral("ready") << QStringLiteral("");
    QTest::newRow("plain long") << QStringLiteral("Think about the roadmap for next year") << QStringLiteral("")
                                << QStringLiteral("ready") << QStringLiteral("");
    // A '#' followed by a word names the project, and the short title still gets quick-win.
    QTest::newRow("project") << QStringLiteral("Fix login #web-app") << QStringLiteral("quick-win")
                             << QStringLiteral("ready") << QStringLiteral("web-app");
    // A '#' followed by a space names no project.
    QTest::newRow("lone hash") << QStringLiteral("Item # with a long enough title") << QStringLiteral("")
                               << QStringLiteral("ready") << QStringLiteral("");
}

void TestDevServerParts::decorate_followsDocumentedRules()
{
    QFETCH(QString, title);
    QFETCH(QString, tag);
    QFETCH(QString, status);
    QFETCH(QString, project);
    const devserver::DeckDecoration d = devserver::decorate(title.toStdString());
    // value_or("") turns an absent tag or project into an empty string, so the rows use "" to mean
    // none.
    QCOMPARE(QString::fromStdString(d.microTag.value_or("")), tag);
    QCOMPARE(QString::fromStdString(d.status), status);
    QCOMPARE(QString::fromStdString(d.projectName.value_or("")), project);
}

void TestDevServerParts::parseOptions_readsEachSwitch_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");  // empty: parsed
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("statePath");
    QTest::addColumn<bool>("fresh");
    QTest::addColumn<int>("drops");
    // Each row lists port, state path, fresh flag and drop count; error rows fill them with
    // placeholders that are never checked.
    QTest::newRow("defaults") << QStringList{} << QString() << 47311 << QString() << false << 0;
    QTest::newRow("any free port") << QStringList{"--port", "0"} << QString() << 0 << QString() << false << 0;
    QTest::newRow("inline value") << QStringList{"--port=8080"} << QString() << 8080 << QString() << false << 0;
    QTest::newRow("state and fresh") << QStringList{"--state", "/tmp/s.json", "--fresh"} << QString() << 47311
                                     << "/tmp/s.json" << true << 0;
    // The row expects "always" to be stored in drops as -1.
    QTest::newRow("a count") << QStringList{"--drop", "always"} << QString() << 47311 << QString() << false << -1;
    QTest::newRow("port out of range") << QStringList{"--port", "70000"} << "--port: expected a port number 0..65535"
                                       << 0 << QString() << false << 0;
    QTest::newRow("value missing") << QStringList{"--state"} << "--state needs a value" << 0 << QString() << false << 0;
    QTest::newRow("empty state path") << QStringList{"--state="} << "--state: expected a file" << 0 << QString()
                                      << false << 0;
    QTest::newRow("unknown") << QStringList{"--nope"} << "unknown option --nope" << 0 << QString() << false << 0;
    QTest::newRow("value on a switch") << QStringList{"--fresh=yes"} << "unknown option --fresh" << 0 << QString()
                                       << false << 0;
}

void TestDevServerParts::parseOptions_readsEachSwitch()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    // argv[0] is a program name, as a real command line would have, and storage owns every string
    // whose c_str pointer goes into argv.
    std::vector<std::string> storage{"tessaloom-devserver"};
    for (const QString &argument : std::as_const(arguments))
        storage.push_back(argument.toStdString());
    // argv is filled only after storage is complete, because a push_back on storage could move its
    // strings and leave earlier c_str pointers dangling.
    std::vector<const char *> argv;
    for (const std::string &argument : storage)
        argv.push_back(argument.c_str());
    const devserver::ParsedOptions parsed = devserver::parseOptions(int(argv.size()), argv.data());
    QCOMPARE(QString::fromStdString(parsed.error.value_or(std::string())), error);
    // On an expected error the parsed options are not compared.
    if (!error.isEmpty())
        return;
    // QTEST compares each field with the current row's column of the given name.
    QTEST(parsed.options.port, "port");
    QTEST(QString::fromStdString(parsed.options.statePath), "statePath");
    QTEST(parsed.options.fresh, "fresh");
    QTEST(parsed.options.faults.drops, "drops");
}

// A main that creates no QApplication, since none of these tests needs one.
QTEST_APPLESS_MAIN(TestDevServerParts)
#include "tst_devserverparts.moc"
