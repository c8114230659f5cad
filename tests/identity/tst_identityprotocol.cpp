// Reading the identity service's answers and the stored session, and checking the service URL.
#include "capture/HttpSession.h"
#include "platform/identity/IdentityProtocol.h"
#include "platform/identity/IdentityServiceUrl.h"

#include <QTest>

using namespace tessaloom::platform;
namespace protocol = tessaloom::platform::identity_protocol;

namespace {

// Token body shared by session(): jwt "a.b.c" with 60 seconds of life, the values the success test
// expects back.
const QByteArray kToken = R"({"jwt":"a.b.c","expires_in":60})";

// Wraps a session's JSON text in a sign-in answer with status "complete", the shape that
// parseCompletedSignIn reads.
QByteArray completed(const QByteArray &session)
{
    return R"({"object":"sign_in","id":"sia_1","status":"complete","session":)" + session + "}";
}

// Assembles a session object by concatenating text. Each argument is pasted in as raw JSON, so a
// row can pass "null", a number or a quoted text to vary one field. By default it gives user_1
// with an e-mail, the secret "s3cret" and kToken.
QByteArray session(const QByteArray &user = R"({"id":"user_1","primary_email":"ada@example.com"})",
                   const QByteArray &secret = R"("s3cret")", const QByteArray &token = kToken)
{
    return R"({"id":"sess_1","user":)" + user + R"(,"refresh_secret":)" + secret + R"(,"token":)" + token + "}";
}

}  // namespace

class TestIdentityProtocol final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void safeIdentifier_data();
    void safeIdentifier();
    void completedSignIn_readsSessionUserAndToken();
    void completedSignIn_malformed_isRefusedWithReason_data();
    void completedSignIn_malformed_isRefusedWithReason();
    void token_malformed_isRefused_data();
    void token_malformed_isRefused();
    void token_lifetime_isCapped();
    void signIn_idMustBeSafeForAPath_data();
    void signIn_idMustBeSafeForAPath();
    void errorBody_givesServiceError_data();
    void errorBody_givesServiceError();
    void storedSession_roundTripsAndRejectsDamage_data();
    void storedSession_roundTripsAndRejectsDamage();
    void serviceUrl_requiresHttpsExceptLoopback_data();
    void serviceUrl_requiresHttpsExceptLoopback();
    void appendingPathSegments_keepsPrefixAndEncodes();
};

// One well-formed completed sign-in must yield every field unchanged. A null primary_email is then
// accepted and read as an empty e-mail, not refused.
void TestIdentityProtocol::completedSignIn_readsSessionUserAndToken()
{
    const auto parsed = protocol::parseCompletedSignIn(completed(session()));
    // On failure, QVERIFY2 prints the parser's refusal text, so a broken run shows why.
    QVERIFY2(parsed, qPrintable(parsed ? QString() : parsed.error()));
    QCOMPARE(parsed->id, QStringLiteral("sess_1"));
    QCOMPARE(parsed->user, (IdentityUser{QStringLiteral("user_1"), QStringLiteral("ada@example.com")}));
    QCOMPARE(parsed->refreshSecret, QStringLiteral("s3cret"));
    QCOMPARE(parsed->token.jwt, QStringLiteral("a.b.c"));
    QCOMPARE(parsed->token.expiresIn, std::chrono::seconds(60));

    const auto noEmail = protocol::parseCompletedSignIn(completed(session(R"({"id":"user_1","primary_email":null})")));
    QVERIFY(noEmail);
    QVERIFY(noEmail->user.primaryEmail.isEmpty());
}

