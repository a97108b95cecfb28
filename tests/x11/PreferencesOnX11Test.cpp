// The preferences window on a real X server: the frame and its tabs (order, equal shares, titles
// that fit, pages made anew), the tray's request for a tab, the Dictation tab's forms with loaded
// personas and cards, overrides, Transcription Only, no personas, the consent on the screenshot
// switch, and the application chooser over real icons. Screenshots, light and dark, go to
// test-artifacts/preferences/.
#include "X11TestSupport.h"

#include "app/ActivationPolicy.h"
#include "app/preferences/PreferencesView.h"
#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/ScreenTextConsentDialog.h"
#include "app/preferences/dictation/AppSettingsView.h"
#include "app/preferences/dictation/ApplicationChooser.h"
#include "app/preferences/dictation/GlobalDefaultsForm.h"
#include "app/preferences/dictation/PerAppSettingsForm.h"
#include "app/shell/MenuBarController.h"
#include "app/shell/ShellWindow.h"
#include "dictation/DictationTestSupport.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "platform/linux/xdg/DesktopInstalledApplications.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"
#include "settings/AppConfigStore.h"
#include "support/FakeDesktop.h"
#include "support/FakeSecretStore.h"
#include "support/FakeUrlOpener.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"
#include "support/TemporaryDataFolder.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/preferences");

QByteArray personaJson(const QString &id, const QString &name)
{
    return QStringLiteral(R"({"personaId":"%1","name":"%2","color":"#336699","type":"custom",
        "lastUsedAt":"2024-05-01T10:00:00Z","lastModifiedAt":"2024-05-01T10:00:00Z","status":"ready",
        "trainingStatus":"done","personaType":"writer","smartStyle":true,"isEnabled":true,"disabledAt":null,
        "normalizeFullWidth":false,"cleanupInvisibleChars":true})")
        .arg(id, name)
        .toUtf8();
}

QByteArray cardJson(const QString &id, const QString &name)
{
    return QStringLiteral(R"({"knowledgeCardId":"%1","name":"%2","instructions":"Be brief.",
        "createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z","isEnabled":true})")
        .arg(id, name)
        .toUtf8();
}

// Turns the wheel down by notches with the pointer at a point of the screen, as a mouse does.
void turnWheelAt(const QPoint &global, int notches)
{
    Display *display = XOpenDisplay(x11Display().displayName().toLocal8Bit().constData());
    ASSERT_TRUE(display);
    XTestFakeMotionEvent(display, -1, global.x(), global.y(), CurrentTime);
    for (int notch = 0; notch < notches; ++notch) {
        XTestFakeButtonEvent(display, 5, True, CurrentTime);
        XTestFakeButtonEvent(display, 5, False, CurrentTime);
    }
    XSync(display, False);
    XCloseDisplay(display);
}

