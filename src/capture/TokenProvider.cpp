#include "capture/TokenProvider.h"

#include "platform/identity/SessionTokenCache.h"
#include "support/ThreadHop.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>

namespace tessaloom::capture {

namespace {

// A token that expires within this is renewed before it is handed out.
constexpr std::chrono::seconds kExpiryBuffer{10};

platform::IdentityError clientError(QString description)
{
    platform::IdentityError error;
    error.kind = platform::IdentityError::Kind::Client;
    error.message = std::move(description);
    return error;
}

// Runs on the main thread, where the identity client lives.
QCoro::Task<TokenAnswer> askIdentityClient(bool forceRefresh)
{
    platform::IdentityClient *client = platform::IdentityClient::shared();
    if (!client)
        co_return support::unexpected(clientError(QStringLiteral("No identity client")));
    try {
        co_return co_await client->sessionToken(kExpiryBuffer, forceRefresh);
    } catch (const std::exception &error) {
        co_return support::unexpected(clientError(QString::fromUtf8(error.what())));
    }
}

}  // namespace

QCoro::Task<TokenAnswer> fetchSessionToken(bool forceRefresh)
{
    // A cached token that is still valid is read on the caller's thread: the main thread may be busy
    // painting, and only a renewal needs the identity client itself.
    if (!forceRefresh) {
        if (const auto cache = platform::IdentityClient::sharedTokenCache()) {
            if (std::optional<QString> token = cache->validToken(kExpiryBuffer))
                co_return TokenAnswer(std::move(token));
        }
    }
    // Held as a ThreadRef: the caller's thread may be gone when the answer comes back.
    const support::ThreadRef caller = support::ThreadRef::current();
    QCoreApplication *const app = QCoreApplication::instance();
    if (!app)
        co_return support::unexpected(clientError(QStringLiteral("No application object")));
    QThread *const mainThread = app->thread();

    if (QThread::currentThread() != mainThread)
        co_await support::resumeOn(mainThread);
    TokenAnswer answer = co_await askIdentityClient(forceRefresh);
    if (!caller.isCurrent())
        co_await support::resumeOn(caller);
    co_return answer;
}

QCoro::Task<TokenAnswer> askTokenProvider(TokenProvider provider, bool forceRefresh)
{
    QString thrown;
    try {
        if (!provider)
            throw std::bad_function_call();
        co_return co_await provider(forceRefresh);
    } catch (const std::exception &error) {
        thrown = QString::fromUtf8(error.what());
    }
    co_return support::unexpected(clientError(thrown));
}

support::Expected<QString, TokenFailure> classifyTokenAnswer(const TokenAnswer &answer)
{
    using Kind = platform::IdentityError::Kind;
    const auto transient = [](QString message) {
        return support::unexpected(TokenFailure{TokenFailure::Kind::Transient, std::move(message)});
    };
    if (answer) {
        if (answer.value())
            return *answer.value();
        return support::unexpected(TokenFailure{TokenFailure::Kind::Unauthorized, {}});
    }
    const platform::IdentityError &error = answer.error();
    switch (error.kind) {
    case Kind::Cancelled:
        return transient(QStringLiteral("Token fetch cancelled"));
    case Kind::Network:
        return transient(QStringLiteral("Token fetch failed: %1").arg(error.networkCode));
    case Kind::Service:
        if (error.meansUnauthorized())
            return support::unexpected(TokenFailure{TokenFailure::Kind::Unauthorized, {}});
        return transient(QStringLiteral("Token fetch failed: %1").arg(error.code));
    case Kind::Client:
        break;
    }
    return transient(QStringLiteral("Token fetch failed: %1").arg(error.localizedDescription()));
}

}  // namespace tessaloom::capture