// Each row pairs a malformed body with a fragment that the refusal must contain. The fragments
// name the field at fault, so each row also checks which check caught the body.
void TestIdentityProtocol::completedSignIn_malformed_isRefusedWithReason_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not json") << QByteArray("<html>") << QStringLiteral("not a JSON object");
    QTest::newRow("array") << QByteArray("[1]") << QStringLiteral("not a JSON object");
    // The \xff byte makes the body invalid UTF-8, and it is refused the same way as text that is
    // not JSON.
    QTest::newRow("invalid utf-8") << QByteArray("{\"id\":\"\xff\"}") << QStringLiteral("not a JSON object");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("not a JSON object");
    QTest::newRow("needs another step") << QByteArray(R"({"id":"sia_1","status":"needs_second_factor"})")
                                        << QStringLiteral("not complete");
    QTest::newRow("no session") << QByteArray(R"({"id":"sia_1","status":"complete"})")
                                << QStringLiteral("the session is missing");
    QTest::newRow("session not object") << completed("\"sess_1\"") << QStringLiteral("the session is missing");
    // replace turns the session id "sess_1" into "../x", an id that could change a request's path.
    QTest::newRow("session id with slash")
        << completed(session().replace("sess_1", "../x")) << QStringLiteral("session's id");
    QTest::newRow("no user") << completed(R"({"id":"sess_1","refresh_secret":"s","token":{"jwt":"a","expires_in":5}})")
                             << QStringLiteral("session's user");
    QTest::newRow("user id number") << completed(session(R"({"id":7})")) << QStringLiteral("user's id");
    QTest::newRow("email number") << completed(session(R"({"id":"u","primary_email":3})"))
                                  << QStringLiteral("primary_email");
    // A null secret and a secret containing a line break are both refused under the refresh_secret
    // name.
    QTest::newRow("secret null") << completed(session(R"({"id":"u"})", "null")) << QStringLiteral("refresh_secret");
    QTest::newRow("secret with newline") << completed(session(R"({"id":"u"})", R"("a\nb")"))
                                         << QStringLiteral("refresh_secret");
    QTest::newRow("token missing") << completed(R"({"id":"sess_1","user":{"id":"u"},"refresh_secret":"s"})")
                                   << QStringLiteral("token");
    // An empty jwt is refused, and so is expires_in given as the text "60" instead of a number.
    QTest::newRow("jwt empty") << completed(session(R"({"id":"u"})", R"("s")", R"({"jwt":"","expires_in":5})"))
                               << QStringLiteral("jwt");
    QTest::newRow("expiry text") << completed(session(R"({"id":"u"})", R"("s")", R"({"jwt":"a","expires_in":"60"})"))
                                 << QStringLiteral("expires_in");
}

void TestIdentityProtocol::completedSignIn_malformed_isRefusedWithReason()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);
    const auto parsed = protocol::parseCompletedSignIn(body);
    QVERIFY(!parsed);
    // The check is contains, not equality: only the fragment is fixed, and the rest of the wording
    // may change.
    QVERIFY2(parsed.error().contains(reason), qPrintable(parsed.error()));
    // The texts it refuses never end up in the description.
    QVERIFY(!parsed.error().contains(QLatin1String("s3cret")));
}

// Rows for parseToken. The jwt must be a text, and the rows refuse a blank and a non-ASCII letter
// in it. expires_in must be a positive number: missing, zero, negative and null are all refused.
void TestIdentityProtocol::token_malformed_isRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("not json") << QByteArray("ok");
    QTest::newRow("jwt number") << QByteArray(R"({"jwt":5,"expires_in":5})");
    QTest::newRow("jwt with blank") << QByteArray(R"({"jwt":"a b","expires_in":5})");
    QTest::newRow("jwt non-ascii") << QByteArray(R"({"jwt":"é","expires_in":5})");
    QTest::newRow("no expiry") << QByteArray(R"({"jwt":"a"})");
    QTest::newRow("zero expiry") << QByteArray(R"({"jwt":"a","expires_in":0})");
    QTest::newRow("negative expiry") << QByteArray(R"({"jwt":"a","expires_in":-5})");
    QTest::newRow("null expiry") << QByteArray(R"({"jwt":"a","expires_in":null})");
}

void TestIdentityProtocol::token_malformed_isRefused()
{
    QFETCH(QByteArray, body);
    QVERIFY(!protocol::parseToken(body));
}

// Lifetimes are clamped, not refused: 1e300 becomes kMaxTokenLifetime, and fractions are cut
// toward zero, so 59.9 gives 59 seconds.
void TestIdentityProtocol::token_lifetime_isCapped()
{
    const auto huge = protocol::parseToken(R"({"jwt":"a","expires_in":1e300})");
    QVERIFY(huge);
    QCOMPARE(huge->expiresIn, protocol::kMaxTokenLifetime);
    const auto fraction = protocol::parseToken(R"({"jwt":"a","expires_in":59.9})");
    QVERIFY(fraction);
    QCOMPARE(fraction->expiresIn, std::chrono::seconds(59));
}

// Sign-in ids go into request paths. Letters, digits, _ and - are accepted. Empty, "..", a slash,
// a query, a percent escape and 129 characters are refused.
void TestIdentityProtocol::signIn_idMustBeSafeForAPath_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << QStringLiteral("sia_AZaz09-_") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("dot dot") << QStringLiteral("..") << false;
    QTest::newRow("slash") << QStringLiteral("a/b") << false;
    QTest::newRow("query") << QStringLiteral("a?b=c") << false;
    QTest::newRow("percent") << QStringLiteral("a%2Fb") << false;
    QTest::newRow("too long") << QString(129, QLatin1Char('a')) << false;
}