void writeEntry(const QString &folder, const QString &name, const QByteArray &body)
{
    QFile file(folder + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
}

// Fixture members are built in declaration order, so each one that reads another comes after it:
// backend reads the service's address, auth holds secrets, config wraps defaults, and entries and
// applications both depend on the temporary applications folder.
class PreferencesOnX11Test : public ::testing::Test
{
protected:
    // Every test starts from a running X server, a screenshot folder, the palette of that moment
    // saved for TearDown, a fake service with two personas (p1 with three cards, p2 with one) and
    // a stored sign-in key.
    void SetUp() override
    {
        ASSERT_TRUE(x11Display().isRunning());
        ASSERT_TRUE(QDir().mkpath(artifacts));
        // Tests switch to the dark palette, and the light passes reuse this saved one as their
        // "light" appearance.
        m_previousPalette = QGuiApplication::palette();
        // The persona list is the two objects joined with a comma inside brackets, in this order;
        // the wheel test depends on that order, since one notch down from p1 reaches p2.
        service.setHandler("GET", FakeRoutes::personas, [](const RecordedRequest &) {
            return FakeResponse::json(
                200, '[' + personaJson("p1", "Everyday Me") + ',' + personaJson("p2", "Work & Play") + ']');
        });
        // Three cards for p1: the forms with p1 as their persona wait for exactly this count
        // before they are judged loaded enough to shoot.
        service.setHandler("GET", FakeRoutes::knowledge("p1"), [](const RecordedRequest &) {
            return FakeResponse::json(200,
                                      '[' + cardJson("c1", "Company glossary") + ','
                                          + cardJson("c2", "Product names & terms") + ','
                                          + cardJson("c3", "Team members") + ']');
        });
        service.setHandler("GET", FakeRoutes::knowledge("p2"), [](const RecordedRequest &) {
            return FakeResponse::json(200, '[' + cardJson("w1", "Style guide") + ']');
        });
        // Starts signed in, so the forms' loads reach the fake service with a key; the Dictation
        // test signs out partway through to reach the no-personas state.
        signIn(true);
    }

    // A form's loads keep its view model after the window is gone: they end before the service does.
    void TearDown() override
    {
        // Counts every client made by services(): the counter is shared through a shared_ptr, so a
        // client that outlives its form still lowers the same count. The wait is capped at 60
        // seconds.
        EXPECT_TRUE(waitUntil([this] { return *loadsRunning == 0; }, std::chrono::seconds(60)))
            << "a load of the forms never ended";
        // Puts back the palette saved in SetUp so that a dark pass leaves nothing behind for the
        // next test.
        QApplication::setPalette(m_previousPalette);
    }

    void signIn(bool signedIn)
    {
        // Signing out is just an empty store; signing in puts one key under
        // AuthenticationManager's own service and account, and only its presence matters here.
        secrets.items.clear();
        if (signedIn)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 QByteArray("qb_") + QByteArray(40, 'k'));
        // Waits for the stored keys to be read, so the sign-in state is settled before any form
        // starts loading.
        runTask(auth.loadStoredKeys());
    }

    // Every pointer refers to a fixture member, so what a form saves lands in the same config the
    // test reads back afterwards.
    DictationPreferencesServices services()
    {
        DictationPreferencesServices result;
        result.config = &config;
        result.defaults = &defaults;
        result.permissions = &permissions;
        result.urlOpener = &opener;
        result.applications = &applications;
        // A new client for each call, wrapped in CountedAPIClient with the shared counter, so
        // TearDown can tell when every load has ended.
        result.makeClient = [this]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
            return std::make_shared<CountedAPIClient>(std::make_shared<QuillbendAPIClient>(auth), loadsRunning);
        };
        return result;
    }

    PreferencesView::TabFactories factories()
    {
        // Only two tabs are given factories here: the real Dictation view, and a plain line edit
        // for Transcription.
        PreferencesView::TabFactories tabs;
        tabs[PreferenceTab::dictation]
            = [this](QWidget *parent) -> QWidget * { return new AppSettingsView(services(), parent); };
        // A page with typed text, standing in for a tab of its own.
        tabs[PreferenceTab::transcription] = [](QWidget *parent) -> QWidget * {
            auto *page = new QLineEdit(parent);
            // Named so the page can be told apart from others in a widget dump.
            page->setObjectName(QStringLiteral("typed"));
            return page;
        };
        return tabs;
    }

    std::unique_ptr<ShellWindow> makeWindow(PreferenceTab tab)
    {
        // A fixed 700 by 500 window; the layout has no margins, so the view fills the window and
        // the width checks compare against the view itself.
        auto window
            = std::make_unique<ShellWindow>(QStringLiteral("Quillbend Parlex Preferences"), QSize(700, 500), true);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new PreferencesView(tab, factories(), window.get()));
        window->show();
        // An EXPECT rather than an ASSERT, since an ASSERT cannot return from a function that has
        // a value; the window is handed back either way.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    // The first PreferencesView under the window, or null when none is found.
    static PreferencesView *viewOf(const ShellWindow &window) { return window.findChild<PreferencesView *>(); }

    static void save(QWidget *window, const QString &name)
    {
        // Lets pending layout and paint events run first, so the grab shows the settled widget
        // rather than a half-laid-out one.
        QCoreApplication::processEvents();
        const QImage shot = window->grab().toImage();
        // The name goes into the failure message, so a shot that cannot be written is easy to
        // find.
        EXPECT_TRUE(shot.save(artifacts + QLatin1Char('/') + name + QStringLiteral(".png"))) << qPrintable(name);
    }

    // Treats any widget that is neither form type, including null, as not loaded, so a waitUntil
    // on it keeps waiting instead of passing too early.
    static bool loaded(QWidget *form)
    {
        if (auto *global = qobject_cast<GlobalDefaultsForm *>(form))
            return !global->viewModel().isLoading();
        if (auto *app = qobject_cast<PerAppSettingsForm *>(form))
            return !app->viewModel().isLoading();
        return false;
    }

    FakeWebService service;
    // On the heap so that clients made in services() can keep it alive and keep counting even
    // after the fixture's forms are gone.
    std::shared_ptr<int> loadsRunning = std::make_shared<int>(0);
    // Sets BACKEND_HOST to the fake service's address for the fixture's lifetime; it must come
    // after service, whose address it reads.
    ScopedEnvironment backend {"BACKEND_HOST", service.baseAddress().toUtf8()};
    FakeSecretStore secrets;
    AuthenticationManager auth {secrets};
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    FakePermissions permissions;
    FakeUrlOpener opener;
    TemporaryDataFolder applicationsFolder;
    // Reads desktop entries only from the temporary folder, so the chooser test controls every
    // application that shows up.
    DesktopEntryIndex entries {{applicationsFolder.path()}, QStringLiteral("C")};
    DesktopInstalledApplications applications {entries};
    QPalette m_previousPalette;
};

