/*
 * Builds every service of the running application as members of Parts, then wires them in the
 * constructor: it installs the shared instances, fills the dictation session, HUD and diagnostic
 * services, and routes messages from later starts and termination signals. start() waits for the
 * stored keys, then creates AppState and the AppDelegate, giving the delegate factories for the
 * update manager, the menu bar and its preference tabs, and runs the launch. relaunch() frees the
 * shortcuts and hands over to a new process of the same executable.
 */
#include "app/Application.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/OnDeviceRecognition.h"
#include "app/diagnostics/DiagnosticExporter.h"
#include "app/onboarding/OnboardingView.h"
#include "app/preferences/account/AuthView.h"
#include "app/preferences/dictation/AppSettingsView.h"
#include "app/preferences/general/GeneralPreferencesView.h"
#include "app/preferences/history/HistoryView.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "app/preferences/transcription/TranscriptionPreferencesView.h"
#include "app/shell/MenuBarController.h"
#include "app/shell/StatusItem.h"
#include "app/updates/UpdateManager.h"
#include "desktop/ClipboardMonitor.h"
#include "desktop/ContextCollector.h"
#include "desktop/HotkeyManager.h"
#include "desktop/StreamingTextOutputManager.h"
#include "desktop/TextOutputManager.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionServices.h"
#include "dictation/TaskHelpers.h"
#include "dictation/UrlOpener.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/ScreenChoice.h"
#include "hud/ToastManager.h"
#include "platform/AccessibilityClient.h"
#include "platform/SingleInstance.h"
#include "platform/linux/audio/AudioSourceInput.h"
#include "platform/linux/audio/SoundEffectPlayer.h"
#include "platform/linux/context/AtSpiAccessibilityClient.h"
#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/context/HelperTextRecognizer.h"
#include "platform/linux/context/X11WindowCapture.h"
#include "platform/linux/portal/GlobalShortcutsPortal.h"
#include "platform/linux/portal/PortalKeyboardHook.h"
#include "platform/linux/portal/RemoteDesktopKeySender.h"
#include "platform/linux/portal/WaylandSessionDesktop.h"
#include "platform/linux/process/ProcFsProcessInspector.h"
#include "platform/linux/speech/PocketSphinxModelCache.h"
#include "platform/linux/system/KeychainSecretStore.h"
#include "platform/linux/system/SettingsKeyValueStore.h"
#include "platform/linux/system/SyslogSystemLog.h"
#include "platform/linux/system/TerminationSignals.h"
#include "platform/linux/update/FeedUpdater.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11InputRegion.h"
#include "platform/linux/x11/X11KeyboardHook.h"
#include "platform/linux/x11/X11KeyboardLayout.h"
#include "platform/linux/x11/X11Permissions.h"
#include "platform/linux/x11/X11PointerWatch.h"
#include "platform/linux/x11/X11Workspace.h"
#include "platform/linux/x11/XTestKeySender.h"
#include "platform/linux/xdg/DesktopBrowserSignIn.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "platform/linux/xdg/DesktopInstalledApplications.h"
#include "platform/linux/xdg/XdgAutostartLoginItem.h"
#include "service/AuthenticationManager.h"
#include "settings/AppConfigStore.h"
#include "settings/DataFolder.h"
#include "settings/DebugLog.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "speech/AudioRecorder.h"
#include "speech/STTLearnedHintStore.h"
#include "speech/SoundManager.h"
#include "speech/WhisperKitService.h"
#include "speech/WhisperModelManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QLocale>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <QCoro/QCoroTimer>

