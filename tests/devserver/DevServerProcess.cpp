/*
 * Runs the server program named by TESSALOOM_DEVSERVER as a child process and talks to it over
 * loopback HTTP. start launches it with --port 0, then spins the event loop so that readOutput
 * turns stdout chunks into lines, until one line reveals the base URL; later calls resolve their
 * paths against that URL. nextCode scans the same collected lines for printed one-time codes, and
 * signIn chains identityRequest calls with nextCode to finish an email-code sign-in. Each request
 * blocks on its own HTTP client and needs no event loop, but new output lines arrive only while
 * one is spun, as the waits in start and nextCode do.
 */
#include "DevServerProcess.h"

#include <httplib.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>

namespace tessaloom::testing {

QByteArray DevServerProcess::Reply::header(const QByteArray &name) const
{
    // Names are compared without regard to case and the first match wins, so "content-type" finds
    // "Content-Type"; an absent header gives an empty array, which cannot be told apart from a
    // header sent with an empty value.
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QJsonValue DevServerProcess::Reply::json() const
{
    // Only an object or an array body gives a value; invalid JSON or a bare scalar gives a default
    // QJsonValue, so chained lookups on it end in empty strings rather than failing.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return doc.array();
    return {};
}

DevServerProcess::DevServerProcess(QObject *parent)
    : QObject(parent)
{
    // The server goes away with the test process, even when the test crashes.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // stdout is kept apart from stderr, and stderr is thrown away; only stdout is parsed, for the
    // ready line and for codes.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // Lines reach m_lines only while an event loop runs, which the waits in start and nextCode
    // provide.
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &DevServerProcess::readOutput);
}

DevServerProcess::~DevServerProcess()
{
    // Stops the child if it still runs, so a test that forgets to stop it leaves no server behind.
    stop();
}

QString DevServerProcess::program()
{
    // Empty when the variable is unset; start then refuses, and the test case skips.
    return qEnvironmentVariable("TESSALOOM_DEVSERVER");
}

bool DevServerProcess::start(const QStringList &arguments)
{
    if (program().isEmpty())
        return false;
    // Lines from an earlier run could match the ready pattern with a stale port, and the
    // m_codesTaken counts refer to positions in m_lines, so all of them reset together.
    m_lines.clear();
    m_partial.clear();
    m_codesTaken.clear();
    m_baseUrl = QUrl();
    // Any free port unless the test asks for one; the server reports the port it got.
    m_process.start(program(), QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
    if (!m_process.waitForStarted(5000))
        return false;
    static const QRegularExpression ready(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+/)"));
    const bool ok = QTest::qWaitFor(
        [&] {
            for (const QString &line : std::as_const(m_lines))
                if (const auto match = ready.match(line); match.hasMatch()) {
                    m_baseUrl = QUrl(match.captured(1));
                    return true;
                }
            // Gives up waiting as soon as the child exits; m_baseUrl then stays invalid and start
            // returns false instead of waiting out the 10 seconds.
            return m_process.state() != QProcess::Running;
        },
        10000);
    return ok && m_baseUrl.isValid();
}

void DevServerProcess::stop()
{
    // Does nothing when the child never started or has already exited, so calling it twice, or
    // from the destructor after a failed start, is harmless.
    if (m_process.state() == QProcess::NotRunning)
        return;
    // SIGTERM first, so the server can shut down in order; it is killed only if it is still alive
    // 5 seconds later.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void DevServerProcess::readOutput()
{
    m_partial += m_process.readAllStandardOutput();
    qsizetype newline;
    // Only complete lines are moved out: for the chunk "ab\ncd", "ab" is appended and "cd" waits
    // in m_partial for its newline.
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(newline));
        m_partial.remove(0, newline + 1);
    }
}

std::optional<QString> DevServerProcess::nextCode(const QString &email, std::chrono::milliseconds timeout)
{
    const QRegularExpression pattern(
        QStringLiteral("one-time code for %1: (\\d+)").arg(QRegularExpression::escape(email)));
    std::optional<QString> code;
    (void)QTest::qWaitFor(
        [&] {
            // seen numbers this address's codes in printed order. With three codes printed and
            // m_codesTaken at 1, the second match (seen 2) is returned and the count becomes 2.
            int seen = 0;
            for (const QString &line : std::as_const(m_lines)) {
                const auto match = pattern.match(line);
                if (!match.hasMatch())
                    continue;
                if (++seen > m_codesTaken.value(email)) {
                    m_codesTaken[email] = seen;
                    code = match.captured(1);
                    return true;
                }
            }
            return false;
        },
        int(timeout.count()));
    return code;
}

DevServerProcess::Reply DevServerProcess::request(const QByteArray &method, const QString &path, const QByteArray &body,
                                                  const Headers &headers)
{
    // A client of its own, not the application's: what is tested is the server.
    const QUrl target = url(path);
    // A new client for each call, with 10-second connect, read and write timeouts, so no
    // connection state carries over between requests.
    httplib::Client client(target.host().toStdString(), target.port());
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    client.set_write_timeout(10);
    httplib::Request request;
    request.method = method.toStdString();
    request.path = target.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toStdString();
    // Content-Type is set only when there is a body; identityRequest always sends at least "{}"
    // from an empty object, so it always carries the header.
    if (!body.isEmpty())
        request.set_header("Content-Type", "application/json");
    for (const auto &[name, value] : headers)
        request.set_header(name.toStdString(), value.toStdString());
    request.body = body.toStdString();
    const httplib::Result result = client.send(request);
    Reply answer;
    // No HTTP answer: status stays 0 and failed is set, so callers that check the status see a
    // failure too.
    if (!result) {
        answer.failed = true;
        return answer;
    }
    answer.status = result->status;
    answer.body = QByteArray::fromStdString(result->body);
    for (const auto &[name, value] : result->headers)
        answer.headers.append({QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
    return answer;
}

DevServerProcess::Reply DevServerProcess::identityRequest(const QByteArray &method, const QString &path,
                                                          const QJsonObject &body, const Headers &headers)
{
    Headers all = headers;
    // The key header goes after the caller's headers.
    all.append({QByteArrayLiteral("Identity-Publishable-Key"), publishableKey().toLatin1()});
    return request(method, path, QJsonDocument(body).toJson(QJsonDocument::Compact), all);
}

bool DevServerProcess::control(const QString &path, const QJsonObject &body)
{
    // A failed transport leaves status 0, which also counts as not accepted.
    return request("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact)).status == 200;
}

std::optional<DevServerProcess::SignedIn> DevServerProcess::signIn(const QString &email)
{
    // Sign-in goes through three identity steps, create, prepare and attempt, with the code read
    // from the server's output between prepare and attempt.
    const Reply begun =
        identityRequest("POST", QStringLiteral("v1/sign_ins"), {{QStringLiteral("email_address"), email}});
    const QString id = begun.json()[QStringLiteral("id")].toString();
    // Any step that answers with an unexpected status or shape ends the sign-in with nullopt.
    if (begun.status != 201 || id.isEmpty())
        return std::nullopt;
    const QJsonObject strategy{{QStringLiteral("strategy"), QStringLiteral("email_code")}};
    if (identityRequest("POST", QStringLiteral("v1/sign_ins/%1/prepare").arg(id), strategy).status != 200)
        return std::nullopt;
    const auto code = nextCode(email);
    if (!code)
        return std::nullopt;
    QJsonObject attempt = strategy;
    attempt.insert(QStringLiteral("code"), *code);
    const Reply done = identityRequest("POST", QStringLiteral("v1/sign_ins/%1/attempt").arg(id), attempt);
    const QJsonObject session = done.json()[QStringLiteral("session")].toObject();
    if (done.status != 200 || session.isEmpty())
        return std::nullopt;
    // Fields missing from the session object come out as empty strings, not as a failure.
    return SignedIn{session[QStringLiteral("token")][QStringLiteral("jwt")].toString(),
                    session[QStringLiteral("id")].toString(), session[QStringLiteral("refresh_secret")].toString(),
                    session[QStringLiteral("user")][QStringLiteral("id")].toString()};
}

}  // namespace tessaloom::testing