TEST_F(PreferencesOnX11Test, TheFrameItsTabsAndTheirPages)
{
    // Each check runs twice, once with the palette saved in SetUp and once dark, and the
    // screenshot names carry the appearance.
    for (const auto &[appearance, palette] :
         QList<std::pair<QString, QPalette>> {{"light", m_previousPalette}, {"dark", darkPalette()}}) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        auto window = makeWindow(PreferenceTab::transcription);
        PreferencesView *view = viewOf(*window);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->selectedTab(), PreferenceTab::transcription);
        ASSERT_TRUE(view->scrollArea());
        EXPECT_TRUE(view->scrollArea()->isAncestorOf(view->page())) << "in a scroll area";
        // The page's left edge is to the right of the scroll area's, which is the margin around
        // the page.
        EXPECT_GT(view->page()->mapTo(view->scrollArea(), QPoint()).x(), 0) << "with a margin";

        // Six buttons in order, equal shares of the width, each title fitting.
        int previousRight = -1;
        // Six equal buttons span the view's width, less at most 40 pixels in all for spacing and
        // margins; for example, a 700-pixel view needs buttons at least 110 pixels wide.
        EXPECT_GE(view->tabButton(PreferenceTab::dictation)->width() * 6, view->width() - 40)
            << "the bar's whole width";
        for (PreferenceTab tab : allCases<PreferenceTab>()) {
            SymbolButton *button = view->tabButton(tab);
            ASSERT_TRUE(button);
            SCOPED_TRACE(toRaw(tab).toStdString());
            EXPECT_EQ(button->text(), toRaw(tab));
            // Each button starts to the right of the previous one's right edge, which proves both
            // the order of allCases and that no two overlap.
            EXPECT_GT(button->x(), previousRight);
            previousRight = button->geometry().right();
            // Within one pixel, to allow for a width that doesn't divide evenly by six.
            EXPECT_NEAR(button->width(), view->tabButton(PreferenceTab::dictation)->width(), 1);
            EXPECT_LE(button->contentWidth(), button->width()) << "the title fits its button";
        }

        // Pressing the selected tab keeps its page and the typed text; another tab's page is new.
        auto *typed = qobject_cast<QLineEdit *>(view->page());
        ASSERT_TRUE(typed);
        QTest::keyClicks(typed, QStringLiteral("not saved"));
        // Clicking the tab that is already open must neither rebuild the page nor clear what was
        // typed.
        QTest::mouseClick(view->tabButton(PreferenceTab::transcription), Qt::LeftButton);
        EXPECT_EQ(view->page(), typed);
        EXPECT_EQ(typed->text(), QStringLiteral("not saved"));
        save(window.get(), QStringLiteral("tab-transcription-") + appearance);
        // Goes through the four tabs without factories in turn, checking the selection and then
        // each tab's accessible form.
        for (PreferenceTab tab :
             {PreferenceTab::snippets, PreferenceTab::general, PreferenceTab::auth, PreferenceTab::history}) {
            QTest::mouseClick(view->tabButton(tab), Qt::LeftButton);
            EXPECT_EQ(view->selectedTab(), tab);
            // Told as tabs of a tab list, the open one selected and checked, the others neither.
            for (PreferenceTab each : allCases<PreferenceTab>()) {
                // Each tab button tells assistive tools it is a page tab with its title as its
                // name, selectable, selected and checked only when open, and a child of a page tab
                // list.
                QAccessibleInterface *told = QAccessible::queryAccessibleInterface(view->tabButton(each));
                ASSERT_TRUE(told);
                EXPECT_EQ(told->role(), QAccessible::PageTab);
                EXPECT_EQ(told->text(QAccessible::Name), toRaw(each));
                EXPECT_TRUE(told->state().selectable);
                EXPECT_EQ(bool(told->state().selected), each == tab) << toRaw(each).toStdString();
                EXPECT_EQ(bool(told->state().checked), each == tab) << toRaw(each).toStdString();
                ASSERT_TRUE(told->parent());
                EXPECT_EQ(told->parent()->role(), QAccessible::PageTabList);
            }
            ASSERT_TRUE(view->scrollArea());
            EXPECT_TRUE(view->scrollArea()->isAncestorOf(view->page()));
            save(window.get(), QStringLiteral("tab-") + toRaw(tab).toLower() + QLatin1Char('-') + appearance);
        }
        // Coming back to Transcription runs its factory again, so the text typed earlier is gone.
        QTest::mouseClick(view->tabButton(PreferenceTab::transcription), Qt::LeftButton);
        auto *fresh = qobject_cast<QLineEdit *>(view->page());
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->text().isEmpty()) << "made anew";

        // Dictation: directly under the divider, the whole width, no scroll area.
        QTest::mouseClick(view->tabButton(PreferenceTab::dictation), Qt::LeftButton);
        auto *dictation = qobject_cast<AppSettingsView *>(view->page());
        ASSERT_TRUE(dictation);
        // Waits until the page is shown and has its full width, since the layout settles after the
        // click returns.
        ASSERT_TRUE(waitUntil([&] { return dictation->isVisible() && dictation->width() == view->width(); }));
        EXPECT_FALSE(view->scrollArea());
        EXPECT_EQ(dictation->parentWidget(), view);
        EXPECT_EQ(dictation->x(), 0);
        EXPECT_EQ(dictation->width(), view->width());
        // geometry().bottom() is y plus height minus one, so this holds only when the page reaches
        // the view's last row.
        EXPECT_EQ(dictation->geometry().bottom(), view->height() - 1);
        auto *globalForm = qobject_cast<GlobalDefaultsForm *>(dictation->form());
        ASSERT_TRUE(globalForm);
        // Waits for the personas as well, so the screenshot shows a loaded form rather than its
        // loading state.
        ASSERT_TRUE(waitUntil([&] { return loaded(globalForm) && !globalForm->viewModel().personas().isEmpty(); }));
        save(window.get(), QStringLiteral("tab-dictation-") + appearance);
    }
}

