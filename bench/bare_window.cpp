// The floor for start-up and memory: a bare Qt Widgets window of about the main window's size,
// with a label and a line edit, on the same Qt and the same X server as the application.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("A bare Qt Widgets window")));
    layout->addWidget(new QLineEdit);
    window.resize(360, 480);
    window.show();
    return application.exec();
}
