#include "support/SerialExecutor.h"

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QSet>

namespace tessaloom::support {

namespace {

// Executor threads still running when the application object goes away are stopped then, so that
// none of them is still at work while the process tears down its static state. Operations
// suspended on them never continue: the process is ending, and every change that matters is
// already on disk.
struct LiveThreads {
    QMutex mutex;
    QSet<QThread *> threads;
    bool routineAdded = false;
};

LiveThreads &liveThreads()
{
    static auto *const instance = new LiveThreads;  // never destroyed, like the threads it may list
    return *instance;
}

void stopLiveThreads()
{
    QSet<QThread *> threads;
    {
        QMutexLocker lock(&liveThreads().mutex);
        threads = liveThreads().threads;
        liveThreads().routineAdded = false;
    }
    for (QThread *thread : threads) {
        thread->quit();
        if (thread != QThread::currentThread())
            thread->wait();
    }
}

}  // namespace

SerialExecutor::SerialExecutor(const QString &name)
    : m_thread(new QThread)
{
    m_thread->setObjectName(name);
    m_threadRef = ThreadRef::of(m_thread);
    {
        QMutexLocker lock(&liveThreads().mutex);
        liveThreads().threads.insert(m_thread);
        if (!liveThreads().routineAdded && QCoreApplication::instance()) {
            liveThreads().routineAdded = true;
            qAddPostRoutine(stopLiveThreads);
        }
    }
    m_thread->start();
}

SerialExecutor::~SerialExecutor()
{
    {
        QMutexLocker lock(&liveThreads().mutex);
        liveThreads().threads.remove(m_thread);
    }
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
