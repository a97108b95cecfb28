/*
 * Builds the tray menu and status item, owns the preferences and onboarding windows, and turns
 * each shortcut press into a start, stop or cancel, based on the HUD view model's state.
 * m_isDictationActive records whether this controller started the current dictation. The dismiss
 * hook installed on the view model clears it, and clears the hotkey manager's flag with it, so
 * toggle mode stays in step. Notifier signals open preference tabs or close the onboarding window.
 * The menu and both windows have no parent and are deleted in the destructor.
 */
#include "app/MenuBarController.h"

#include "app/ShellWindow.h"
#include "app/StatusItem.h"
#include "desktop/HotkeyManager.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationNotifier.h"
#include "dictation/TaskHelpers.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/DictationLatencyTracker.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quill {

MenuBarController::MenuBarController(Services services, Hud hud, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_hud(std::move(hud))
{
    // The menu is filled before StatusItem gets it, so the tray shows a complete menu from the
    // start.
    m_menu = new QMenu;
    rebuildMenu(false);
    m_statusItem = new StatusItem(m_menu, m_services.trayGracePeriod, this);
    connect(m_statusItem, &StatusItem::trayMissing, this, &MenuBarController::showTrayNotice);

    // The pre-warm is optional, and its task is handed to detachTask rather than awaited, so
    // construction does not wait on the recorder.
    if (m_services.prewarmRecorder)
        detachTask(m_services.prewarmRecorder(), "Recorder pre-warm");
    installDismissHook();

    DictationNotifier &notifier = DictationNotifier::shared();
    // A non-empty bundle id is stored in config before the dictation tab opens; an empty one just
    // opens the tab.
    connect(&notifier, &DictationNotifier::openPreferencesForApp, this, [this](const QString &bundleId) {
        if (!bundleId.isEmpty())
            m_services.config->setPendingAppSelection(bundleId);
        openPreferences(PreferenceTab::dictation);
    });
    connect(&notifier, &DictationNotifier::openPreferencesTranscription, this,
            [this] { openPreferences(PreferenceTab::transcription); });
}

MenuBarController::~MenuBarController()
{
    // These were created without a parent, so nothing else deletes them.
    delete m_preferencesWindow;
    delete m_onboardingWindow;
    delete m_menu;
}

void MenuBarController::rebuildMenu(bool isAuthenticated)
{
    Q_UNUSED(isAuthenticated);
    // Cleared first so repeated rebuilds do not stack duplicate actions.
    m_menu->clear();
    m_menu->addAction(QStringLiteral("Preferences..."), this, [this] { openPreferences(PreferenceTab::dictation); });
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("Quit Quillbend Parlex"), qApp, &QCoreApplication::quit);
}

void MenuBarController::setOverlayEnabled(bool enabled) { rebuildMenu(enabled); }

void MenuBarController::installDismissHook()
{
    DictationHUDViewModel *viewModel = m_hud.viewModel;
    if (!viewModel)
        return;
    // So after every dismissal the next press of the shortcut is a start, whatever the mode.
    auto previous = viewModel->onDismiss;
    // The hook stays on the view model, which may dismiss after this controller is gone. The
    // QPointer turns that call into a no-op, and the earlier handler still runs first.
    QPointer<MenuBarController> self(this);
    viewModel->onDismiss = [previous, self] {
        if (previous)
            previous();
        if (!self)
            return;
        self->m_isDictationActive = false;
        self->clearHotkeyFlag();
    };
}

void MenuBarController::clearHotkeyFlag()
{
    if (m_services.hotkeys)
        m_services.hotkeys->setDictationActive(false);
}

void MenuBarController::startDictation(const std::optional<RunningApplication> &target)
{
    // An unauthenticated press starts nothing. It only resets an active latency session so that
    // session does not stay open.
    if (!m_services.auth->isAuthenticated()) {
        if (m_services.latencyTracker && m_services.latencyTracker->isSessionActive())
            m_services.latencyTracker->reset();
        return;
    }
    DictationHUDViewModel *viewModel = m_hud.viewModel;
    if (viewModel) {
        using Kind = DictationState::Kind;
        // Only a dictation this controller started gets toggled. Listening stops it, processing or
        // inserting cancels it, and inserted, previewing or error ignore the press. Example: if
        // the state is listening but the flag is false, the switch breaks and a new dictation
        // starts.
        switch (viewModel->state().kind) {
        case Kind::listening:
            if (m_isDictationActive) {
                stopDictation();
                return;
            }
            break;
        case Kind::processing:
        case Kind::inserting:
            if (m_isDictationActive) {
                viewModel->cancelDictation();
                m_isDictationActive = false;
                // In toggle mode the manager's flag would make the next press an end.
                clearHotkeyFlag();
                return;
            }
            break;
        case Kind::inserted:
        case Kind::previewing:
        case Kind::error:
            if (m_isDictationActive)
                return;
            break;
        case Kind::idle:
        case Kind::cancelled:
            // Reset also without the flag: a shortcut cancel clears it while the view model still
            // shows the cancel, and a press then must start afresh, not meet the old state.
            viewModel->reset();
            if (m_isDictationActive) {
                m_isDictationActive = false;
                clearHotkeyFlag();
            }
            break;
        }
    }
    // The flag is set before the view model starts, so a dismissal reported during the start
    // clears it again.
    m_isDictationActive = true;
    if (viewModel) {
        viewModel->setTarget(target);
        viewModel->startDictation();
    }
    // The HUD show callback is optional and gets the same target as the view model.
    if (m_hud.show)
        m_hud.show(target);
}