namespace quill {

namespace {

// Decided once, at start. Our windows are on X11 (XWayland in a Wayland session), where our own
// grabs see only the keys of X11 windows: a Wayland session takes the desktop portal's shortcuts
// where the portal has them, else the commands the user binds in the desktop's settings.
ShortcutRoute decideShortcutRoute()
{
    // Own key grabs are the default; only a non-empty WAYLAND_DISPLAY leads to the portal query.
    ShortcutRoute route = ShortcutRoute::keyGrabs;
    QString why = QStringLiteral("an X11 session");
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        // Waits at most five seconds on the session bus; a version of 0 means no global shortcuts,
        // so 0 gives desktopCommand and any positive version, such as 1, gives desktopPortal.
        const uint version = GlobalShortcutsPortal::version(QDBusConnection::sessionBus(), std::chrono::seconds(5));
        route = version > 0 ? ShortcutRoute::desktopPortal : ShortcutRoute::desktopCommand;
        why = version > 0
            ? QStringLiteral("a Wayland session whose desktop portal has global shortcuts (version %1)").arg(version)
            : QStringLiteral("a Wayland session whose desktop portal has no global shortcuts");
    }
    // The same line goes to the system log and the debug log, so the route taken at start can be
    // read afterwards.
    const QString how = route == ShortcutRoute::keyGrabs ? QStringLiteral("own key grabs")
        : route == ShortcutRoute::desktopPortal          ? QStringLiteral("the desktop portal")
                                                         : QStringLiteral("commands bound in the desktop's settings");
    const QString line = QStringLiteral("Keyboard shortcuts through %1: %2").arg(how, why);
    SystemLog::system().write(SystemLog::Level::Info, QStringLiteral("com.quillbend.parlex"),
                              QStringLiteral("shortcuts"), line);
    debugLog("⌨️", line);
    return route;
}

} // namespace

// Members are constructed in declaration order and destroyed in reverse, and many take earlier
// ones by reference (config takes defaults, auth takes secrets, recorder takes audioInput and
// sounds, workspace refers into sessionDesktop), so each dependency must stay declared above its
// users.
struct Application::Parts
{
    SyslogSystemLog systemLog;
    SettingsKeyValueStore defaults;
    AppConfigStore config {defaults};
    HistoryStore history {DataFolder::defaultPath(), Clock::system()};
    SnippetStore snippets {DataFolder::defaultPath(), Clock::system()};
    STTLearnedHintStore learnedHints {DataFolder::defaultPath()};

    KeychainSecretStore secrets;
    DesktopBrowserSignIn browserSignIn;
    AuthenticationManager auth {secrets};

    // Capture and cue players live until the process ends: Qt's audio objects must not outlive
    // the application object, and the capture thread must not be torn down under it.
    AudioSourceInput *audioInput = new AudioSourceInput;
    SoundEffectPlayer *soundPlayer = new SoundEffectPlayer;
    SoundManager sounds {*soundPlayer};
    AudioRecorder recorder {*audioInput, sounds};

    // Installs the shared model manager and on-device service.
    OnDeviceRecognition onDevice {config.sttConfig().whisperKitModel, DataFolder::defaultPath(),
                                  OnDeviceRecognition::resourcesFolder()};

