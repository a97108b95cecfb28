// The one owner of what the user sees of the shell: the tray icon and its menu, the HUD, the
// preferences and onboarding windows. Turns the dictation shortcut's start and end into HUD
// actions and brings windows forward on request.
#pragma once

#include "app/ActivationPolicy.h"
#include "app/preferences/PreferenceTab.h"
#include "app/preferences/PreferencesView.h"
#include "app/shell/ShellWindow.h"
#include "app/shell/StatusItem.h"
#include "app/shell/StatusMenuModel.h"
#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QActionGroup;
class QMenu;

namespace quill {

class AppConfigStore;
class AuthenticationManager;
class DictationHUDViewModel;
class DictationLatencyTracker;
class HistoryStore;
class HotkeyManager;
class Pasteboard;
class Permissions;
class QuillbendAPIClientProtocol;
class TextOutputManager;
class ToastPresenter;
class WhisperModelManager;
class Workspace;

class MenuBarController : public QObject
{
    Q_OBJECT

public:
    // The HUD as the shell uses it: its view model (which lives as long as the HUD) and its
    // show(for:).
    struct Hud
    {
        DictationHUDViewModel *viewModel = nullptr;
        std::function<void(const std::optional<RunningApplication> &)> show;
    };

    struct Services
    {
        AuthenticationManager *auth = nullptr;
        HotkeyManager *hotkeys = nullptr;
        AppConfigStore *config = nullptr;
        DictationLatencyTracker *latencyTracker = nullptr;
        ActivationPolicy *activation = nullptr;
        // The recorder's pre-warm, started once the controller exists.
        std::function<QCoro::Task<>()> prewarmRecorder;
        // How long a tray may take to appear before the user is told there is none.
        std::chrono::milliseconds trayGracePeriod = StatusItem::trayGracePeriod;
        // The pages of the preferences window's tabs.
        PreferencesView::TabFactories preferenceTabs;
        // Puts the onboarding's content into its window once it is made; else it stays empty.
        std::function<void(ShellWindow *window)> fillOnboardingWindow;

        // What the menu shows and the paste-last shortcut uses.
        WhisperModelManager *models = nullptr;
        HistoryStore *history = nullptr;
        Workspace *workspace = nullptr;
        Pasteboard *pasteboard = nullptr;
        TextOutputManager *textOutput = nullptr;
        Permissions *permissions = nullptr;
        ToastPresenter *toasts = nullptr;
        // A fresh web-service client for each load of personas and cards; throws APIError when
        // there is no service key. Unset: the real client over `auth`.
        std::function<std::shared_ptr<QuillbendAPIClientProtocol>()> makeAPIClient;
        // The menu's update check and diagnostic export; each item stays disabled while unset.
        std::function<void()> checkForUpdates;
        std::function<void()> exportDiagnostics;
    };

    static constexpr double shortcutToastSeconds = 2.0;
    // Said when the shortcut's press stops a retry from History to start the user's dictation.
    static inline const QString retryStoppedNotice
        = QStringLiteral("Retry stopped — the recording is still in History");

    MenuBarController(Services services, Hud hud, QObject *parent = nullptr);
    ~MenuBarController() override;

    StatusItem *statusItem() const { return m_statusItem; }
    QMenu *menu() const { return m_menu; }
    bool isDictationActive() const { return m_isDictationActive; }
    ShellWindow *preferencesWindow() const { return m_preferencesWindow; }
    ShellWindow *onboardingWindow() const { return m_onboardingWindow; }

    // Every rebuild goes through here: one queued rebuild however often it is asked for in a turn
    // of the event loop, in the signed-in form the manager reports when it runs.
    void requestRebuild();
    // Rebuilds done so far.
    int rebuildCount() const { return m_rebuildCount; }
    // What the menu would show now, and what it shows.
    StatusMenuState menuState() const;
    QList<StatusMenuItem> menuModel() const { return StatusMenuModel::build(menuState()); }
    // Runs one item's action with its value, as a click on it does.
    void perform(StatusMenuAction action, const QString &value = {});
    const QList<PersonaResponse> &cachedPersonas() const { return m_cachedPersonas; }
    const QList<KnowledgeCardResponse> &cachedKnowledgeCards() const { return m_cachedKnowledgeCards; }
    // Fills both lists from the service and rebuilds; a failed persona load changes nothing.
    QCoro::Task<> loadPersonasAndCards();
    // Sets the default persona, then loads its cards and prunes the selection to them; an empty
    // one is the service's default, with no cards of the user's.
    void selectPersona(const QString &personaId);
    // "Check for Updates..." is enabled as the General tab's button is, whatever the updater's
    // state: this stays only while the application still reports that state.
    void setCanCheckForUpdates(bool canCheck);

    // The paste-last shortcut: the newest history text into the application in front.
    void pasteLastTranscription();

    void setOverlayEnabled(bool enabled);
    void startDictation(const std::optional<RunningApplication> &target);
    void stopDictation();
    void openPreferences(PreferenceTab tab);
    void showOnboardingWindow();
    // The window that is in front of the user now, if any (preferences first).
    QWidget *visibleWindow() const;
    // The notice that no tray shows our icon, while it is up.
    QMessageBox *trayNotice() const { return m_trayNotice; }

private:
    void rebuildMenu();
    // What the menu's dictation item does with the HUD as it is now.
    DictationMenuChoice dictationMenuChoice() const;
    void addItems(QMenu *menu, const QList<StatusMenuItem> &items);
    void changeSttConfig(const std::function<void(STTConfig &)> &change);
    void changeGlobalDefaults(const std::function<void(GlobalDefaults &)> &change);
    // The persona's cards; absent when they could not be loaded.
    QCoro::Task<std::optional<QList<KnowledgeCardResponse>>> loadKnowledgeCards(QString personaId);
    QCoro::Task<> loadCardsForSelectedPersona(QString personaId, quint64 serial);
    // The persona whose cards the menu shows: the default one, else the first listed.
    std::optional<QString> shownPersonaId() const;
    void toast(const QString &message, std::function<void()> onTap = {});
    void installDismissHook();
    void preferencesWillClose();
    void clearHotkeyFlag();
    // Whether a press of the shortcut closes a shown error (and starts afresh) rather than
    // leaving it to Escape and the close button.
    bool pressDismissesErrors() const;
    void showTrayNotice();
    // What the notice says holds on the shortcut route in effect.
    QString trayNoticeText() const;
    void closeOnboardingWindow();

    Services m_services;
    Hud m_hud;
    QMenu *m_menu = nullptr;
    StatusItem *m_statusItem = nullptr;
    QPointer<ShellWindow> m_preferencesWindow;
    QPointer<ShellWindow> m_onboardingWindow;
    bool m_isDictationActive = false;
    QPointer<QMessageBox> m_trayNotice;
    bool m_trayNoticeShown = false;

    // The submenus of the current build: QMenu::clear() leaves them.
    QList<QMenu *> m_submenus;
    QList<QActionGroup *> m_actionGroups;
    QPointer<QAction> m_updateMenuItem;
    bool m_rebuildPending = false;
    DictationMenuChoice m_shownDictationChoice = DictationMenuChoice::start;
    int m_rebuildCount = 0;
    QList<PersonaResponse> m_cachedPersonas;
    QList<KnowledgeCardResponse> m_cachedKnowledgeCards;
    // Each load takes the next number; only the newest may write what it loaded.
    quint64 m_personaLoadSerial = 0;
    quint64 m_cardLoadSerial = 0;
};

} // namespace quill
