/*
 * Implements the credential store on QtKeychain jobs. Each operation creates one job, and runJob
 * sets the fixed key on it, awaits its finished signal and turns the result into a JobOutcome. The
 * operation then maps that outcome to the store's answers. A missing entry reads as none and
 * removes as success; every other error becomes a text carrying the error number and QtKeychain's
 * description.
 */
#include "platform/identity/KeychainCredentialStore.h"

#include <QCoroSignal>
#include <QPointer>

#include <qt6keychain/keychain.h>

namespace tessaloom::platform {
namespace {

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QByteArray data;  // read jobs only
};

// Runs one job to its end and deletes it.
QCoro::Task<JobOutcome> runJob(QKeychain::Job *job)
{
    // Auto-delete is off so the job still exists to be read after finished; the insecure fallback
    // is off so nothing goes to a plain file.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(QString::fromLatin1(KeychainCredentialStore::kKey));
    // If the job is destroyed some other way while waiting, the guard goes null and a generic
    // error is returned instead of touching a freed job.
    QPointer<QKeychain::Job> guard(job);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    JobOutcome outcome;
    if (!guard) {
        outcome.error = QKeychain::OtherError;
        outcome.errorString = QStringLiteral("the job went away");
        co_return outcome;
    }
    outcome.error = job->error();
    outcome.errorString = job->errorString();
    if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job); read && outcome.error == QKeychain::NoError)
        outcome.data = read->binaryData();
    // Deleted later rather than at once, since the coroutine may resume inside the emission of
    // finished.
    job->deleteLater();
    co_return outcome;
}

QString describe(const JobOutcome &outcome)
{
    return QStringLiteral("Secret Service error %1: %2").arg(int(outcome.error)).arg(outcome.errorString);
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : m_service(std::move(service))
{}

QCoro::Task<support::Expected<std::optional<QByteArray>, QString>> KeychainCredentialStore::read()
{
    const JobOutcome outcome = co_await runJob(new QKeychain::ReadPasswordJob(m_service));
    if (outcome.error == QKeychain::EntryNotFound)
        co_return std::optional<QByteArray>();
    if (outcome.error != QKeychain::NoError)
        co_return support::unexpected(describe(outcome));
    co_return std::optional<QByteArray>(outcome.data);
}

QCoro::Task<support::Expected<support::Done, QString>> KeychainCredentialStore::write(QByteArray data)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setBinaryData(data);
    const JobOutcome outcome = co_await runJob(job);
    if (outcome.error != QKeychain::NoError)
        co_return support::unexpected(describe(outcome));
    co_return support::Done{};
}

QCoro::Task<support::Expected<support::Done, QString>> KeychainCredentialStore::remove()
{
    const JobOutcome outcome = co_await runJob(new QKeychain::DeletePasswordJob(m_service));
    if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound)
        co_return support::Done{};
    co_return support::unexpected(describe(outcome));
}

}  // namespace tessaloom::platform