    X11Connection x11;
    DesktopEntryIndex desktopEntries;
    X11Workspace x11Workspace {x11, desktopEntries};
    DesktopInstalledApplications installedApplications {desktopEntries};
    XTestKeySender keySender {x11};
    ClipboardPasteboard pasteboard {&x11};
    X11Permissions permissions {x11, defaults, *audioInput};
    // Reads the accessibility bus and recognises text in a process of its own.
    ContextHelperProcess contextHelper;
    AtSpiAccessibilityClient accessibility {contextHelper};
    // On a Wayland session native windows are known through the accessibility bus and reached
    // through the desktop's portal; XWayland ones, and everything on X11, through X.
    WaylandSessionDesktop sessionDesktop {x11Workspace, keySender, contextHelper, desktopEntries, defaults};
    // A reference into sessionDesktop, valid for as long as sessionDesktop; every member below
    // that takes it is destroyed first.
    Workspace &workspace = sessionDesktop.workspace();
    // Keys go out through the session desktop's key sender rather than the XTest sender directly,
    // so the session decides how they reach the window.
    TextOutputManager textOutput {pasteboard, sessionDesktop.keySender(), permissions, workspace};
    // Escape and the keyboard grab of held shortcuts are X11's on every route.
    X11KeyboardHook keyboardHook;
    // Runs while Parts is constructed, so the route is fixed for the whole process and the
    // constructor may wait up to the portal query's five seconds.
    ShortcutRoute shortcutRoute = decideShortcutRoute();
    // The portal hook exists only on the desktopPortal route; on the others it stays null.
    std::unique_ptr<PortalKeyboardHook> portalHook = shortcutRoute == ShortcutRoute::desktopPortal
        ? std::make_unique<PortalKeyboardHook>(QDBusConnection::sessionBus())
        : nullptr;
    // The hotkey manager gets the portal hook when there is one, else the X11 hook; the X11 hook
    // is built on every route regardless.
    HotkeyManager hotkeys {defaults, portalHook ? static_cast<KeyboardHook &>(*portalHook) : keyboardHook};
    X11KeyboardLayout keyboardLayout {x11};
    XdgAutostartLoginItem loginItem;
    ClipboardMonitor clipboardMonitor {pasteboard, hotkeys};
    X11WindowCapture windowCapture {x11};
    HelperTextRecognizer textRecognizer {contextHelper};
    ContextCollector contextCollector {
        {&accessibility, &workspace, &permissions, &pasteboard, &windowCapture, &textRecognizer}};

    X11InputRegion inputRegion;
    X11PointerWatch pointerWatch;
    // Toasts appear on the screen of the frontmost application and use the input region for their
    // window.
    ToastManager toasts {{&inputRegion, frontmostScreenChooser(workspace)}};
    // Null until the constructor has filled the HUD services.
    std::unique_ptr<DictationHUDWindow> hud;
    ActivationPolicy activation;
    // Checks, downloads and verifies; the manager, made at launch, has the windows.
    FeedUpdater updater {{.publicKey = UpdateSettings::fromBuild().publicKey}};
    // Null until the launch calls startUpdateManager; the menu's update check and the General tab
    // cope with its absence.
    std::unique_ptr<UpdateManager> updates;
    // The delegate and appState are made only in start(), after the stored keys load; handlers
    // that may run earlier check the delegate for null.
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<AppState> appState;
    TerminationSignals terminationSignals;
    ProcFsProcessInspector processInspector;
    std::unique_ptr<DiagnosticExporter> diagnostics;
    // Given up and taken up again by the onboarding's restart.
    SingleInstance *instance = nullptr;
};

