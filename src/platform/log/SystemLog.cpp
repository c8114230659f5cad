#include "platform/log/SystemLog.h"

#include "support/Posix.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessaloom::platform {
namespace {

constexpr const char *kJournalSocket = "/run/systemd/journal/socket";

int journalFd()
{
    // Open for the life of the process.
    static const int fd = [] {
        support::UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s.isValid())
            return -1;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kJournalSocket);
        if (::connect(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return -1;
        return s.release();
    }();
    return fd;
}

bool toStderr()
{
    static const bool console = ::isatty(STDERR_FILENO) || qEnvironmentVariableIntValue("QT_FORCE_STDERR_LOGGING") != 0;
    return console;
}

int syslogPriority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 7;
    case QtInfoMsg:
        return 6;
    case QtWarningMsg:
        return 3;  // "error" level
    case QtCriticalMsg:
        return 2;  // "fault" level
    case QtFatalMsg:
        return 0;
    }
    return 6;
}

// One journal field; a value with a line break uses the binary form of the native protocol.
void appendField(QByteArray &out, const char *name, const QByteArray &value)
{
    out += name;
    if (!value.contains('\n')) {
        out += '=';
        out += value;
        out += '\n';
        return;
    }
    out += '\n';
    const quint64 size = quint64(value.size());
    for (int i = 0; i < 8; ++i)
        out += char((size >> (8 * i)) & 0xff);
    out += value;
    out += '\n';
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray text = message.toUtf8();
    const QByteArray category = context.category ? QByteArray(context.category) : QByteArray("default");
    // A terminal (or QT_FORCE_STDERR_LOGGING) gets the lines on stderr, as Qt itself decides.
    const int fd = toStderr() ? -1 : journalFd();
    if (fd >= 0) {
        QByteArray datagram;
        appendField(datagram, "MESSAGE", text);
        appendField(datagram, "PRIORITY", QByteArray::number(syslogPriority(type)));
        appendField(datagram, "SYSLOG_IDENTIFIER", QByteArrayLiteral("tessaloom"));
        appendField(datagram, "TESSALOOM_CATEGORY", category);
        if (::send(fd, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL) >= 0)
            return;
    }
    // Formatted by QT_MESSAGE_PATTERN when it is set.
    const QByteArray line = qFormatLogMessage(type, context, message).toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

}  // namespace

void installSystemLogHandler()
{
    // Warnings and up by default; QT_LOGGING_RULES (or a logging configuration) turns the rest on.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    qInstallMessageHandler(handler);
}

}  // namespace tessaloom::platform
