#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

namespace tessaloom::testing {

// The stand-in server as a child process of the test (path from TESSALOOM_DEVSERVER), with helpers to
// read the one-time codes it prints and to call its endpoints synchronously.
class DevServerProcess final : public QObject {
    Q_OBJECT
public:
    struct Reply {
        bool failed = false;  // no HTTP answer came: refused, dropped or timed out
        int status = 0;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray header(const QByteArray &name) const;
        QJsonValue json() const;
    };
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    explicit DevServerProcess(QObject *parent = nullptr);
    ~DevServerProcess() override;

    static QString program();
    static QString publishableKey() { return QStringLiteral("pk_test_devserver"); }

    // Starts the server on a free port and waits until it prints its base URL.
    bool start(const QStringList &arguments = {});
    void stop();
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    QUrl baseUrl() const { return m_baseUrl; }
    QUrl url(const QString &path) const { return m_baseUrl.resolved(QUrl(path)); }
    QStringList outputLines() const { return m_lines; }

    // The next one-time code printed for `email` that no earlier call returned.
    std::optional<QString> nextCode(const QString &email, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    Reply request(const QByteArray &method, const QString &path, const QByteArray &body = {},
                  const Headers &headers = {});
    Reply identityRequest(const QByteArray &method, const QString &path, const QJsonObject &body,
                          const Headers &headers = {});
    // POSTs a JSON object to a test control and answers whether it was accepted.
    bool control(const QString &path, const QJsonObject &body);

    // A user signed in through the identity protocol: its access token, session and refresh secret.
    struct SignedIn {
        QString token;
        QString sessionId;
        QString refreshSecret;
        QString userId;
    };
    std::optional<SignedIn> signIn(const QString &email);

private:
    void readOutput();

    QProcess m_process;
    QUrl m_baseUrl;
    QStringList m_lines;
    QByteArray m_partial;
    QHash<QString, int> m_codesTaken;  // per address: how many printed codes were handed out
};

}  // namespace tessaloom::testing