void MenuBarController::stopDictation()
{
    // When signed out there is no dictation to stop on the view model, so only the flag is
    // cleared.
    if (!m_services.auth->isAuthenticated()) {
        m_isDictationActive = false;
        return;
    }
    if (m_hud.viewModel)
        m_hud.viewModel->stopDictation();
}

void MenuBarController::openPreferences(PreferenceTab tab)
{
    // The tab counts only for a new window: a shown one keeps the tab the user left it on.
    if (!m_preferencesWindow) {
        m_preferencesWindow = new ShellWindow(QStringLiteral("Quillbend Parlex Preferences"), QSize(700, 500), true);
        connect(m_preferencesWindow, &ShellWindow::closing, this, &MenuBarController::preferencesWillClose);
        auto *layout = new QVBoxLayout(m_preferencesWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new PreferencesView(tab, m_services.preferenceTabs, m_preferencesWindow));
    }
    // An existing window is activated again as it is, without being rebuilt.
    m_services.activation->activate(m_preferencesWindow);
}

void MenuBarController::showOnboardingWindow()
{
    if (!m_onboardingWindow) {
        m_onboardingWindow = new ShellWindow(QStringLiteral("Welcome to Quillbend Parlex"), QSize(500, 600), false);
        if (m_services.fillOnboardingWindow)
            m_services.fillOnboardingWindow(m_onboardingWindow);
        // Heard only once the onboarding exists: before, nothing can have posted them.
        DictationNotifier &notifier = DictationNotifier::shared();
        connect(&notifier, &DictationNotifier::openPreferencesHotkeys, this,
                [this] { openPreferences(PreferenceTab::general); });
        connect(&notifier, &DictationNotifier::closeOnboarding, this, &MenuBarController::closeOnboardingWindow);
    }
    m_services.activation->activate(m_onboardingWindow);
}

void MenuBarController::closeOnboardingWindow()
{
    if (m_onboardingWindow)
        m_onboardingWindow->close();
    // Runs even when no onboarding window exists.
    m_services.activation->setAccessory();
}

QWidget *MenuBarController::visibleWindow() const
{
    if (m_preferencesWindow && m_preferencesWindow->isVisible())
        return m_preferencesWindow;
    if (m_onboardingWindow && m_onboardingWindow->isVisible())
        return m_onboardingWindow;
    return nullptr;
}

void MenuBarController::showTrayNotice()
{
    // The notice appears at most once, and not at all if a tray has become available by now.
    if (m_trayNoticeShown || m_statusItem->trayAvailable())
        return;
    // Never over the onboarding: it comes once that window is closed.
    if (m_onboardingWindow && m_onboardingWindow->isVisible()) {
        // Queued: the window is still visible while it reports its closing.
        connect(m_onboardingWindow, &ShellWindow::closing, this, &MenuBarController::showTrayNotice,
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        return;
    }
    // Marked before the box is built, so a second trayMissing cannot produce another notice.
    m_trayNoticeShown = true;
    auto *notice = new QMessageBox(QMessageBox::Information, QStringLiteral("Quillbend Parlex"),
                                   QStringLiteral("No system tray found"));
    notice->setInformativeText(QStringLiteral(
        "Quillbend Parlex is running, but this desktop shows no system tray, so its menu is out of reach. The "
        "dictation shortcut works as usual; start Quillbend Parlex again to open its preferences."));
    // The box deletes itself when closed; nothing here deletes it.
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setWindowModality(Qt::NonModal);
    // It may come while the user dictates into another window: it never takes the focus.
    notice->setAttribute(Qt::WA_ShowWithoutActivating);
    QPushButton *preferences = notice->addButton(QStringLiteral("Open Preferences"), QMessageBox::YesRole);
    QPushButton *quit = notice->addButton(QStringLiteral("Quit Quillbend Parlex"), QMessageBox::DestructiveRole);
    notice->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    // Buttons are matched by pointer; OK has no extra action beyond closing the box.
    connect(notice, &QMessageBox::buttonClicked, this, [this, preferences, quit](QAbstractButton *button) {
        if (button == preferences)
            openPreferences(PreferenceTab::dictation);
        else if (button == quit)
            QCoreApplication::quit();
    });
    m_trayNotice = notice;
    notice->show();
}

void MenuBarController::preferencesWillClose()
{
    // The hotkey restart waits for the next event-loop pass. It runs only when signed in and when
    // a hotkey manager exists.
    m_services.activation->setAccessory();
    // Restarted after the window is gone, without an alert.
    QTimer::singleShot(0, this, [this] {
        if (!m_services.auth->isAuthenticated() || !m_services.hotkeys)
            return;
        m_services.hotkeys->stop();
        m_services.hotkeys->start();
    });
}

} // namespace quill