void TestIdentityProtocol::signIn_idMustBeSafeForAPath()
{
    QFETCH(QString, id);
    QFETCH(bool, accepted);
    // The id is pasted into the JSON without escaping; every row uses characters that need none.
    const QByteArray body = R"({"id":")" + id.toUtf8() + R"(","status":"needs_first_factor"})";
    QCOMPARE(bool(protocol::parseSignIn(body)), accepted);
}

// Per row: whether the body is a service error, its code, the text shown to the user, and whether
// it means the session is no longer authorized.
void TestIdentityProtocol::errorBody_givesServiceError_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("isError");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("unauthorized");
    // When both texts are present, long_message is the one shown.
    QTest::newRow("long message wins") << QByteArray(
        R"({"error":{"code":"form_code_incorrect","message":"Incorrect code","long_message":"Try again."}})")
                                       << true << QStringLiteral("form_code_incorrect") << QStringLiteral("Try again.")
                                       << false;
    QTest::newRow("message only") << QByteArray(
        R"({"error":{"code":"form_param_missing","message":"Email address is required."}})")
                                  << true << QStringLiteral("form_param_missing")
                                  << QStringLiteral("Email address is required.") << false;
    // authentication_invalid and resource_not_found are the codes in these rows that mean
    // unauthorized; the other codes do not.
    QTest::newRow("gone") << QByteArray(R"({"error":{"code":"authentication_invalid","message":"x"}})") << true
                          << QStringLiteral("authentication_invalid") << QStringLiteral("x") << true;
    QTest::newRow("not found") << QByteArray(R"({"error":{"code":"resource_not_found","message":"x"}})") << true
                               << QStringLiteral("resource_not_found") << QStringLiteral("x") << true;
    // With neither message nor long_message, the description falls back to a generic sentence that
    // names the code.
    QTest::newRow("no texts") << QByteArray(R"({"error":{"code":"odd"}})") << true << QStringLiteral("odd")
                              << QStringLiteral("The identity service reported an error (odd).") << false;
    // Without a code, with error as a plain text, or with a body that is not JSON, parseErrorBody
    // gives no error at all.
    QTest::newRow("no code") << QByteArray(R"({"error":{"message":"x"}})") << false << QStringLiteral("")
                             << QStringLiteral("") << false;
    QTest::newRow("error text") << QByteArray(R"({"error":"x"})") << false << QStringLiteral("") << QStringLiteral("")
                                << false;
    QTest::newRow("html") << QByteArray("<h1>502</h1>") << false << QStringLiteral("") << QStringLiteral("") << false;
}

void TestIdentityProtocol::errorBody_givesServiceError()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, isError);
    QFETCH(QString, code);
    QFETCH(QString, description);
    QFETCH(bool, unauthorized);
    const auto error = protocol::parseErrorBody(body);
    QCOMPARE(error.has_value(), isError);
    // Rows that are not errors stop after the has_value check; their code and description columns
    // are unused.
    if (!error)
        return;
    QCOMPARE(int(error->kind), int(IdentityError::Kind::Service));
    QCOMPARE(error->code, code);
    QCOMPARE(error->localizedDescription(), description);
    QCOMPARE(error->meansUnauthorized(), unauthorized);
}

// Rows start from a valid encoding and damage one part each. The replace patterns assume the
// encoder writes keys and values with no spaces, as in "version":1.
void TestIdentityProtocol::storedSession_roundTripsAndRejectsDamage_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("readable");
    const protocol::StoredSession session{QStringLiteral("https://id.example.com"),
                                          QStringLiteral("sess_1"),
                                          QStringLiteral("secret"),
                                          {QStringLiteral("user_1"), QStringLiteral("a@b.c")}};
    const QByteArray good = protocol::encodeStoredSession(session);
    QTest::newRow("as written") << good << true;
    // Cutting the bytes in half ends the JSON in the middle of an object.
    QTest::newRow("truncated") << good.left(good.size() / 2) << false;
    // A version other than 1 is refused even though the rest is intact.
    QTest::newRow("other version") << QByteArray(good).replace("\"version\":1", "\"version\":2") << false;
    QTest::newRow("no secret") << QByteArray(good).replace("\"refresh_secret\"", "\"other\"") << false;
    QTest::newRow("no user id") << QByteArray(good).replace("\"id\":\"user_1\"", "\"id\":1") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