Application::Application(SingleInstance &instance, QObject *parent)
    : QObject(parent)
    , m_parts(std::make_unique<Parts>())
{
    // The shared instances are installed first, before any later step or component can reach them
    // through the shared accessors.
    Parts &p = *m_parts;
    p.instance = &instance;
    SystemLog::setSystem(&p.systemLog);
    AppConfigStore::setShared(&p.config);
    HistoryStore::setShared(&p.history);
    SnippetStore::setShared(&p.snippets);
    STTLearnedHintStore::setShared(&p.learnedHints);
    AuthenticationManager::setShared(&p.auth);
    p.auth.setBrowserSignIn(&p.browserSignIn);
    SoundManager::setShared(&p.sounds);
    AudioRecorder::setShared(&p.recorder);
    HotkeyManager::setShared(&p.hotkeys);
    // The route is given to the hotkey manager before anything starts its shortcuts.
    p.hotkeys.setRoute(p.shortcutRoute);
    // The portal's shortcuts leave Escape to the X11 hook, for the panel of an XWayland window.
    if (p.portalHook)
        p.keyboardHook.start();
    p.contextHelper.start();
    ClipboardMonitor::setShared(&p.clipboardMonitor);

    // The system recognizer's model loads in the background, before the first dictation asks.
    PocketSphinxModelCache::shared().preload(QLocale());

    // Spares a typing left mapped when the last run of the application ended without emptying
    // them (a crash) are emptied now.
    p.keySender.keepMapRecord(p.keySender.recordPathFor(DataFolder::defaultPath()));
    // While a shortcut is held its grab would swallow our own paste chord.
    p.keySender.setBeforeChord([hook = &p.keyboardHook] { hook->releaseKeyboard(); });
    // Only a session desktop with a portal key sender gets the refusal toast; portalKeys as
    // context ends the connection with it.
    if (RemoteDesktopKeySender *portalKeys = p.sessionDesktop.remoteDesktopKeys()) {
        QObject::connect(portalKeys, &RemoteDesktopKeySender::refused, portalKeys, [toasts = &p.toasts] {
            toasts->show(QStringLiteral("Keyboard access was refused, so the text is on the clipboard. "
                                        "Dictate again to be asked again."),
                         {}, 6.0);
        });
    }
    // The frontmost application is asked of the workspace at each call, not captured once.
    p.hotkeys.setFrontmostApplicationProvider([workspace = &p.workspace] { return workspace->frontmostApplication(); });

    // Each pointer set here refers to a member of Parts; the filled set is moved into the shared
    // slot at the end.
    DictationSessionServices services;
    services.recorder = &p.recorder;
    services.sounds = &p.sounds;
    services.config = &p.config;
    services.snippets = &p.snippets;
    services.learnedHints = &p.learnedHints;
    services.resolveService = DictationSessionServices::defaultServiceResolver();
    services.makeStreamingOutput = StreamingTextOutputManager::factory(p.textOutput, p.accessibility, p.workspace);
    services.history = &p.history;
    services.useDesktop(p.workspace, p.textOutput);
    services.contextCollector = &p.contextCollector;
    services.isClipboardRecent = [monitor = &p.clipboardMonitor] { return monitor->isClipboardRecent(); };
    services.apiClient = &DictationSessionServices::sharedAPIClient;
    services.makeTransport = &DictationSessionServices::sharedTransport;
    // Sessions wait through a Qt timer, so a delay does not block the event loop.
    services.sleep = [](std::chrono::milliseconds delay) -> QCoro::Task<> { return QCoro::sleepFor(delay); };
    DictationSessionServices::setShared(std::move(services));

    ToastManager::setShared(&p.toasts);
    // The shared desktop dependencies are set first, since the next lines read
    // DictationHUDViewModelDependencies::shared().
    DictationHUDViewModelDependencies::setSharedDesktop(&p.toasts, &p.permissions, &p.defaults);
    DictationHUDWindowServices hudServices;
    hudServices.viewModel = DictationHUDViewModelDependencies::shared();
    hudServices.actions.pointerWatch = &p.pointerWatch;
    hudServices.actions.pasteboard = &p.pasteboard;
    hudServices.actions.openSoundSettings = &DictationHUDActions::openDesktopSoundSettings;
    // Read at each call, so a route changed through setRoute is seen: errors close by shortcut on
    // every route but own key grabs.
    hudServices.actions.shortcutClosesErrors = [&p] { return p.hotkeys.route() != ShortcutRoute::keyGrabs; };
    hudServices.keyboardHook = &p.keyboardHook;
    hudServices.inputRegion = &p.inputRegion;
    hudServices.toasts = &p.toasts;
    hudServices.screenOf = targetScreenChooser(p.workspace);
    // The HUD is built only after all its services are filled; the history tab and the menu's HUD
    // hooks use it later.
    p.hud = std::make_unique<DictationHUDWindow>(std::move(hudServices));

    DiagnosticExporter::Services diagnosticServices;
    diagnosticServices.inspector = &p.processInspector;
    diagnosticServices.auth = &p.auth;
    diagnosticServices.hotkeys = &p.hotkeys;
    diagnosticServices.recorder = &p.recorder;
    diagnosticServices.config = &p.config;
    diagnosticServices.activation = &p.activation;
    diagnosticServices.urlOpener = &UrlOpener::desktop();
    diagnosticServices.clock = &Clock::system();
    p.diagnostics = std::make_unique<DiagnosticExporter>(std::move(diagnosticServices));

    // A sign-in callback handed over by a later start of the application.
    connect(&instance, &SingleInstance::messageReceived, &p.browserSignIn, &BrowserSignIn::deliverCallback);
    // A command bound in the desktop's keyboard settings.
    connect(&instance, &SingleInstance::commandReceived, this, [this](const QString &command) {
        // Commands that arrive before start() has made the delegate are dropped.
        if (m_parts->delegate)
            m_parts->delegate->runInstanceCommand(command);
    });
    // A plain second start: the user looks for the application.
    connect(&instance, &SingleInstance::startedAgain, this, [this] {
        Parts &parts = *m_parts;
        // Before the menu bar exists a second start does nothing; afterwards an open window is
        // brought forward, otherwise Preferences opens on the dictation tab.
        MenuBarController *controller = parts.delegate ? parts.delegate->menuBarController() : nullptr;
        if (!controller)
            return;
        if (QWidget *window = controller->visibleWindow())
            parts.activation.activate(window);
        else
            controller->openPreferences(PreferenceTab::dictation);
    });

    // Not quit(): it first asks every window to close, and a notice without a button to close
    // it by (or a dialog's own event loop) would refuse, so a logout would meet a running
    // process. exit() ends every event loop, nested ones included; aboutToQuit still comes.
    connect(&p.terminationSignals, &TerminationSignals::received, qApp, [] { QCoreApplication::exit(0); });
    // Teardown order: the delegate's termination first, then the pending clipboard restore, then
    // the learned hints written synchronously so a pending save survives the exit.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (m_parts->delegate)
            m_parts->delegate->applicationWillTerminate();
        // The user's clipboard, still waiting for its restore after a paste, comes back now.
        m_parts->textOutput.restorePendingNow();
        m_parts->learnedHints.flushPendingSaveBlocking();
    });
}

