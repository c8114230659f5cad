#include "timezone/TimezoneReporter.h"

#include "platform/identity/IdentityClient.h"
#include "platform/identity/IdentityEventListener.h"
#include "support/Detached.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimeZone>

#include <exception>

Q_LOGGING_CATEGORY(lcTimezoneReporter, TESSALOOM_BUNDLE_ID ".TimezoneReporter")

namespace tessaloom::timezone {

using platform::IdentityClient;

TimezoneReporter::TimezoneReporter(std::shared_ptr<TimezoneTransport> transport, ZoneReader zone, QObject *parent)
    : QObject(parent)
    , m_transport(std::move(transport))
    , m_zone(zone ? std::move(zone) : ZoneReader(systemTimeZoneName))
{}

TimezoneReporter::~TimezoneReporter() = default;

TimezoneReporter &TimezoneReporter::shared()
{
    // Made on first use and never destroyed: its tasks may outlive any scope.
    static TimezoneReporter *const instance = new TimezoneReporter(LiveTimezoneTransport::makeDefault());
    return *instance;
}

QString TimezoneReporter::systemTimeZoneName()
{
    // Qt re-reads TZ and /etc/localtime when they change, so this is the zone of this moment.
    return QString::fromUtf8(QTimeZone::systemTimeZoneId());
}

void TimezoneReporter::start()
{
    if (m_started)
        return;
    m_started = true;
    support::runDetached(reportCurrentZoneIfSignedIn(), lcTimezoneReporter(), "launch report");
    listenForSignIns();
}

QCoro::Task<> TimezoneReporter::reportCurrentZoneIfSignedIn()
{
    const auto *identity = IdentityClient::shared();
    if (!identity || !identity->currentUser())
        co_return;
    const QString name = m_zone();
    if (name.isEmpty())  // no zone known: nothing sensible to tell the server
        co_return;
    co_await report(name);
}

void TimezoneReporter::listenForSignIns()
{
    platform::startIdentityListener(
        this,
        [this](platform::IdentityEvent event) -> QCoro::Task<> {
            // Only a session beginning where there was none is a sign-in.
            if (event.isSignIn())
                co_await reportCurrentZoneIfSignedIn();
        },
        lcTimezoneReporter(), "sign-in listener");
}

QCoro::Task<> TimezoneReporter::report(QString name)
{
    if (m_lastReported == name)
        co_return;
    QPointer<TimezoneReporter> self(this);
    const std::shared_ptr<TimezoneTransport> transport = m_transport;
    bool accepted = false;
    try {
        accepted = co_await transport->reportTimezone(name);
    } catch (const std::exception &) {
        accepted = false;
    }
    if (!self || !accepted)
        co_return;
    m_lastReported = name;
    qCDebug(lcTimezoneReporter).noquote() << QStringLiteral("reported timezone ") + name;
}

}  // namespace tessaloom::timezone
