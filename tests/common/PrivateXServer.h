#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace tessaloom::testing {

// An Xvfb of the test's own (no window manager, no tray host), so that grabs, held modifiers, lock
// keys and windows never meet another test's X clients. It never resets unless asked to: by default
// an X server resets when its last client leaves, and a client connecting just then is turned away.
// Constructed, it accepts clients (or isRunning() is false).
class PrivateXServer final {
public:
    enum class Reset { Never, WhenLastClientLeaves };
    explicit PrivateXServer(const QString &screen = QStringLiteral("1280x800x24"), Reset reset = Reset::Never);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    bool isRunning() const { return !m_display.isEmpty(); }
    QString display() const { return m_display; }
    // Makes it this process's display (DISPLAY), for the application object and helper programs.
    void makeDefault() const;

private:
    qint64 m_pid = -1;
    QString m_display;
};

}  // namespace tessaloom::testing

// main() for a test class that needs a display of its own.
#define TESSALOOM_PRIVATE_X_MAIN(TestClass)                                                                            \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        tessaloom::testing::PrivateXServer server(QStringLiteral("800x600x24"));                                       \
        if (!server.isRunning()) {                                                                                     \
            std::fprintf(stderr, "could not start Xvfb\n");                                                            \
            return 1;                                                                                                  \
        }                                                                                                              \
        server.makeDefault();                                                                                          \
        qputenv("QT_QPA_PLATFORM", "xcb");                                                                             \
        int result = 0;                                                                                                \
        {                                                                                                              \
            QApplication app(argc, argv);                                                                              \
            TestClass test;                                                                                            \
            result = QTest::qExec(&test, argc, argv);                                                                  \
        }                                                                                                              \
        return result;                                                                                                 \
    }
