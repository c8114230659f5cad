/*
 * Guards one optional token entry with a mutex, so reads and writes from different threads never
 * interleave.
 */
#include "platform/identity/SessionTokenCache.h"

namespace tessaloom::platform {

std::optional<QString> SessionTokenCache::validToken(std::chrono::milliseconds expiryBuffer) const
{
    QMutexLocker lock(&m_mutex);
    // Within the buffer counts as expired: with a 30 s buffer, a token 30 s from expiry is
    // refused.
    if (!m_entry || m_entry->expiresAt - support::BootClock::now() <= expiryBuffer)
        return std::nullopt;
    return m_entry->jwt;
}

std::optional<SessionTokenCache::Entry> SessionTokenCache::entry() const
{
    QMutexLocker lock(&m_mutex);
    return m_entry;
}

void SessionTokenCache::set(Entry entry)
{
    QMutexLocker lock(&m_mutex);
    m_entry = std::move(entry);
}

void SessionTokenCache::clear()
{
    QMutexLocker lock(&m_mutex);
    m_entry.reset();
}

}  // namespace tessaloom::platform
