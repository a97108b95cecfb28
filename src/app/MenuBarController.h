// The one owner of what the user sees of the shell: the tray icon and its menu, the HUD, the
// preferences and onboarding windows. Turns the dictation shortcut's start and end into HUD
// actions and brings windows forward on request.
#pragma once

#include "app/ActivationPolicy.h"
#include "app/PreferenceTab.h"
#include "app/PreferencesView.h"
#include "app/ShellWindow.h"
#include "app/StatusItem.h"
#include "platform/RunningApplication.h"

#include <QCoro/QCoroTask>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QMenu;

namespace quill {

class AppConfigStore;
class AuthenticationManager;
class DiagnosticExporter;
class DictationHUDViewModel;
class DictationLatencyTracker;
class HotkeyManager;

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
        // The export behind "Export Diagnostic Report...": exportDiagnosticReport().
        DiagnosticExporter *diagnosticExporter = nullptr;
        // The recorder's pre-warm, started once the controller exists.
        std::function<QCoro::Task<>()> prewarmRecorder;
        // How long a tray may take to appear before the user is told there is none.
        std::chrono::milliseconds trayGracePeriod = StatusItem::trayGracePeriod;
        // The pages of the preferences window's tabs.
        PreferencesView::TabFactories preferenceTabs;
        // Puts the onboarding's content into its window once it is made; else it stays empty.
        std::function<void(ShellWindow *window)> fillOnboardingWindow;
    };

    MenuBarController(Services services, Hud hud, QObject *parent = nullptr);
    ~MenuBarController() override;

    StatusItem *statusItem() const { return m_statusItem; }
    QMenu *menu() const { return m_menu; }
    bool isDictationActive() const { return m_isDictationActive; }
    ShellWindow *preferencesWindow() const { return m_preferencesWindow; }
    ShellWindow *onboardingWindow() const { return m_onboardingWindow; }

    void rebuildMenu(bool isAuthenticated);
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
    void installDismissHook();
    void preferencesWillClose();
    void clearHotkeyFlag();
    void showTrayNotice();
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
};

} // namespace quill
