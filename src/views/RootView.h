#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLayout;
class QVBoxLayout;

namespace tessaloom::capture {
class CaptureService;
}
namespace tessaloom::deck {
class DeckService;
}
namespace tessaloom::platform {
class IdentityClient;
}

namespace tessaloom::views {

class CaptureView;
class DeckGlanceView;
class SignInView;
class SymbolButton;
class TextButton;
class TextLabel;

// The services a view tree works on; null members mean the shared instances. Tests and previews hand
// in their own.
struct ViewServices {
    platform::IdentityClient *identity = nullptr;
    capture::CaptureService *capture = nullptr;
    deck::DeckService *deck = nullptr;
    QUrl apiBase;  // empty: the configured API base URL
};

// The Down-arrow hand-off from the capture field: when the deck has items, posts "tl.focusDeck" and
// answers true (handled); otherwise answers false and posts nothing.
bool focusDeckIfAvailable(deck::DeckService &deck);

// The view every surface shows: header (brand, title, status, account menu), then the loading row,
// the sign-in form or the capture field by the identity client's state, the deck glance where the host
// asks for it, and the footer (hotkey hint, captures waiting to sync, settings, quit). It keeps no
// state of its own; everything follows from the identity client and the capture service.
class RootView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RootView)
public:
    enum class Content { Loading, SignIn, Capture };

    RootView(bool activateOnAppear, std::function<void()> onDismiss, bool showsDeck, ViewServices services = {},
             QWidget *parent = nullptr);
    ~RootView() override;

    // What the gear button does: the application shell opens (or raises) the settings window.
    void setOpenSettings(std::function<void()> action) { m_openSettings = std::move(action); }
    // What "Quit" does; by default the application quits.
    void setQuit(std::function<void()> action) { m_quit = std::move(action); }
    // How the view brings the application to the front when it comes on screen.
    void setActivate(std::function<void(QWidget *window)> action) { m_activate = std::move(action); }

    // The most height the view may take (QWIDGETSIZE_MAX: no limit), so that its window fits its
    // screen. The deck's rows give up what is needed and scroll; nothing else shrinks.
    void setHeightLimit(int height);
    int heightLimit() const { return m_heightLimit; }

    bool activatesOnAppear() const { return m_activateOnAppear; }
    bool showsDeck() const { return m_showsDeck; }

    Content content() const { return m_content; }
    QString statusText() const;
    bool isDeckShown() const { return m_deckGlance != nullptr; }
    bool hasAccountMenu() const;
    QString accountMenuHeading() const;
    QString syncCountText() const;  // empty while nothing waits
    QString syncCountAccessibleText() const;
    int contentBottomPadding() const;

    CaptureView *captureView() const { return m_captureView; }
    SignInView *signInView() const { return m_signInView; }
    DeckGlanceView *deckGlance() const { return m_deckGlance; }
    SymbolButton *accountButton() const { return m_accountButton; }
    SymbolButton *settingsButton() const { return m_settingsButton; }
    TextButton *quitButton() const { return m_quitButton; }
    QWidget *hotkeyHint() const { return m_hotkeyHint; }
    QWidget *syncCountLabel() const;

    // "Sign out" from the account menu.
    void signOut();
    // Shows the account menu (its heading is read when it opens).
    void showAccountMenu();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void fitToHeightLimit();
    QLayout *buildHeader();
    void buildContentArea(QVBoxLayout *stack);
    QLayout *buildFooter();
    void observeServices();
    void refresh();
    void replaceContent(Content content);
    bool isLoaded() const;
    bool isSignedIn() const;

    bool m_activateOnAppear = false;
    std::function<void()> m_onDismiss;
    bool m_showsDeck = false;
    int m_heightLimit = QWIDGETSIZE_MAX;
    QPointer<platform::IdentityClient> m_identity;
    QPointer<capture::CaptureService> m_capture;
    QPointer<deck::DeckService> m_deck;
    QUrl m_apiBase;
    std::function<void()> m_openSettings;
    std::function<void()> m_quit;
    std::function<void(QWidget *)> m_activate;

    Content m_content = Content::Loading;
    bool m_contentBuilt = false;
    TextLabel *m_status = nullptr;
    SymbolButton *m_accountButton = nullptr;
    QWidget *m_contentArea = nullptr;
    QVBoxLayout *m_contentLayout = nullptr;
    QWidget *m_contentChild = nullptr;
    CaptureView *m_captureView = nullptr;
    SignInView *m_signInView = nullptr;
    QVBoxLayout *m_deckSlot = nullptr;
    DeckGlanceView *m_deckGlance = nullptr;
    QWidget *m_hotkeyHint = nullptr;
    TextLabel *m_syncCount = nullptr;
    SymbolButton *m_settingsButton = nullptr;
    TextButton *m_quitButton = nullptr;
};

}  // namespace tessaloom::views
