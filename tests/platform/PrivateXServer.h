#pragma once

#include <QByteArray>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// An Xvfb of the test's own, so that grabs, held modifiers and lock keys never meet another test's
// X clients. Start it before the application object exists; it sets DISPLAY for the process and the
// helper programs it starts.
class PrivateXServer final {
public:
    PrivateXServer()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                   "-noreset", // a client connecting as the last one leaves is not turned away
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        QByteArray number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number.append(c);
        close(fds[0]);
        if (!number.isEmpty()) {
            m_display = ":" + number;
            setenv("DISPLAY", m_display.constData(), 1);
        }
    }
    ~PrivateXServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    bool isRunning() const { return !m_display.isEmpty(); }
    QByteArray display() const { return m_display; }

private:
    pid_t m_pid = -1;
    QByteArray m_display;
};

// main() for a test class that needs a display of its own.
#define TESSALOOM_PRIVATE_X_MAIN(TestClass)                                                                 \
    int main(int argc, char *argv[])                                                                      \
    {                                                                                                     \
        PrivateXServer server;                                                                            \
        if (!server.isRunning()) {                                                                        \
            std::fprintf(stderr, "could not start Xvfb\n");                                              \
            return 1;                                                                                     \
        }                                                                                                 \
        qputenv("QT_QPA_PLATFORM", "xcb");                                                                \
        int result = 0;                                                                                   \
        {                                                                                                 \
            QApplication app(argc, argv);                                                                 \
            TestClass test;                                                                               \
            result = QTest::qExec(&test, argc, argv);                                                     \
        }                                                                                                 \
        return result;                                                                                    \
    }
