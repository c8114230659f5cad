#pragma once

#include <QDialog>
#include <QIcon>

namespace tessaloom::app {

// The application's icon, drawn from the brand mark; every window carries it.
QIcon applicationIcon();

// "About Tessaloom": the icon at a readable size, the name and the version, wide enough that the
// window manager never has to shorten its title.
class AboutBox final : public QDialog {
    Q_OBJECT
public:
    explicit AboutBox(QWidget *parent = nullptr);

    static constexpr int kIconSize = 64;
};

}  // namespace tessaloom::app
