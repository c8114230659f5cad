/*
 * Routes Qt's log messages into the single live LogCapture through a process-wide atomic pointer.
 * The constructor publishes itself and installs a static handler, and the destructor puts back the
 * handler it replaced and then clears the pointer. The handler and every reader take the same
 * mutex, so lines appended from other threads are seen whole and in the order they arrived.
 */
#include "common/LogCapture.h"

#include <QStringList>

#include <atomic>

namespace tessaloom::testing {
namespace {
std::atomic<LogCapture *> g_active = nullptr;
}

LogCapture::LogCapture()
{
    g_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    g_active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogCapture *self = g_active;
    // A message that comes in while no capture is published is dropped, not passed to the previous
    // handler.
    if (!self)
        return;
    QMutexLocker lock(&self->m_mutex);
    // A message with no category is filed under "default", so messages(type, "default") finds it.
    self->m_lines.append(Line{type, QString::fromUtf8(context.category ? context.category : "default"), message});
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

QStringList LogCapture::messages(QtMsgType type, const QString &category) const
{
    QMutexLocker lock(&m_mutex);
    QStringList result;
    for (const Line &line : m_lines)
        if (line.type == type && line.category == category)
            result.append(line.message);
    return result;
}

QStringList LogCapture::messages(const QString &category) const
{
    QMutexLocker lock(&m_mutex);
    QStringList result;
    for (const Line &line : m_lines)
        if (line.category == category)
            result.append(line.message);
    return result;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

}  // namespace tessaloom::testing