TEST_F(PreferencesOnX11Test, TheTrayOpensANewWindowOnItsTabAndOnlyBringsAShownOneForward)
{
    // The controller is given the same fake auth and config and the same tab factories as the
    // directly built windows.
    ActivationPolicy activation;
    MenuBarController::Services services;
    services.auth = &auth;
    services.config = &config;
    services.activation = &activation;
    services.trayGracePeriod = std::chrono::hours(1);
    services.preferenceTabs = factories();
    MenuBarController controller(services, {});
    // The first request makes a window opened on the requested tab.
    controller.openPreferences(PreferenceTab::transcription);
    ShellWindow *window = controller.preferencesWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    PreferencesView *view = viewOf(*window);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->selectedTab(), PreferenceTab::transcription);

    // The user moves to another tab; a second request for a different tab must not take it away
    // from them.
    view->selectTab(PreferenceTab::general);
    controller.openPreferences(PreferenceTab::dictation);
    EXPECT_EQ(controller.preferencesWindow(), window);
    EXPECT_EQ(view->selectedTab(), PreferenceTab::general) << "a shown window keeps its tab";
    // The view pointer is still read after the close, so the test expects the controller to keep
    // this same window and view.
    window->close();
    controller.openPreferences(PreferenceTab::transcription);
    EXPECT_EQ(view->selectedTab(), PreferenceTab::general) << "also after it was closed";
}