// Every readable row comes from the same session, so its fields are compared with fixed values.
void TestIdentityProtocol::storedSession_roundTripsAndRejectsDamage()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, readable);
    const auto parsed = protocol::parseStoredSession(data);
    QCOMPARE(bool(parsed), readable);
    if (readable) {
        QCOMPARE(parsed->sessionId, QStringLiteral("sess_1"));
        QCOMPARE(parsed->refreshSecret, QStringLiteral("secret"));
        QCOMPARE(parsed->user.primaryEmail, QStringLiteral("a@b.c"));
        QCOMPARE(parsed->serviceUrl, QStringLiteral("https://id.example.com"));
    }
}

void TestIdentityProtocol::serviceUrl_requiresHttpsExceptLoopback_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("usable");
    QTest::newRow("https") << QStringLiteral("https://id.example.com/") << true;
    QTest::newRow("https with prefix") << QStringLiteral("https://example.com/identity") << true;
    QTest::newRow("http loopback") << QStringLiteral("http://127.0.0.1:4000/") << true;
    QTest::newRow("http localhost") << QStringLiteral("http://localhost:4000") << true;
    QTest::newRow("http ipv6 loopback") << QStringLiteral("http://[::1]:4000/") << true;
    QTest::newRow("http remote") << QStringLiteral("http://id.example.com/") << false;
    QTest::newRow("http loopback lookalike") << QStringLiteral("http://127.0.0.1.example.com/") << false;
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("relative") << QStringLiteral("/v1") << false;
    // A URL with a scheme and a path but no host is refused.
    QTest::newRow("no host") << QStringLiteral("https:///v1") << false;
}

void TestIdentityProtocol::serviceUrl_requiresHttpsExceptLoopback()
{
    QFETCH(QString, url);
    QFETCH(bool, usable);
    const auto parsed = identityServiceBaseUrl(url);
    QCOMPARE(bool(parsed), usable);
    // Every refusal names the IDENTITY_SERVICE_URL setting, so its text points to what needs to be
    // set.
    if (!usable)
        QVERIFY(parsed.error().contains(QLatin1String("IDENTITY_SERVICE_URL")));
}

// Segments are joined onto the base path, and a trailing slash on the base does not double. Each
// segment is encoded as a whole, so "a/b?c" stays one segment with %2F and %3F instead of adding a
// path part and a query.
void TestIdentityProtocol::appendingPathSegments_keepsPrefixAndEncodes()
{
    QCOMPARE(tessaloom::capture::appendingPathSegments(QUrl(QStringLiteral("https://e.com/id")),
                                                       {QStringLiteral("v1"), QStringLiteral("sign_ins")}),
             QUrl(QStringLiteral("https://e.com/id/v1/sign_ins")));
    QCOMPARE(
        tessaloom::capture::appendingPathSegments(QUrl(QStringLiteral("https://e.com/id/")), {QStringLiteral("v1")}),
        QUrl(QStringLiteral("https://e.com/id/v1")));
    QCOMPARE(tessaloom::capture::appendingPathSegments(QUrl(QStringLiteral("https://e.com")), {QStringLiteral("a/b?c")})
                 .toString(QUrl::FullyEncoded),
             QStringLiteral("https://e.com/a%2Fb%3Fc"));
}

// Accepted: 1 to 128 characters, each an ASCII letter, an ASCII digit, _ or -. Letters and digits
// beyond ASCII, blanks, line breaks, slashes, queries and percent escapes are refused.
void TestIdentityProtocol::safeIdentifier_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("safe");
    QTest::newRow("letters, digits, _ and -") << QStringLiteral("sess_2Abc-9") << true;
    QTest::newRow("one character") << QStringLiteral("x") << true;
    // 128 is the longest accepted length; 129 fails.
    QTest::newRow("128 characters") << QString(128, QLatin1Char('a')) << true;
    QTest::newRow("129 characters") << QString(129, QLatin1Char('a')) << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("a path") << QStringLiteral("../x") << false;
    QTest::newRow("a slash") << QStringLiteral("a/b") << false;
    QTest::newRow("escaped") << QStringLiteral("%2e%2e") << false;
    QTest::newRow("a query") << QStringLiteral("a?b=c") << false;
    QTest::newRow("a space") << QStringLiteral("a b") << false;
    QTest::newRow("a letter beyond ASCII") << QStringLiteral("caf\u00e9") << false;
    QTest::newRow("a digit beyond ASCII") << QStringLiteral("id\u0663") << false;
    QTest::newRow("a line break") << QStringLiteral("a\nb") << false;
}

// Only identifiers that cannot change a request's path are accepted.
void TestIdentityProtocol::safeIdentifier()
{
    QFETCH(QString, id);
    // QTEST compares the call's result with the current row's "safe" column.
    QTEST(protocol::isSafeIdentifier(id), "safe");
}

QTEST_APPLESS_MAIN(TestIdentityProtocol)
#include "tst_identityprotocol.moc"
