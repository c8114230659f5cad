#include "platform/identity/KeychainCredentialStore.h"

#include <QCoroSignal>
#include <QPointer>

#include <qt6keychain/keychain.h>

namespace tessaloom::platform {
namespace {

struct JobOutcome {
    bool answered = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QByteArray data;  // read jobs only
};

// Runs one job and waits for it at most `timeout`. A job that answered is deleted here; one that did not
// is left to delete itself whenever it finishes, since QtKeychain's backends still refer to a running job.
QCoro::Task<JobOutcome> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(QString::fromLatin1(KeychainCredentialStore::kKey));
    QPointer<QKeychain::Job> guard(job);
    job->start();
    const auto finished = co_await qCoro(job, &QKeychain::Job::finished, timeout);
    JobOutcome outcome;
    if (!guard)
        co_return outcome;
    if (!finished) {
        job->setAutoDelete(true);
        co_return outcome;
    }
    outcome.answered = true;
    outcome.error = job->error();
    outcome.errorString = job->errorString();
    if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job); read && outcome.error == QKeychain::NoError)
        outcome.data = read->binaryData();
    job->deleteLater();
    co_return outcome;
}

QString describe(const JobOutcome &outcome, std::chrono::milliseconds timeout)
{
    if (!outcome.answered)
        return QStringLiteral("the Secret Service did not answer within %1 ms").arg(timeout.count());
    return QStringLiteral("Secret Service error %1: %2").arg(int(outcome.error)).arg(outcome.errorString);
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service, std::chrono::milliseconds timeout)
    : m_service(std::move(service))
    , m_timeout(timeout)
{
}

QCoro::Task<support::Expected<std::optional<QByteArray>, QString>> KeychainCredentialStore::read()
{
    const auto timeout = m_timeout;
    const JobOutcome outcome = co_await runJob(new QKeychain::ReadPasswordJob(m_service), timeout);
    if (outcome.answered && outcome.error == QKeychain::EntryNotFound)
        co_return std::optional<QByteArray>();
    if (!outcome.answered || outcome.error != QKeychain::NoError)
        co_return support::unexpected(describe(outcome, timeout));
    co_return std::optional<QByteArray>(outcome.data);
}

QCoro::Task<support::Expected<support::Done, QString>> KeychainCredentialStore::write(QByteArray data)
{
    const auto timeout = m_timeout;
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setBinaryData(data);
    const JobOutcome outcome = co_await runJob(job, timeout);
    if (!outcome.answered || outcome.error != QKeychain::NoError)
        co_return support::unexpected(describe(outcome, timeout));
    co_return support::Done{};
}

QCoro::Task<support::Expected<support::Done, QString>> KeychainCredentialStore::remove()
{
    const auto timeout = m_timeout;
    const JobOutcome outcome = co_await runJob(new QKeychain::DeletePasswordJob(m_service), timeout);
    if (outcome.answered && (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound))
        co_return support::Done{};
    co_return support::unexpected(describe(outcome, timeout));
}

}  // namespace tessaloom::platform