TEST_F(PreferencesOnX11Test, TheDictationTabsForms)
{
    // Global defaults use p1 with two of its three cards.
    GlobalDefaults global;
    global.defaultPersonaId = QStringLiteral("p1");
    global.defaultKnowledgeCardIds = {"c1", "c3"};
    config.setGlobalDefaults(global);
    // The editor sets three fields of its own: rewrite mode, URL context and output mode. Those
    // are the three overridden rows counted below.
    PerAppConfig editor;
    editor.bundleId = QStringLiteral("org.example.Editor");
    editor.appName = QStringLiteral("Text Editor");
    editor.rewriteMode = DictationRewriteMode::cleanup;
    editor.useURLContext = true;
    editor.outputMode = OutputMode::copyOnly;
    // The terminal is Transcription Only, with p2 as its persona, so its persona menu shows p2's
    // name while disabled.
    PerAppConfig terminal;
    terminal.bundleId = QStringLiteral("org.example.Terminal");
    terminal.appName = QStringLiteral("Terminal & Shell");
    terminal.rewriteMode = DictationRewriteMode::transcriptionOnly;
    terminal.personaId = QStringLiteral("p2");
    config.updateConfig(editor);
    config.updateConfig(terminal);
    // An application with only an id, used for the signed-out case.
    PerAppConfig unnamed;
    unnamed.bundleId = QStringLiteral("com.example.unnamed");
    config.updateConfig(unnamed);

    for (const auto &[appearance, palette] :
         QList<std::pair<QString, QPalette>> {{"light", m_previousPalette}, {"dark", darkPalette()}}) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        // Signs in again on each pass, because the previous pass ends signed out.
        signIn(true);
        auto window = makeWindow(PreferenceTab::dictation);
        auto *tab = qobject_cast<AppSettingsView *>(viewOf(*window)->page());
        ASSERT_TRUE(tab);
        // The splitter's first part is the sidebar, which must open at 180 to 220 pixels wide.
        const int sidebar = tab->splitter()->sizes().at(0);
        EXPECT_GE(sidebar, 180);
        EXPECT_LE(sidebar, 220);

        // Global defaults with personas, cards and the comparison open.
        auto *globalForm = qobject_cast<GlobalDefaultsForm *>(tab->form());
        ASSERT_TRUE(globalForm);
        // Three cards means p1's list has arrived.
        ASSERT_TRUE(waitUntil([&] { return globalForm->viewModel().knowledgeCards().size() == 3; }));
        auto *compare = globalForm->findChild<QToolButton *>(QStringLiteral("compareModes"));
        ASSERT_TRUE(compare);
        // Opening the comparison may change the content, so loading is waited for again before the
        // shot.
        QTest::mouseClick(compare, Qt::LeftButton);
        EXPECT_TRUE(globalForm->viewModel().showModeComparison());
        ASSERT_TRUE(waitUntil([&] { return loaded(globalForm); }));
        save(window.get(), QStringLiteral("global-defaults-") + appearance);
        // Three shots cover the top, the middle and the end of a form taller than the window.
        globalForm->verticalScrollBar()->setValue(globalForm->verticalScrollBar()->maximum() / 2);
        save(window.get(), QStringLiteral("global-defaults-middle-") + appearance);
        globalForm->verticalScrollBar()->setValue(globalForm->verticalScrollBar()->maximum());
        save(window.get(), QStringLiteral("global-defaults-end-") + appearance);

        // An application with some rows overridden.
        tab->viewModel().select(editor.bundleId);
        auto *editorForm = qobject_cast<PerAppSettingsForm *>(tab->form());
        ASSERT_TRUE(editorForm);
        // Selecting through the view model also moves the list's current row to the application's
        // name.
        EXPECT_EQ(tab->list()->currentIndex().data().toString(), QStringLiteral("Text Editor"));
        ASSERT_TRUE(
            waitUntil([&] { return editorForm->viewModel().knowledgeCards().size() == 3 && loaded(editorForm); }));
        const QList<OverrideRow *> rows = editorForm->findChildren<OverrideRow *>();
        int overridden = 0;
        for (OverrideRow *row : rows) {
            // Each row's control carries an opacity effect: full for an overridden row, 0.6 for
            // one that follows the global defaults, and enabled either way.
            auto *effect = qobject_cast<QGraphicsOpacityEffect *>(row->control()->graphicsEffect());
            ASSERT_TRUE(effect);
            EXPECT_DOUBLE_EQ(effect->opacity(), row->isOverridden() ? 1.0 : 0.6);
            EXPECT_TRUE(row->control()->isEnabled()) << "dimmed, still usable";
            overridden += row->isOverridden() ? 1 : 0;
        }
        EXPECT_EQ(overridden, 3);
        save(window.get(), QStringLiteral("per-app-overrides-") + appearance);
        editorForm->verticalScrollBar()->setValue(editorForm->verticalScrollBar()->maximum());
        save(window.get(), QStringLiteral("per-app-overrides-end-") + appearance);

        // Transcription Only: the persona row disabled, the cards replaced by the note.
        const QPointer<PerAppSettingsForm> previous = editorForm;
        tab->viewModel().select(terminal.bundleId);
        auto *terminalForm = qobject_cast<PerAppSettingsForm *>(tab->form());
        ASSERT_TRUE(terminalForm);
        EXPECT_TRUE(previous.isNull()) << "a form of its own for each application";
        ASSERT_TRUE(waitUntil([&] { return loaded(terminalForm) && !terminalForm->viewModel().personas().isEmpty(); }));
        auto *persona = terminalForm->findChild<QComboBox *>(QStringLiteral("personaMenu"));
        ASSERT_TRUE(persona);
        // isEnabledTo looks at the control and its ancestors up to the form, so it catches the row
        // being disabled at any level.
        EXPECT_FALSE(persona->isEnabledTo(terminalForm));
        EXPECT_EQ(persona->currentText(), QStringLiteral("Work & Play"));
        save(window.get(), QStringLiteral("per-app-transcription-only-") + appearance);

        // No personas: signed out.
        signIn(false);
        tab->viewModel().select(unnamed.bundleId);
        auto *unnamedForm = qobject_cast<PerAppSettingsForm *>(tab->form());
        ASSERT_TRUE(unnamedForm);
        ASSERT_TRUE(waitUntil([&] { return loaded(unnamedForm); }));
        EXPECT_TRUE(unnamedForm->viewModel().personas().isEmpty());
        save(window.get(), QStringLiteral("per-app-no-personas-") + appearance);
        // Goes back to the global defaults, which also have to show the empty state.
        tab->viewModel().select(globalDefaultsSelectionId);
        ASSERT_TRUE(waitUntil([&] { return loaded(tab->form()); }));
        save(window.get(), QStringLiteral("global-defaults-no-personas-") + appearance);
    }
}

