#include "support/SerialExecutor.h"

#include <QObject>

namespace tessaloom::support {

SerialExecutor::SerialExecutor(const QString &name)
    : m_thread(new QThread)
{
    m_thread->setObjectName(name);
    m_thread->start();
}

SerialExecutor::~SerialExecutor()
{
    m_thread->quit();
    if (isCurrent()) {
        // The last owner let go from inside one of our own operations: the thread cannot wait for
        // itself, so it ends once this turn is over and its object is deleted where it lives.
        QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
        return;
    }
    m_thread->wait();
    delete m_thread;
}

bool SerialExecutor::isCurrent() const
{
    return QThread::currentThread() == m_thread;
}

}  // namespace tessaloom::support
