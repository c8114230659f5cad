#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QtGlobal>

namespace tessaloom::testing {

// Records every Qt log message while it lives (from any thread), instead of printing it.
// One at a time per process.
class LogCapture final {
public:
    struct Line {
        QtMsgType type = QtDebugMsg;
        QString category;
        QString message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    // The messages of one category at one level, e.g. (QtCriticalMsg, "<bundle id>.CaptureQueue").
    QStringList messages(QtMsgType type, const QString &category) const;
    // The messages of one category at every level, in order.
    QStringList messages(const QString &category) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    mutable QMutex m_mutex;
    QList<Line> m_lines;
    QtMessageHandler m_previous = nullptr;
};

}  // namespace tessaloom::testing