TEST_F(PreferencesOnX11Test, TheScreenshotSwitchAsksForConsentAndARefusalTurnsItBackOff)
{
    // The screenshot context starts off globally, so turning the switch on for an application
    // needs consent.
    GlobalDefaults global = config.globalDefaults();
    global.screenshotOCRContextEnabled = false;
    config.setGlobalDefaults(global);
    // Refuses on the first pass and allows on the second; consent is reset to false before each,
    // so the dialog appears both times.
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "refused");
        permissions.screenTextConsent = false;
        auto window = makeWindow(PreferenceTab::dictation);
        auto *tab = qobject_cast<AppSettingsView *>(viewOf(*window)->page());
        ASSERT_TRUE(tab);
        // An application with no saved config, so the form starts from the defaults.
        tab->viewModel().select(QStringLiteral("org.example.Consent"));
        auto *form = qobject_cast<PerAppSettingsForm *>(tab->form());
        ASSERT_TRUE(form);
        auto *screenshot = form->findChild<QCheckBox *>(QStringLiteral("screenshotSwitch"));
        ASSERT_TRUE(screenshot);
        ASSERT_TRUE(waitUntil([&] { return screenshot->isVisible(); }));
        // Scrolls the switch into view so that the real click lands on it.
        form->ensureWidgetVisible(screenshot);
        // Clicks eight pixels in from the switch's left edge, at half its height.
        QTest::mouseClick(screenshot, Qt::LeftButton, {}, QPoint(8, screenshot->height() / 2));
        ScreenTextConsentDialog *dialog = nullptr;
        // The dialog may appear after the click returns, so the window's children are polled until
        // it is there.
        ASSERT_TRUE(waitUntil([&] { return (dialog = window->findChild<ScreenTextConsentDialog *>()) != nullptr; }));
        EXPECT_FALSE(screenshot->isChecked()) << "off until the user allows";
        if (!allow)
            save(window.get(), QStringLiteral("consent-asked"));
        // The clipboard goes to the service too, by default, whatever the answer: the dialog says so.
        QStringList texts;
        for (const QLabel *label : dialog->findChildren<QLabel *>())
            texts << label->text();
        EXPECT_TRUE(texts.join(QLatin1Char(' ')).contains(QStringLiteral("copied in the last 10 seconds")))
            << qPrintable(texts.join(QLatin1Char('\n')));
        // The dialog is shot on its own: in light on the refusal pass and in dark on the allowing
        // pass.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        QApplication::setPalette(allow ? darkPalette() : m_previousPalette);
        save(dialog, QStringLiteral("consent-dialog-") + (allow ? QStringLiteral("dark") : QStringLiteral("light")));
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        ASSERT_TRUE(buttons);
        // Picks the answer by its button text.
        for (QAbstractButton *button : buttons->buttons()) {
            if (button->text() == (allow ? QStringLiteral("Allow") : QStringLiteral("Don't Allow")))
                button->click();
        }
        // The switch, the effective value and the stored consent all end up matching the answer.
        EXPECT_EQ(screenshot->isChecked(), allow);
        EXPECT_EQ(form->viewModel().effectiveScreenshotOCRContext(), allow);
        EXPECT_EQ(permissions.screenTextConsent, allow);
        // A pending load is let finish before the next pass, so it doesn't carry over to the next
        // window.
        ASSERT_TRUE(waitUntil([&] { return loaded(form); }));
    }
}

