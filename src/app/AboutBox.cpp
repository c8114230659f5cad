#include "app/AboutBox.h"

#include "views/Symbols.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

namespace tessaloom::app {

namespace {

QImage iconImage(int size)
{
    return views::readRawImage(QStringLiteral(":/app-icon/%1.image").arg(size));
}

}  // namespace

QIcon applicationIcon()
{
    // Every size goes to the window manager with each window, and each is decoded at start-up: the
    // window-list sizes only. The About box draws its larger one itself.
    QIcon icon;
    for (const int size : {16, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(iconImage(size)));
    return icon;
}

AboutBox::AboutBox(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("About Tessaloom"));
    setWindowIcon(applicationIcon());

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    const qreal dpr = devicePixelRatio();
    const int pixels = qRound(kIconSize * dpr);
    QPixmap picture =
        QPixmap::fromImage(iconImage(128).scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    picture.setDevicePixelRatio(dpr);
    icon->setPixmap(picture);
    icon->setAlignment(Qt::AlignTop);

    auto *name = new QLabel(QCoreApplication::applicationName(), this);
    name->setObjectName(QStringLiteral("aboutName"));
    QFont nameFont = name->font();
    nameFont.setPixelSize(20);
    nameFont.setBold(true);
    name->setFont(nameFont);
    auto *version = new QLabel(tr("Version %1").arg(QCoreApplication::applicationVersion()), this);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *summary = new QLabel(tr("Capture a task from anywhere and see today's deck."), this);
    summary->setWordWrap(true);

    auto *texts = new QVBoxLayout;
    texts->addWidget(name);
    texts->addWidget(version);
    texts->addSpacing(8);
    texts->addWidget(summary);
    texts->addStretch();
    auto *top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(icon);
    top->addLayout(texts, 1);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // Escape closes a dialog already; the desktop's Close keys (Ctrl+W) do too.
    new QShortcut(QKeySequence::Close, this, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->addLayout(top);
    layout->addWidget(buttons);

    // Room for the title in the window manager's frame as well as for the texts.
    setMinimumWidth(360);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace tessaloom::app