Application::~Application() = default;

// Returns whether the new process started; on failure the shortcuts are started again so this
// process keeps working.
bool Application::relaunch(Parts &parts)
{
    // The new process must find the shortcuts free and nobody listening, or it hands over and ends.
    parts.hotkeys.stop();
    QStringList arguments = QCoreApplication::arguments();
    // Drops the program name, since the executable path is passed on its own: the program name
    // followed by --toggle-dictation becomes just --toggle-dictation.
    if (!arguments.isEmpty())
        arguments.removeFirst();
    if (!startReplacementInstance(*parts.instance, QStringLiteral("/proc/self/exe"), arguments)) {
        parts.hotkeys.start();
        return false;
    }
    // Quit is queued so relaunch returns to its caller first; the event loop ends on its next
    // turn.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    return true;
}

void Application::setSignInCallbackProblem(const QString &problem)
{
    m_parts->browserSignIn.setCallbackProblem(problem);
}

void Application::start()
{
    // detachTask runs the launch without anyone waiting on it; "Launch" names the task.
    detachTask(
        [](QPointer<Application> self) -> QCoro::Task<> {
            // Bounded by the keyring's time-out: validation and the launch see a stored key.
            co_await self->m_parts->auth.loadStoredKeys();
            // The Application may have been destroyed while the keys loaded.
            if (!self)
                co_return;
            Parts &p = *self->m_parts;
            // Created only after the keys have loaded, so its constructor's keyringProblem reading
            // and queued check see their loaded state.
            p.appState = std::make_unique<AppState>(p.auth, p.config);
            AppState::setShared(p.appState.get());

            AppDelegate::Services services;
            services.auth = &p.auth;
            services.hotkeys = &p.hotkeys;
            services.clipboardMonitor = &p.clipboardMonitor;
            services.config = &p.config;
            services.defaults = &p.defaults;
            services.models = &p.onDevice.modelManager();
            services.permissions = &p.permissions;
            services.activation = &p.activation;
            // Idempotent: a second call keeps the manager already made and does not start another.
            services.startUpdateManager = [parts = &p] {
                if (parts->updates)
                    return;
                UpdateManager::Services updateServices;
                updateServices.defaults = &parts->defaults;
                updateServices.updater = &parts->updater;
                updateServices.urlOpener = &UrlOpener::desktop();
                updateServices.activation = &parts->activation;
                updateServices.settings = UpdateSettings::fromBuild();
                parts->updates = std::make_unique<UpdateManager>(std::move(updateServices));
                UpdateManager::setShared(parts->updates.get());
            };
            // Called by the delegate at its step of the launch; each preference tab is a factory
            // that builds its view when given a parent, so no view exists before the tab is built.
            services.makeMenuBarController = [parts = &p] {
                MenuBarController::Services controllerServices;
                controllerServices.auth = &parts->auth;
                controllerServices.hotkeys = &parts->hotkeys;
                controllerServices.config = &parts->config;
                controllerServices.latencyTracker = &DictationLatencyTracker::shared();
                controllerServices.activation = &parts->activation;
                // The exporter exists from the constructor, so this never runs before it is made.
                controllerServices.exportDiagnostics = [parts] { parts->diagnostics->exportDiagnosticReport(); };
                controllerServices.checkForUpdates = [parts] {
                    if (parts->updates)
                        parts->updates->checkForUpdates();
                };
                controllerServices.prewarmRecorder = [parts] { return parts->recorder.prewarm(); };
                controllerServices.preferenceTabs[PreferenceTab::dictation] = [parts](QWidget *parent) -> QWidget * {
                    DictationPreferencesServices dictation;
                    dictation.config = &parts->config;
                    dictation.defaults = &parts->defaults;
                    dictation.permissions = &parts->permissions;
                    dictation.urlOpener = &UrlOpener::desktop();
                    dictation.applications = &parts->installedApplications;
                    dictation.makeClient = &DictationPreferencesServices::defaultClient;
                    return new AppSettingsView(std::move(dictation), parent);
                };
                // The transcription tab shares the on-device service and model manager with
                // onboarding and the delegate, plus the authentication manager and current locale.
                controllerServices.preferenceTabs[PreferenceTab::transcription]
                    = [parts](QWidget *parent) -> QWidget * {
                    const TranscriptionServiceDependencies dependencies {parts->onDevice.service(),
                                                                         parts->onDevice.modelManager(), parts->auth,
                                                                         QLocale(), &SystemSpeechRecognizer::forLocale};
                    return new TranscriptionPreferencesView(parts->config, dependencies, parent);
                };
                controllerServices.preferenceTabs[PreferenceTab::snippets] = [parts](QWidget *parent) -> QWidget * {
                    return new SnippetsPreferencesView(
                        {&parts->config, &parts->snippets, &ToastManager::shared(), &Clock::system()}, parent);
                };
                controllerServices.preferenceTabs[PreferenceTab::history] = [parts](QWidget *parent) -> QWidget * {
                    HistoryViewModel::Services history {&parts->history, &parts->pasteboard, &ToastManager::shared(),
                                                        &Clock::system()};
                    // The history tab can reopen the dictation HUD with no target application,
                    // through the HUD made in the constructor.
                    history.dictation = &parts->hud->viewModel();
                    history.showDictation = [window = parts->hud.get()] { window->showFor(std::nullopt); };
                    return new HistoryView(std::move(history), parent);
                };
                controllerServices.preferenceTabs[PreferenceTab::general] = [parts](QWidget *parent) -> QWidget * {
                    GeneralPreferencesViewModel::Services general;
                    general.hotkeys = &parts->hotkeys;
                    general.loginItem = &parts->loginItem;
                    // Null when the update manager was never started; the tab receives the pointer
                    // as it is when the tab is built.
                    general.updates = parts->updates.get();
                    general.keyboardLayout = &parts->keyboardLayout;
                    general.executable = QCoreApplication::applicationFilePath();
                    general.beep = [] { QApplication::beep(); };
                    return new GeneralPreferencesView(std::move(general), parent);
                };
                controllerServices.preferenceTabs[PreferenceTab::auth] = [parts](QWidget *parent) -> QWidget * {
                    AuthViewModel::Services account;
                    // appState is already set here, since start() creates it before the delegate
                    // that calls this factory.
                    account.appState = parts->appState.get();
                    account.makeClient = &DictationPreferencesServices::defaultClient;
                    return new AuthView(std::move(account), parent);
                };
                controllerServices.fillOnboardingWindow = [parts](ShellWindow *window) {
                    OnboardingViewModel::Services onboarding;
                    onboarding.appState = parts->appState.get();
                    onboarding.config = &parts->config;
                    onboarding.defaults = &parts->defaults;
                    onboarding.models = &parts->onDevice.modelManager();
                    onboarding.hotkeys = &parts->hotkeys;
                    onboarding.permissions = &parts->permissions;
                    onboarding.urlOpener = &UrlOpener::desktop();
                    // The pre-warm runs detached, so onboarding never waits for the model to load.
                    onboarding.prewarmOnDeviceModel = [parts](WhisperKitModel model) {
                        detachTask(parts->onDevice.service().prewarm(model), "On-device model pre-warm");
                    };
                    // The QPointer keeps a closed onboarding window from being activated.
                    onboarding.bringWindowForward = [parts, target = QPointer<ShellWindow>(window)] {
                        if (target)
                            parts->activation.activate(target);
                    };
                    // Onboarding's restart goes through relaunch, which hands the shortcuts and
                    // instance over to the new process.
                    onboarding.relaunch = [parts] { return relaunch(*parts); };
                    // Without a delegate the onboarding gets no accessibility problem text.
                    if (parts->delegate)
                        onboarding.accessibilityProblem = parts->delegate->hotkeyFailureReason(false);
                    OnboardingView::install(window, std::move(onboarding));
                };
                controllerServices.models = &parts->onDevice.modelManager();
                controllerServices.history = &parts->history;
                controllerServices.workspace = &parts->workspace;
                controllerServices.pasteboard = &parts->pasteboard;
                controllerServices.textOutput = &parts->textOutput;
                controllerServices.permissions = &parts->permissions;
                controllerServices.toasts = &ToastManager::shared();
                MenuBarController::Hud hud;
                hud.viewModel = &parts->hud->viewModel();
                // The HUD opens for the given target application, or with none when the optional
                // is empty.
                hud.show = [window = parts->hud.get()](const std::optional<RunningApplication> &target) {
                    window->showFor(target);
                };
                auto controller = std::make_unique<MenuBarController>(std::move(controllerServices), std::move(hud));
                // Without an update manager the menu's update item is left as the controller sets
                // it; otherwise it takes the current value, then follows changes for as long as
                // the controller lives.
                if (UpdateManager *updates = parts->updates.get()) {
                    controller->setCanCheckForUpdates(updates->canCheckForUpdates());
                    QObject::connect(updates, &UpdateManager::canCheckForUpdatesChanged, controller.get(),
                                     &MenuBarController::setCanCheckForUpdates);
                }
                return controller;
            };
            // The delegate's pre-warm runs detached like onboarding's, under the same task label.
            services.prewarmOnDeviceModel = [parts = &p](WhisperKitModel model) {
                detachTask(parts->onDevice.service().prewarm(model), "On-device model pre-warm");
            };
            // Toasts from the delegate go through the shared ToastManager, with the caller's
            // message, click action and duration.
            services.showToast = [](const QString &message, std::function<void()> onTap, double seconds) {
                ToastManager::shared().show(message, std::move(onTap), seconds);
            };
            services.workspace = &p.workspace;
            services.toasts = &ToastManager::shared();
            services.executable = QCoreApplication::applicationFilePath();
            // The delegate is stored before the launch runs, so instance commands and the
            // onboarding's hotkey check that arrive during it find the delegate.
            p.delegate = std::make_unique<AppDelegate>(std::move(services));
            p.delegate->applicationDidFinishLaunching();
        }(this),
        "Launch");
}

} // namespace quill