TEST_F(PreferencesOnX11Test, AWheelTurnChangesOnlyTheControlThatHasTheFocus)
{
    GlobalDefaults global;
    // With p1 as the default, the menu starts on "Everyday Me", and one notch down would move it
    // to p2.
    global.defaultPersonaId = QStringLiteral("p1");
    config.setGlobalDefaults(global);
    auto window = makeWindow(PreferenceTab::dictation);
    auto *tab = qobject_cast<AppSettingsView *>(viewOf(*window)->page());
    ASSERT_TRUE(tab);
    auto *form = qobject_cast<GlobalDefaultsForm *>(tab->form());
    ASSERT_TRUE(form);
    ASSERT_TRUE(waitUntil([&] { return loaded(form) && form->viewModel().personas().size() == 2; }));
    auto *persona = form->findChild<QComboBox *>(QStringLiteral("personaMenu"));
    ASSERT_TRUE(persona);
    ASSERT_TRUE(waitUntil([&] { return persona->isVisible() && persona->currentText() == "Everyday Me"; }));
    // The window is made active and the focus is put on the form, so the menu starts without
    // keyboard focus.
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    form->setFocus();
    ASSERT_FALSE(persona->hasFocus());

    // Scrolling the page with the pointer over the menu scrolls the page and chooses nothing.
    QScrollBar *scroll = form->verticalScrollBar();
    // A form that fits the window cannot scroll, and then the first half would prove nothing.
    ASSERT_GT(scroll->maximum(), 0) << "the form must be taller than the window";
    scroll->setValue(0);
    const int before = scroll->value();
    // One notch with the pointer over the menu's center: X delivers the wheel event to whatever
    // lies under the pointer.
    turnWheelAt(persona->mapToGlobal(persona->rect().center()), 1);
    ASSERT_TRUE(waitUntil([&] { return scroll->value() > before; })) << "the page scrolls under the pointer";
    EXPECT_FALSE(persona->hasFocus()) << "the wheel gives no focus";
    EXPECT_EQ(persona->currentText(), QStringLiteral("Everyday Me"));
    // Nothing was stored either: the saved default is still p1.
    EXPECT_EQ(config.globalDefaults().defaultPersonaId, QStringLiteral("p1"));

    // A menu the user chose takes the wheel as before.
    form->ensureWidgetVisible(persona);
    persona->setFocus();
    ASSERT_TRUE(waitUntil([&] { return persona->hasFocus(); }));
    const int still = scroll->value();
    // One notch down on the focused menu moves it from p1 to the next persona, p2, and saves it;
    // the page stays where it was.
    turnWheelAt(persona->mapToGlobal(persona->rect().center()), 1);
    ASSERT_TRUE(waitUntil([&] { return persona->currentText() == QStringLiteral("Work & Play"); }));
    EXPECT_EQ(config.globalDefaults().defaultPersonaId, QStringLiteral("p2"));
    EXPECT_EQ(scroll->value(), still);
}

