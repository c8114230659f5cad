#pragma once

#include "views/Button.h"
#include "views/Style.h"

namespace tessaloom::views {

// A borderless button showing one tinted symbol ("gearshape", "person.crop.circle") in a label
// style; it darkens while hovered or pressed. Contents margins add room around the symbol.
class SymbolButton final : public Button {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SymbolButton)
public:
    SymbolButton(const QString &symbol, int pointSize, LabelStyle style, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_pointSize = 12;
    LabelStyle m_style = LabelStyle::Secondary;
};

// A borderless text button ("Quit") in a label style.
class TextButton final : public Button {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TextButton)
public:
    TextButton(const QString &text, int pointSize, LabelStyle style, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    LabelStyle m_style = LabelStyle::Secondary;
};

// A one-point separator line in the primary colour at the given opacity of the system separator.
class Divider final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Divider)
public:
    explicit Divider(qreal opacity, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {1, 1}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_opacity = 1.0;
};

// The footer's hotkey hint: a key cap for each key of the combination ("Ctrl", "Super", "C") and the
// text "to capture", spoken as one element with its own label. Where the footer is narrow the text
// gives way first (elided), never the caps.
class HotkeyHint final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HotkeyHint)
public:
    HotkeyHint(const QStringList &keys, const QString &spokenKeys, QWidget *parent = nullptr);

    QStringList keys() const { return m_keys; }
    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int capsWidth() const;

    QStringList m_keys;
    QString m_text;
};

}  // namespace tessaloom::views