TEST_F(PreferencesOnX11Test, TheChooserListsInstalledApplicationsWithRealIcons)
{
    // Real icons come from the Adwaita theme in /usr/share/icons; the scope guard restores the
    // earlier paths and theme even when an ASSERT leaves the test early.
    const QStringList previousPaths = QIcon::themeSearchPaths();
    const QString previousTheme = QIcon::themeName();
    QIcon::setThemeSearchPaths({QStringLiteral("/usr/share/icons")});
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    const auto restore = qScopeGuard([&] {
        QIcon::setThemeSearchPaths(previousPaths);
        QIcon::setThemeName(previousTheme);
    });
    const QString folder = applicationsFolder.path();
    // Seven entries: one hidden with NoDisplay, one whose icon exists nowhere, and one whose name
    // contains markup.
    writeEntry(folder, QStringLiteral("org.example.Calculator.desktop"),
               "[Desktop Entry]\nType=Application\nName=Calculator\nIcon=accessories-calculator\n");
    writeEntry(folder, QStringLiteral("org.example.Editor.desktop"),
               "[Desktop Entry]\nType=Application\nName=Text Editor\nIcon=accessories-text-editor\n");
    writeEntry(folder, QStringLiteral("org.example.Terminal.desktop"),
               "[Desktop Entry]\nType=Application\nName=Terminal & Shell\nIcon=utilities-terminal\n");
    writeEntry(folder, QStringLiteral("org.example.Files.desktop"),
               "[Desktop Entry]\nType=Application\nName=Files\nIcon=system-file-manager\n");
    writeEntry(folder, QStringLiteral("org.example.Browser.desktop"),
               "[Desktop Entry]\nType=Application\nName=Web <b>Browser</b>\nIcon=web-browser\n");
    writeEntry(folder, QStringLiteral("org.example.Mystery.desktop"),
               "[Desktop Entry]\nType=Application\nName=Mystery Tool\nIcon=no-such-icon-anywhere\n");
    writeEntry(folder, QStringLiteral("org.example.Hidden.desktop"),
               "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\nIcon=help-browser\n");

    for (const auto &[appearance, palette] :
         QList<std::pair<QString, QPalette>> {{"light", m_previousPalette}, {"dark", darkPalette()}}) {
        SCOPED_TRACE(appearance.toStdString());
        QApplication::setPalette(palette);
        auto window = makeWindow(PreferenceTab::dictation);
        auto *tab = qobject_cast<AppSettingsView *>(viewOf(*window)->page());
        ASSERT_TRUE(tab);
        // Installed after the index was first read: the chooser looks again.
        writeEntry(folder, QStringLiteral("org.example.Late.desktop"),
                   "[Desktop Entry]\nType=Application\nName=Late Arrival\nIcon=preferences-desktop\n");
        QTest::mouseClick(tab->addAppButton(), Qt::LeftButton);
        ApplicationChooser *chooser = tab->chooser();
        ASSERT_TRUE(chooser);
        EXPECT_FALSE(chooser->isModal());
        EXPECT_FALSE(chooser->parentWidget()) << "a window of its own";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser));
        QStringList names;
        // The list is sorted by name. The hidden Helper is left out, the markup appears as literal
        // text, and Late Arrival is there: seven rows in all.
        for (int row = 0; row < chooser->list()->model()->rowCount(); ++row)
            names << chooser->list()->model()->index(row, 0).data().toString();
        EXPECT_EQ(names,
                  (QStringList {"Calculator", "Files", "Late Arrival", "Mystery Tool", "Terminal & Shell",
                                "Text Editor", "Web <b>Browser</b>"}));
        // Add stays disabled until a row is chosen.
        EXPECT_FALSE(chooser->addButton()->isEnabled());
        save(chooser, QStringLiteral("chooser-") + appearance);

        // "term" leaves only Terminal & Shell: "Text Editor" has no "term" in it.
        QTest::keyClicks(chooser->filterField(), QStringLiteral("term"));
        ASSERT_EQ(chooser->list()->model()->rowCount(), 1);
        chooser->list()->setCurrentIndex(chooser->list()->model()->index(0, 0));
        EXPECT_TRUE(chooser->addButton()->isEnabled());
        QTest::mouseClick(chooser->addButton(), Qt::LeftButton);
        // The added application is selected at once, and its name is taken from the desktop entry.
        EXPECT_EQ(tab->viewModel().selectedId(), QStringLiteral("org.example.Terminal"));
        EXPECT_EQ(config.perAppConfigs().value(QStringLiteral("org.example.Terminal")).appName,
                  QStringLiteral("Terminal & Shell"));
        ASSERT_TRUE(waitUntil([&] { return !tab->chooser(); }));
        ASSERT_TRUE(waitUntil([&] { return loaded(tab->form()); }));
        save(window.get(), QStringLiteral("added-app-") + appearance);

        // Cancelling adds nothing.
        const PerAppConfigMap before = config.perAppConfigs();
        QTest::mouseClick(tab->addAppButton(), Qt::LeftButton);
        ASSERT_TRUE(tab->chooser());
        tab->chooser()->list()->setCurrentIndex(tab->chooser()->list()->model()->index(0, 0));
        auto *cancel = tab->chooser()->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel);
        ASSERT_TRUE(cancel);
        QTest::mouseClick(cancel, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !tab->chooser(); }));
        EXPECT_EQ(config.perAppConfigs(), before);
        // Undoes this pass's changes, so that the dark pass can add the Terminal again and find
        // Late Arrival written anew.
        config.removeConfig(QStringLiteral("org.example.Terminal"));
        QFile::remove(folder + QStringLiteral("/org.example.Late.desktop"));
    }
}

} // namespace
} // namespace quill::test
