// The Dictation tab's view models over a real settings store and the fake web service: every
// row's effective value and override, the resets, the persona menu, card toggles and pruning,
// the watched saves, the consent on the screenshot switch, loads that arrive late, the pending
// selection and the application list; the rewrite mode table and the tab titles.
#include "app/AppDelegate.h"
#include "app/preferences/PreferenceTab.h"
#include "app/preferences/dictation/AppSettingsViewModel.h"
#include "app/preferences/dictation/ApplicationChooser.h"
#include "app/preferences/dictation/DictationModeComparisonView.h"
#include "app/preferences/dictation/GlobalDefaultsForm.h"
#include "app/preferences/dictation/GlobalDefaultsViewModel.h"
#include "app/preferences/dictation/PerAppSettingsViewModel.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "platform/linux/xdg/DesktopInstalledApplications.h"
#include "platform/linux/xdg/SchemeHandlerRegistration.h"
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

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QListView>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::waitUntil;
using test::FakeRoutes::personas;
using Row = PerAppSettingsViewModel::Row;

// Builds one persona object as JSON bytes; `arg` fills every `%1`, so id "p1" gives personaId "p1"
// and name "Persona p1", while every other field stays fixed for every persona.
QByteArray personaJson(const QString &id)
{
    return QStringLiteral(R"({"personaId":"%1","name":"Persona %1","color":"#336699","type":"custom",
        "lastUsedAt":"2024-05-01T10:00:00Z","lastModifiedAt":"2024-05-01T10:00:00Z","status":"ready",
        "trainingStatus":"done","personaType":"writer","smartStyle":true,"isEnabled":true,"disabledAt":null,
        "normalizeFullWidth":false,"cleanupInvisibleChars":true})")
        .arg(id)
        .toUtf8();
}

// Builds one knowledge card object as JSON bytes. The id goes into both knowledgeCardId and name,
// so id "c1" gives a card named "Card c1".
QByteArray cardJson(const QString &id)
{
    return QStringLiteral(R"({"knowledgeCardId":"%1","name":"Card %1","instructions":"Be brief.",
        "createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z","isEnabled":true})")
        .arg(id)
        .toUtf8();
}

// Joins one JSON element per id into a JSON array, in the order of `ids`, using `element` to build
// each one. An empty list gives "[]", which serves an empty persona or card list rather than a
// failure.
QByteArray list(const QStringList &ids, QByteArray (*element)(const QString &))
{
    QList<QByteArray> elements;
    for (const QString &id : ids)
        elements << element(id);
    return '[' + elements.join(',') + ']';
}

// Collects the persona ids in the model's order, so the tests' comparisons check order as well as
// content.
QStringList personaIds(const QList<PersonaResponse> &list)
{
    QStringList ids;
    for (const PersonaResponse &persona : list)
        ids << persona.personaId;
    return ids;
}

// Collects the card ids in the model's order, so the tests' comparisons check order as well as
// content.
QStringList cardIds(const QList<KnowledgeCardResponse> &list)
{
    QStringList ids;
    for (const KnowledgeCardResponse &card : list)
        ids << card.knowledgeCardId;
    return ids;
}

// The settings, the keyring and the service of one test.
struct Rig
{
    // Signed in means a key stored under the authentication manager's own service and account. The
    // stored keys are then loaded to completion before any model exists, so every model starts
    // with the sign-in state already decided. Signed out leaves the fake keyring empty, so the
    // load finds nothing.
    explicit Rig(bool signedIn = true)
    {
        if (signedIn)
            secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 QByteArray("qb_") + QByteArray(40, 'k'));
        test::runTask(auth.loadStoredKeys());
    }

    // Hands the models pointers into this rig, so the rig must outlive every model made from these
    // services.
    DictationPreferencesServices services()
    {
        DictationPreferencesServices result;
        result.config = &config;
        result.defaults = &defaults;
        result.permissions = &permissions;
        result.urlOpener = &opener;
        result.applications = &applications;
        // Each call makes a new client bound to this rig's authentication manager; the lambda
        // captures `this`, so it is valid only while the rig lives.
        result.makeClient = [this]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
            return std::make_shared<QuillbendAPIClient>(auth);
        };
        return result;
    }

    // Answers persona list requests with 200 and the given ids. A later `setHandler` on the same
    // route takes its place, which the 500 answer in the first test relies on.
    void servePersonas(const QStringList &ids) { service.setHandler("GET", personas, answer(list(ids, personaJson))); }
    void serveCards(const QString &persona, const QStringList &ids)
    {
        // Registers the card route for that persona only; a persona with no route registered gets
        // a failing card request.
        service.setHandler("GET", test::FakeRoutes::knowledge(persona.toUtf8()), answer(list(ids, cardJson)));
    }
    static test::FakeWebService::Handler answer(const QByteArray &body)
    {
        // Captures the body by value, so the handler stays valid after the caller's array is gone.
        return [body](const test::RecordedRequest &) { return FakeResponse::json(200, body); };
    }
    qsizetype cardRequests(const QString &persona) const
    {
        // Counts the requests the fake service recorded for that persona's card path, including
        // answers still held back.
        return service.requestsTo("/personas/" + persona.toUtf8() + "/knowledge").size();
    }

    // What a restart would read back: only what was saved.
    GlobalDefaults savedDefaults() const
    {
        // Copies every stored key into a fresh store and reads it through a new config object.
        // Changes that live only in `config`'s memory are therefore invisible here; only what
        // reached `defaults` counts.
        InMemoryKeyValueStore copy;
        for (const QString &key : defaults.keys())
            copy.setValue(key, *defaults.value(key));
        return AppConfigStore(copy).globalDefaults();
    }
    PerAppConfigMap savedPerApp() const
    {
        // Same copy as `savedDefaults`, read back as the per-application map.
        InMemoryKeyValueStore copy;
        for (const QString &key : defaults.keys())
            copy.setValue(key, *defaults.value(key));
        return AppConfigStore(copy).perAppConfigs();
    }

    void setGlobal(const std::function<void(GlobalDefaults &)> &change)
    {
        // Reads, changes and writes the whole defaults value, then saves. `setGlobalDefaults`
        // alone leaves the store untouched, as the watched-save test checks, so without `save` the
        // model would read a value a restart would not see.
        GlobalDefaults value = config.globalDefaults();
        change(value);
        config.setGlobalDefaults(value);
        config.save();
    }
    void setEntry(const PerAppConfig &entry) { config.updateConfig(entry); }

    // Members initialise in declaration order, so the service exists before its address is
    // exported as BACKEND_HOST. The variable is therefore set before any client is made and points
    // every client at the fake service.
    test::FakeWebService service;
    test::ScopedEnvironment backend {"BACKEND_HOST", service.baseAddress().toUtf8()};
    test::FakeSecretStore secrets;
    // Depends on `secrets` above it; the keyring must be declared first.
    AuthenticationManager auth {secrets};
    InMemoryKeyValueStore defaults;
    // Wraps `defaults`, so everything the config saves lands in that in-memory store, where
    // `savedDefaults` and `savedPerApp` read it.
    AppConfigStore config {defaults};
    test::FakePermissions permissions;
    test::FakeUrlOpener opener;
    test::TemporaryDataFolder applicationsFolder;
    // The application index reads only the rig's temporary folder, so the chooser test sees
    // exactly the desktop files it writes there.
    DesktopEntryIndex entries {{applicationsFolder.path()}, QStringLiteral("C")};
    DesktopInstalledApplications applications {entries};
};

template<typename Model> bool settled(const Model &model)
{
    // Polls until the model reports no load in progress, giving up after ten seconds; it returns
    // false on timeout, so callers ASSERT on it. As a template it works for both form models.
    return waitUntil([&] { return !model.isLoading(); }, 10s);
}

// ---- Global defaults ----------------------------------------------------------------------

TEST(GlobalDefaultsViewModelTest, EachAppearanceLoadsAndDropsWhatTheServiceNoLongerOffers)
{
    struct Case
    {
        const char *name;
        bool signedIn;
        std::optional<QString> persona;
        QStringList storedCards;
        // Mirrors the `Case` fields as listed in the first entry of `cases`.
        QStringList servedCards; // empty: the card request fails
        std::optional<QString> expectedPersona;
        QStringList expectedCards;
        QStringList expectedShownCards;
        QStringList expectedPersonas;
    };
    // Both personas on offer in every case. "p9" is never offered, which is how the "persona gone"
    // case arises.
    const QStringList offered {"p1", "p2"};
    // In the first case, c9 is not among the served c1 and c2, so the stored [c9, c1] is pruned to
    // [c1], while the shown list is everything served, [c1, c2]. With the persona gone, the
    // persona becomes unset and its cards empty. An empty persona stays an empty string and keeps
    // its cards, unlike choosing "None" later, which saves no persona. Signed out, nothing changes
    // and no personas appear.
    const Case cases[] = {
        {"offered persona, one stale card",
         true,
         "p1",
         {"c9", "c1"},
         {"c1", "c2"},
         "p1",
         {"c1"},
         {"c1", "c2"},
         offered},
        {"persona gone", true, "p9", {"c1"}, {"c1"}, std::nullopt, {}, {}, offered},
        {"no persona: no card load", true, std::nullopt, {"c1"}, {"c1"}, std::nullopt, {"c1"}, {}, offered},
        {"empty persona is none", true, QString(), {"c1"}, {"c1"}, QString(), {"c1"}, {}, offered},
        {"card load fails: list hidden, ids kept", true, "p1", {"c1"}, {}, "p1", {"c1"}, {}, offered},
        {"signed out: nothing touched", false, "p9", {"c1"}, {"c1"}, "p9", {"c1"}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.signedIn);
        rig.servePersonas(offered);
        // Card routes exist for both p1 and p9, so "persona gone" is decided by the persona list
        // and not by a failing card request.
        if (!c.servedCards.isEmpty()) {
            rig.serveCards(QStringLiteral("p1"), c.servedCards);
            rig.serveCards(QStringLiteral("p9"), c.servedCards);
        }
        // Saved before the model exists, so the model starts from stored values.
        rig.setGlobal([&](GlobalDefaults &d) {
            d.defaultPersonaId = c.persona;
            d.defaultKnowledgeCardIds = c.storedCards;
        });
        auto model = GlobalDefaultsViewModel::create(rig.services());
        // Creating the model loads nothing; loading starts only when it is shown.
        EXPECT_TRUE(model->personas().isEmpty());
        model->setShown(true);
        // Signed in, the persona load is still running just after `setShown`, so it is
        // asynchronous. Signed out, it has already failed by then.
        EXPECT_EQ(model->isLoadingPersonas(), c.signedIn) << "signed out, the load fails at once";
        ASSERT_TRUE(settled(*model));
        EXPECT_FALSE(model->isLoadingPersonas());
        EXPECT_EQ(personaIds(model->personas()), c.expectedPersonas);
        EXPECT_EQ(cardIds(model->knowledgeCards()), c.expectedShownCards);
        EXPECT_EQ(rig.config.globalDefaults().defaultPersonaId, c.expectedPersona);
        EXPECT_EQ(rig.config.globalDefaults().defaultKnowledgeCardIds, c.expectedCards);
        // The pruning must reach the store, not only the config's memory.
        EXPECT_EQ(rig.savedDefaults().defaultPersonaId, c.expectedPersona) << "clean-ups are saved";
        EXPECT_EQ(rig.savedDefaults().defaultKnowledgeCardIds, c.expectedCards);
        // Cases without a persona: the only request is the persona list when signed in, and none
        // when signed out.
        if (!c.persona || c.persona->isEmpty()) {
            EXPECT_EQ(rig.service.requests().size(), c.signedIn ? 1 : 0) << "no card load without a persona";
        }

        // The next appearance loads again; a failure then keeps the personas shown before.
        model->setShown(false);
        // The next persona load fails with 500, replacing the earlier handler.
        rig.service.setHandler("GET", personas,
                               [](const test::RecordedRequest &) { return FakeResponse::json(500, QByteArray("{}")); });
        // Showing again after hiding starts a fresh load. When it fails, the list from the
        // previous appearance stays, and for signed out that list is empty.
        model->setShown(true);
        ASSERT_TRUE(settled(*model));
        EXPECT_EQ(personaIds(model->personas()), c.expectedPersonas);
    }
}

TEST(GlobalDefaultsViewModelTest, PersonaMenuAndCardToggles)
{
    Rig rig;
    rig.servePersonas({"p1", "p2"});
    rig.serveCards(QStringLiteral("p1"), {"c1", "c2", "c3"});
    rig.serveCards(QStringLiteral("p2"), {"c2", "c4"});
    rig.setGlobal([](GlobalDefaults &d) {
        d.defaultPersonaId = QStringLiteral("p1");
        d.defaultKnowledgeCardIds = {"c1", "c2"};
    });
    auto model = GlobalDefaultsViewModel::create(rig.services());
    model->setShown(true);
    ASSERT_TRUE(settled(*model));
    // The three cards served for p1, in served order, before any toggle.
    ASSERT_EQ(cardIds(model->knowledgeCards()), (QStringList {"c1", "c2", "c3"}));

    // Toggles: on appends once, off removes every occurrence; each saves.
    model->setKnowledgeCard(QStringLiteral("c3"), true);
    // Turning c3 on a second time must not append it again.
    model->setKnowledgeCard(QStringLiteral("c3"), true);
    EXPECT_EQ(rig.savedDefaults().defaultKnowledgeCardIds, (QStringList {"c1", "c2", "c3"}));
    // Stores a duplicate directly so that turning c1 off can show it removes both copies: [c1, c2,
    // c1] leaves [c2].
    rig.setGlobal([](GlobalDefaults &d) { d.defaultKnowledgeCardIds = {"c1", "c2", "c1"}; });
    model->setKnowledgeCard(QStringLiteral("c1"), false);
    EXPECT_EQ(rig.savedDefaults().defaultKnowledgeCardIds, (QStringList {"c2"}));
    // Re-adds c1 at the end, giving [c2, c1].
    model->setKnowledgeCard(QStringLiteral("c1"), true);

    // Another persona: the old choices stay until its cards arrive, then only offered ones remain.
    model->choosePersona(QStringLiteral("p2"));
    EXPECT_EQ(model->selectedPersonaId(), QStringLiteral("p2"));
    // Until p2's cards arrive, the card ids are left as they were; c1 is dropped only after the
    // load, at the next check.
    EXPECT_EQ(rig.savedDefaults().defaultKnowledgeCardIds, (QStringList {"c2", "c1"}));
    ASSERT_TRUE(settled(*model));
    EXPECT_EQ(cardIds(model->knowledgeCards()), (QStringList {"c2", "c4"}));
    // p2 offers c2 and c4, so from [c2, c1] only c2 survives, and that pruning is saved.
    EXPECT_EQ(rig.savedDefaults().defaultKnowledgeCardIds, QStringList {"c2"});
    EXPECT_EQ(rig.savedDefaults().defaultPersonaId, QStringLiteral("p2"));

    // "None (use server default)": no persona, no cards, the section gone, saved.
    const qsizetype requests = rig.service.requests().size();
    model->choosePersona(QString());
    EXPECT_EQ(model->selectedPersonaId(), QString());
    EXPECT_TRUE(model->knowledgeCards().isEmpty());
    // Choosing the empty id saves no persona at all. This differs from an empty persona already
    // stored, which the first test shows staying an empty string.
    EXPECT_EQ(rig.savedDefaults().defaultPersonaId, std::nullopt);
    EXPECT_TRUE(rig.savedDefaults().defaultKnowledgeCardIds.isEmpty());
    EXPECT_EQ(rig.service.requests().size(), requests);
}

TEST(GlobalDefaultsViewModelTest, WatchedValuesSaveOnAnyChangeWhileShownButNotOnAppearance)
{
    struct Case
    {
        const char *name;
        std::function<void(GlobalDefaults &)> change;
        bool watched;
    };
    const Case cases[] = {
        {"rewrite mode",
         [](GlobalDefaults &d) {
             // Flips between clarify and cleanup whatever the starting mode, so `changed` always
             // differs from `original`.
             d.rewriteMode = d.rewriteMode == DictationRewriteMode::clarify ? DictationRewriteMode::cleanup
                                                                            : DictationRewriteMode::clarify;
         },
         true},
        {"clipboard",
         [](GlobalDefaults &d) {
             // Flips between off and on whatever the start; recentOnly also becomes off.
             d.clipboardContextMode = d.clipboardContextMode == ClipboardContextMode::off ? ClipboardContextMode::on
                                                                                          : ClipboardContextMode::off;
         },
         true},
        {"selection", [](GlobalDefaults &d) { d.selectionContextEnabled = !d.selectionContextEnabled; }, true},
        {"url", [](GlobalDefaults &d) { d.urlContextEnabled = !d.urlContextEnabled; }, true},
        {"output",
         [](GlobalDefaults &d) {
             // Flips between copyOnly and autoPaste, so the value differs whatever the default.
             d.defaultOutputMode
                 = d.defaultOutputMode == OutputMode::copyOnly ? OutputMode::autoPaste : OutputMode::copyOnly;
         },
         true},
        {"streaming", [](GlobalDefaults &d) { d.streamingInsertion = !d.streamingInsertion; }, true},
        {"smart paste", [](GlobalDefaults &d) { d.smartPasteEnabled = !d.smartPasteEnabled; }, true},
        {"snippets: not watched", [](GlobalDefaults &d) { d.snippetsEnabled = !d.snippetsEnabled; }, false},
    };
    // True once the global defaults key exists in the store. Nothing writes it earlier in each
    // case, because the rig is signed out and `setGlobal` is never called.
    const auto saved = [](const Rig &rig) { return rig.defaults.contains(AppConfigStore::globalDefaultsKey); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Signed out, the appearance's persona load fails at once, so `settled` returns quickly
        // and no request reaches the service.
        Rig rig(false);
        auto model = GlobalDefaultsViewModel::create(rig.services());
        const GlobalDefaults original = rig.config.globalDefaults();
        GlobalDefaults changed = original;
        c.change(changed);

        // Made elsewhere while the form is not shown: not saved by it.
        rig.config.setGlobalDefaults(changed);
        EXPECT_FALSE(saved(rig));
        // Coming on screen with that value saves nothing either.
        model->setShown(true);
        ASSERT_TRUE(settled(*model));
        // Showing the form with a value that differs from the stored one must not write it.
        EXPECT_FALSE(saved(rig));
        // Changed back while shown, whoever does it: saved when watched.
        rig.config.setGlobalDefaults(original);
        EXPECT_EQ(saved(rig), c.watched);
        if (c.watched) {
            // What was saved is the full defaults value as it now stands in memory.
            EXPECT_EQ(rig.savedDefaults(), original);
        }
        // `boolValue` returns an optional here; the key stays absent, because none of these fields
        // set the touched flag.
        EXPECT_FALSE(rig.defaults.boolValue(AppDelegate::screenshotPreferenceTouchedKey));
    }

    // The screenshot switch, in either direction: the flag, then a save.
    Rig rig;
    // Consent given up front, so the switch applies at once instead of asking as in the consent
    // test.
    rig.permissions.screenTextConsent = true;
    auto model = GlobalDefaultsViewModel::create(rig.services());
    model->setShown(true);
    const bool start = rig.config.globalDefaults().screenshotOCRContextEnabled;
    // First the opposite of the current value, then back, so both directions are checked.
    for (const bool on : {!start, start}) {
        // Cleared before each change, so the check below proves this change wrote the flag.
        rig.defaults.remove(AppDelegate::screenshotPreferenceTouchedKey);
        model->setScreenshotOCRContextEnabled(on);
        EXPECT_EQ(rig.defaults.boolValue(AppDelegate::screenshotPreferenceTouchedKey), true);
        EXPECT_EQ(rig.savedDefaults().screenshotOCRContextEnabled, on);
    }
    // Lets the signed-in persona load finish before the rig and its fake service go away.
    ASSERT_TRUE(settled(*model));
}

TEST(GlobalDefaultsViewModelTest, LinksOpenOnlyWebPagesOfTheFrontEnd)
{
    struct Case
    {
        // No value means FRONTEND_HOST is unset for that case.
        std::optional<QByteArray> host;
        std::optional<const char *> opened;
    };
    // Unset opens the built-in front-end address with the path appended, and a local http host
    // gets the path appended too. A file or javascript scheme, an empty value and a host
    // containing a space open nothing.
    const Case cases[] = {
        {std::nullopt, "https://app.quillbend.com/personas"},
        {QByteArray("http://127.0.0.1:3000"), "http://127.0.0.1:3000/personas"},
        {QByteArray("file:///etc/passwd#"), std::nullopt},
        {QByteArray("javascript:alert(1)//"), std::nullopt},
        {QByteArray(""), std::nullopt},
        {QByteArray("https://exa mple.com"), std::nullopt},
    };
    for (const Case &c : cases) {
        // Labels each case by the host value, or "(unset)".
        SCOPED_TRACE(c.host.value_or("(unset)").constData());
        Rig rig;
        test::ScopedEnvironment frontend("FRONTEND_HOST", c.host);
        auto model = GlobalDefaultsViewModel::create(rig.services());
        // The path is appended to the host, as the expected "/personas" addresses show.
        model->openFrontend(QStringLiteral("/personas"));
        if (c.opened) {
            ASSERT_EQ(rig.opener.opened.size(), 1);
            EXPECT_EQ(rig.opener.opened.at(0), QUrl(QString::fromUtf8(*c.opened)));
        } else {
            EXPECT_TRUE(rig.opener.opened.isEmpty());
        }
    }
}

// ---- Both forms ---------------------------------------------------------------------------

TEST(DictationFormsTest, TheScreenshotSwitchAsksForConsentFirst)
{
    // Runs each form, global and per-application, with the consent both allowed and refused: four
    // runs in all.
    for (const bool global : {true, false}) {
        for (const bool granted : {true, false}) {
            SCOPED_TRACE(std::string(global ? "global" : "per-app") + (granted ? " allowed" : " refused"));
            Rig rig;
            // Starts from the global switch off, so turning it on is a real change.
            rig.setGlobal([](GlobalDefaults &d) { d.screenshotOCRContextEnabled = false; });
            std::shared_ptr<GlobalDefaultsViewModel> globalModel;
            std::shared_ptr<PerAppSettingsViewModel> appModel;
            std::function<void(bool)> setSwitch;
            std::function<void(bool)> answer;
            std::function<bool()> value;
            // Kept as a plain QObject so the same string-based signal spy works for whichever of
            // the two models was built.
            QObject *model = nullptr;
            if (global) {
                globalModel = GlobalDefaultsViewModel::create(rig.services());
                globalModel->setShown(true);
                setSwitch = [&](bool on) { globalModel->setScreenshotOCRContextEnabled(on); };
                answer = [&](bool yes) { globalModel->screenTextConsentAnswered(yes); };
                value = [&] { return rig.config.globalDefaults().screenshotOCRContextEnabled; };
                model = globalModel.get();
            } else {
                // The per-application model is never shown, so it starts no persona load.
                appModel = PerAppSettingsViewModel::create(rig.services(), QStringLiteral("org.example.Editor"));
                setSwitch = [&](bool on) { appModel->setScreenshotOCRContext(on); };
                answer = [&](bool yes) { appModel->screenTextConsentAnswered(yes); };
                // The per-application form is judged by its effective value, which falls back to
                // the global one.
                value = [&] { return appModel->effectiveScreenshotOCRContext(); };
                model = appModel.get();
            }
            QSignalSpy asked(model, SIGNAL(screenTextConsentNeeded()));
            // No consent recorded yet, so turning the switch on asks and changes nothing.
            setSwitch(true);
            EXPECT_EQ(asked.size(), 1);
            EXPECT_FALSE(value()) << "nothing on before the answer";
            // For either form, asking must not create an entry for the application.
            EXPECT_FALSE(rig.config.perAppConfigs().contains(QStringLiteral("org.example.Editor")));
            // The dialog records the consent itself when the user allows.
            if (granted)
                rig.permissions.recordScreenTextConsent(true);
            // Refused leaves the switch off. Allowed turns it on, because the consent was recorded
            // first.
            answer(granted);
            EXPECT_EQ(value(), granted);
            // The touched flag is set only when the global switch actually turns on.
            EXPECT_EQ(rig.defaults.boolValue(AppDelegate::screenshotPreferenceTouchedKey).value_or(false),
                      granted && global)
                << "only the global switch marks the preference touched";
            // Off never asks; on asks again until the consent is given.
            setSwitch(false);
            setSwitch(true);
            // Once consent was recorded, turning on again does not ask, so the count stays 1;
            // after a refusal it asks again, making 2.
            EXPECT_EQ(asked.size(), granted ? 1 : 2);
            EXPECT_EQ(value(), granted);
            // Only the global model was shown, so only it has a load to finish.
            if (globalModel) {
                ASSERT_TRUE(settled(*globalModel));
            }
        }
    }
}

TEST(DictationFormsTest, TheClipboardCaptionSaysWhenCopiedTextGoesToTheService)
{
    const QString goes = QStringLiteral("sent to the Quillbend service");
    const struct
    {
        ClipboardContextMode mode;
        QString begins;
        bool sent;
    } cases[] = {
        {ClipboardContextMode::off, QStringLiteral("Never include clipboard content"), false},
        {ClipboardContextMode::on, QStringLiteral("Always include clipboard content"), true},
        {ClipboardContextMode::recentOnly, QStringLiteral("Include if copied in the last 10 seconds"), true},
    };
    // Every caption starts with its fixed phrase, and it mentions sending to the service exactly
    // when the mode is not off.
    for (const auto &c : cases) {
        const QString caption = clipboardModeDescription(c.mode);
        EXPECT_TRUE(caption.startsWith(c.begins)) << qPrintable(caption);
        EXPECT_EQ(caption.contains(goes), c.sent) << qPrintable(caption);
    }
    // A default-built value must still have recentOnly as its clipboard mode.
    EXPECT_EQ(GlobalDefaults().clipboardContextMode, ClipboardContextMode::recentOnly) << "the default stays";
}

TEST(DictationFormsTest, OnlyTheNewestLoadForTheCurrentPersonaApplies)
{
    for (const bool global : {true, false}) {
        SCOPED_TRACE(global ? "global" : "per-app");
        Rig rig;
        rig.servePersonas({"pa", "pb"});
        rig.serveCards(QStringLiteral("pb"), {"b1", "b2"});
        std::shared_ptr<GlobalDefaultsViewModel> globalModel;
        std::shared_ptr<PerAppSettingsViewModel> appModel;
        // Reads whichever model this iteration built, so the same held-back answer condition
        // serves both forms.
        const auto shownCards
            = [&] { return cardIds(global ? globalModel->knowledgeCards() : appModel->knowledgeCards()); };
        // Persona A's cards answer only once B's are shown.
        rig.service.setHandler("GET", test::FakeRoutes::knowledge("pa"), [&](const test::RecordedRequest &) {
            FakeResponse late = FakeResponse::json(200, list({"a1"}, cardJson));
            // The fake service holds A's answer until B's cards b1 and b2 are on screen. A's
            // answer therefore arrives last and must be ignored, because B is now the current
            // persona.
            late.chunks.first().sendWhen = [&] { return shownCards() == QStringList {"b1", "b2"}; };
            return late;
        });
        const QString app = QStringLiteral("org.example.Editor");
        if (global) {
            globalModel = GlobalDefaultsViewModel::create(rig.services());
            globalModel->setShown(true);
            ASSERT_TRUE(settled(*globalModel));
            // Choosing A and then B at once leaves two card loads running, with B's the newest.
            globalModel->choosePersona(QStringLiteral("pa"));
            globalModel->choosePersona(QStringLiteral("pb"));
            globalModel->setKnowledgeCard(QStringLiteral("b2"), true);
            ASSERT_TRUE(settled(*globalModel));
            EXPECT_EQ(rig.config.globalDefaults().defaultKnowledgeCardIds, QStringList {"b2"});
        } else {
            appModel = PerAppSettingsViewModel::create(rig.services(), app);
            appModel->setShown(true);
            ASSERT_TRUE(settled(*appModel));
            appModel->choosePersona(QStringLiteral("pa"));
            appModel->choosePersona(QStringLiteral("pb"));
            // The per-application form waits here until B's cards show before the toggle.
            ASSERT_TRUE(waitUntil([&] { return shownCards() == QStringList {"b1", "b2"}; }));
            appModel->setKnowledgeCard(QStringLiteral("b2"), true);
            ASSERT_TRUE(settled(*appModel));
            EXPECT_EQ(rig.config.perAppConfigs().value(app).lastUsedKnowledgeCardIds, QStringList {"b2"});
        }
        // The request for A was made, so ignoring its answer is what keeps a1 away.
        EXPECT_EQ(rig.cardRequests(QStringLiteral("pa")), 1) << "A's answer did come";
        EXPECT_EQ(shownCards(), (QStringList {"b1", "b2"})) << "and changed nothing";
    }

    // Persona loads: a slow first refresh answers after the second and is ignored.
    Rig rig;
    // The first request answers ["old"] and every later one ["new"].
    int served = 0;
    bool secondShown = false;
    rig.service.setHandler("GET", personas, [&](const test::RecordedRequest &) {
        FakeResponse response
            = FakeResponse::json(200, list(++served == 1 ? QStringList {"old"} : QStringList {"new"}, personaJson));
        // Holds only the first answer, until the flag below is set after "new" is shown, so the
        // older refresh finishes last.
        if (served == 1)
            response.chunks.first().sendWhen = [&] { return secondShown; };
        return response;
    });
    auto model = GlobalDefaultsViewModel::create(rig.services());
    model->setShown(true);
    // Waits until the first request reaches the service, so the second refresh truly overlaps it.
    ASSERT_TRUE(rig.service.waitForRequests(1));
    model->loadPersonas();
    // The second refresh's answer applies while the first is still held back.
    ASSERT_TRUE(waitUntil([&] { return personaIds(model->personas()) == QStringList {"new"}; }));
    secondShown = true;
    ASSERT_TRUE(settled(*model));
    EXPECT_EQ(personaIds(model->personas()), QStringList {"new"});
    // The loading flag clears even though the stale answer was dropped.
    EXPECT_FALSE(model->isLoadingPersonas());
}

TEST(DictationFormsTest, ALoadThatOutlivesItsFormStillCleansUp)
{
    Rig rig;
    rig.servePersonas({"p1"});
    PerAppConfig entry;
    entry.bundleId = QStringLiteral("org.example.Editor");
    // "gone" is not among the served personas, so the load must clear it.
    entry.personaId = QStringLiteral("gone");
    entry.lastUsedKnowledgeCardIds = QStringList {"c1"};
    rig.setEntry(entry);
    // Watches the model's lifetime without keeping it alive.
    std::weak_ptr<PerAppSettingsViewModel> weak;
    {
        // The only owning pointer ends at the closing brace.
        auto model = PerAppSettingsViewModel::create(rig.services(), entry.bundleId);
        model->setShown(true);
        weak = model;
    }
    // The load still running holds its own reference, so the model lives on after its owner is
    // gone.
    EXPECT_FALSE(weak.expired()) << "kept by its load";
    // The persona is cleared from the store after the form was dropped, and the cards go with it
    // at the next check.
    ASSERT_TRUE(waitUntil([&] { return !rig.savedPerApp().value(entry.bundleId).personaId.has_value(); }));
    EXPECT_FALSE(rig.savedPerApp().value(entry.bundleId).lastUsedKnowledgeCardIds.has_value());
    // Once the load finishes, its reference is released and the model is destroyed.
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// ---- Per-application form -----------------------------------------------------------------

TEST(PerAppSettingsViewModelTest, EveryRowShowsTheEffectiveValueAndItsOverrideAndResets)
{
    // Every global value differs from the override chosen below, so each row shows which one is in
    // effect.
    GlobalDefaults global;
    global.rewriteMode = DictationRewriteMode::polish;
    global.defaultPersonaId = QStringLiteral("g");
    global.defaultKnowledgeCardIds = {"gc"};
    global.clipboardContextMode = ClipboardContextMode::recentOnly;
    global.selectionContextEnabled = true;
    global.urlContextEnabled = false;
    global.screenshotOCRContextEnabled = false;
    global.defaultOutputMode = OutputMode::autoPaste;

    PerAppConfig overridden;
    overridden.bundleId = QStringLiteral("org.example.Editor");
    overridden.appName = QStringLiteral("Editor");
    overridden.rewriteMode = DictationRewriteMode::cleanup;
    overridden.personaId = QStringLiteral("a");
    // An empty list is an explicit override; joined, it shows as the empty string, while the
    // inherited cards show as "gc".
    overridden.lastUsedKnowledgeCardIds = QStringList {};
    overridden.clipboardContextMode = ClipboardContextMode::off;
    overridden.useSelectionContext = false;
    overridden.useURLContext = true;
    overridden.useScreenshotOCRContext = true;
    overridden.outputMode = OutputMode::copyOnly;

    using Model = PerAppSettingsViewModel;
    struct RowCase
    {
        Row row;
        std::function<QString(const Model &)> shown;
        const char *inherited;
        const char *override;
    };
    // Shows the boolean rows as "on" or "off" so every row compares as text.
    const auto text = [](bool value) { return value ? QStringLiteral("on") : QStringLiteral("off"); };
    // Each row gives what it shows when inherited and when overridden. For the clipboard row, the
    // raw strings are "recent_only" from the global value and "off" from the entry.
    const RowCase rows[] = {
        {Row::rewriteMode, [](const Model &m) { return toRaw(m.effectiveRewriteMode()); }, "polish", "cleanup"},
        {Row::persona, [](const Model &m) { return m.effectivePersonaId(); }, "g", "a"},
        {Row::knowledgeCards, [](const Model &m) { return m.effectiveKnowledgeCardIds().join(','); }, "gc", ""},
        {Row::clipboard, [](const Model &m) { return toRaw(m.effectiveClipboardMode()); }, "recent_only", "off"},
        {Row::selection, [&](const Model &m) { return text(m.effectiveSelectionContext()); }, "on", "off"},
        {Row::url, [&](const Model &m) { return text(m.effectiveUrlContext()); }, "off", "on"},
        {Row::screenshot, [&](const Model &m) { return text(m.effectiveScreenshotOCRContext()); }, "off", "on"},
        {Row::output, [](const Model &m) { return toRaw(m.effectiveOutputMode()); }, "auto_paste", "copy_only"},
    };
    for (const RowCase &c : rows) {
        // Labels the case by the row's number.
        SCOPED_TRACE(int(c.row));
        // Signed out, so no persona or card load interferes with the persona and card rows.
        Rig rig(false);
        // Kept in memory only, which is enough because the model reads from the config.
        rig.config.setGlobalDefaults(global);
        // Created before any entry exists; the checks after `setEntry` show the model follows
        // later changes to the store.
        auto model = Model::create(rig.services(), overridden.bundleId);
        // No entry: everything inherits, resets change nothing.
        EXPECT_EQ(c.shown(*model), QString::fromUtf8(c.inherited));
        EXPECT_FALSE(model->hasOverride(c.row));
        // With no entry, neither reset may create one.
        model->reset(c.row);
        model->resetAllOverrides();
        EXPECT_TRUE(rig.config.perAppConfigs().isEmpty());

        rig.setEntry(overridden);
        EXPECT_EQ(c.shown(*model), QString::fromUtf8(c.override));
        EXPECT_TRUE(model->hasOverride(c.row));
        // Started after `setEntry`, so it counts only the reset's notifications; more than one is
        // allowed.
        QSignalSpy changed(model.get(), &Model::changed);
        model->reset(c.row);
        EXPECT_GE(changed.size(), 1);
        EXPECT_EQ(c.shown(*model), QString::fromUtf8(c.inherited));
        EXPECT_FALSE(model->hasOverride(c.row));
        // Only that row, and saved; the persona's reset also drops the cards.
        for (const RowCase &other : rows) {
            if (other.row == c.row || (c.row == Row::persona && other.row == Row::knowledgeCards))
                continue;
            EXPECT_TRUE(model->hasOverride(other.row)) << int(other.row);
        }
        // What is in memory equals what a restart would read, so the reset was saved.
        EXPECT_EQ(rig.savedPerApp().value(overridden.bundleId), rig.config.perAppConfigs().value(overridden.bundleId));
    }
}

TEST(PerAppSettingsViewModelTest, AChosenValueIsAnOverrideEvenWhenItEqualsTheInheritedOne)
{
    using Model = PerAppSettingsViewModel;
    // Each write sets a row to the value it already shows. Persona and cards are left out of this
    // list.
    const std::pair<Row, std::function<void(Model &)>> writes[] = {
        {Row::rewriteMode, [](Model &m) { m.setRewriteMode(m.effectiveRewriteMode()); }},
        {Row::clipboard, [](Model &m) { m.setClipboardMode(m.effectiveClipboardMode()); }},
        {Row::selection, [](Model &m) { m.setSelectionContext(m.effectiveSelectionContext()); }},
        {Row::url, [](Model &m) { m.setUrlContext(m.effectiveUrlContext()); }},
        {Row::screenshot, [](Model &m) { m.setScreenshotOCRContext(m.effectiveScreenshotOCRContext()); }},
        {Row::output, [](Model &m) { m.setOutputMode(m.effectiveOutputMode()); }},
    };
    for (const auto &[row, write] : writes) {
        SCOPED_TRACE(int(row));
        Rig rig(false);
        // Consent given, so the screenshot write applies at once instead of asking.
        rig.permissions.screenTextConsent = true;
        // An application with no entry yet.
        auto model = Model::create(rig.services(), QStringLiteral("org.example.New"));
        write(*model);
        EXPECT_TRUE(model->hasOverride(row));
        const PerAppConfigMap saved = rig.savedPerApp();
        ASSERT_TRUE(saved.contains(QStringLiteral("org.example.New"))) << "the first write creates the entry";
        // A write does not fill in the application's name.
        EXPECT_EQ(saved.value(QStringLiteral("org.example.New")).appName, std::nullopt);
        model->resetAllOverrides();
        EXPECT_FALSE(model->hasOverride(row));
        // "Reset All Overrides" clears the values but leaves the application's entry in place.
        EXPECT_TRUE(rig.config.perAppConfigs().contains(QStringLiteral("org.example.New"))) << "the entry stays";
    }
}

TEST(PerAppSettingsViewModelTest, PersonaMenuCardTogglesAndPruning)
{
    Rig rig;
    const QString app = QStringLiteral("org.example.Editor");
    rig.servePersonas({"g", "a", "b"});
    rig.serveCards(QStringLiteral("g"), {"g1", "g2", "g3"});
    rig.serveCards(QStringLiteral("a"), {"a1", "a2"});
    rig.serveCards(QStringLiteral("b"), {"b1"});
    rig.setGlobal([](GlobalDefaults &d) {
        d.defaultPersonaId = QStringLiteral("g");
        d.defaultKnowledgeCardIds = {"g1", "g2"};
    });
    auto model = PerAppSettingsViewModel::create(rig.services(), app);
    model->setShown(true);
    ASSERT_TRUE(settled(*model));
    // With no persona of its own, the application shows the global persona g's cards.
    EXPECT_EQ(cardIds(model->knowledgeCards()), (QStringList {"g1", "g2", "g3"})) << "the inherited persona's";

    // The first toggle copies the inherited list; the selection is kept per application and persona.
    model->setKnowledgeCard(QStringLiteral("g3"), true);
    // The first toggle starts from the inherited [g1, g2] and appends g3.
    EXPECT_EQ(rig.savedPerApp().value(app).lastUsedKnowledgeCardIds, (QStringList {"g1", "g2", "g3"}));
    // Selections are stored under a key built from both the application and the persona.
    const QString gKey = KnowledgeCardSelectionState::selectionKey(app, QStringLiteral("g"));
    EXPECT_EQ(rig.config.knowledgeCardSelections().selections.value(gKey), (QStringList {"g1", "g2", "g3"}));
    // Turning all three off leaves an empty list, which still counts as an override.
    for (const char *card : {"g1", "g2", "g3"})
        model->setKnowledgeCard(QString::fromUtf8(card), false);
    EXPECT_EQ(rig.savedPerApp().value(app).lastUsedKnowledgeCardIds, QStringList {}) << "empty is an override";
    EXPECT_TRUE(model->hasOverride(Row::knowledgeCards));
    // In that case no selection is kept for g.
    EXPECT_FALSE(rig.config.knowledgeCardSelections().selections.contains(gKey));
    model->setKnowledgeCard(QStringLiteral("g1"), true);

    // A persona of its own: the card choice goes, that persona's cards come.
    model->choosePersona(QStringLiteral("a"));
    EXPECT_EQ(model->effectivePersonaId(), QStringLiteral("a"));
    // Choosing a persona of its own drops the card override.
    EXPECT_FALSE(model->hasOverride(Row::knowledgeCards));
    ASSERT_TRUE(settled(*model));
    EXPECT_EQ(cardIds(model->knowledgeCards()), (QStringList {"a1", "a2"}));

    // "None (use server default)": the global persona shows again; no card load.
    const qsizetype requests = rig.service.requests().size();
    model->choosePersona(QString());
    // With the persona override gone, the effective persona falls back to the global g.
    EXPECT_EQ(model->effectivePersonaId(), QStringLiteral("g"));
    EXPECT_FALSE(model->hasOverride(Row::persona));
    EXPECT_EQ(rig.service.requests().size(), requests);

    // The persona's reset loads the inherited persona's cards.
    model->choosePersona(QStringLiteral("b"));
    ASSERT_TRUE(settled(*model));
    // Resetting the persona brings back g, and its three cards load again.
    model->reset(Row::persona);
    ASSERT_TRUE(settled(*model));
    EXPECT_EQ(cardIds(model->knowledgeCards()), (QStringList {"g1", "g2", "g3"}));

    // "Reset All Overrides" keeps the entry and the recorded selections, and loads the cards.
    model->setKnowledgeCard(QStringLiteral("g2"), true);
    // A copy of the selections before the reset, to check they are unchanged afterwards.
    const KnowledgeCardSelectionState selections = rig.config.knowledgeCardSelections();
    model->resetAllOverrides();
    EXPECT_TRUE(rig.config.perAppConfigs().contains(app));
    EXPECT_EQ(rig.config.knowledgeCardSelections(), selections);
    // These rows hold no override after the reset.
    for (Row row : {Row::rewriteMode, Row::persona, Row::knowledgeCards, Row::output})
        EXPECT_FALSE(model->hasOverride(row));
    ASSERT_TRUE(settled(*model));
}

TEST(PerAppSettingsViewModelTest, LoadsRemoveOverridesTheServiceNoLongerReturns)
{
    struct Case
    {
        const char *name;
        // An empty persona list leaves the stored persona unoffered, just like a missing persona.
        QStringList servedPersonas;
        std::optional<QString> persona;
        std::optional<QStringList> cards;
        QStringList servedCards;
        std::optional<QString> expectedPersona;
        std::optional<QStringList> expectedCards;
        bool selectionRecorded;
    };
    // When the persona is not offered, both the persona and the cards are removed. With some cards
    // gone, [a3, a1, a2] becomes [a1, a2] and a selection is recorded for the application and
    // persona. With all gone, the card override disappears entirely rather than becoming empty. An
    // empty override stays empty, and nothing gone changes nothing. In these cases a selection is
    // recorded only where pruning shortened the list and left cards.
    const Case cases[] = {
        {"no personas at all", {}, "a", QStringList {"a1"}, {"a1"}, std::nullopt, std::nullopt, false},
        {"persona gone", {"b"}, "a", QStringList {"a1"}, {"a1"}, std::nullopt, std::nullopt, false},
        {"some cards gone",
         {"a"},
         "a",
         QStringList {"a3", "a1", "a2"},
         {"a1", "a2"},
         "a",
         QStringList {"a1", "a2"},
         true},
        {"all cards gone", {"a"}, "a", QStringList {"a9"}, {"a1"}, "a", std::nullopt, false},
        {"empty override stays", {"a"}, "a", QStringList {}, {"a1"}, "a", QStringList {}, false},
        {"nothing gone", {"a"}, "a", QStringList {"a1"}, {"a1"}, "a", QStringList {"a1"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.servePersonas(c.servedPersonas);
        // Cards are served for a even when a is not offered, so only the persona list decides
        // those cases.
        rig.serveCards(QStringLiteral("a"), c.servedCards);
        PerAppConfig entry;
        entry.bundleId = QStringLiteral("org.example.Editor");
        entry.personaId = c.persona;
        entry.lastUsedKnowledgeCardIds = c.cards;
        rig.setEntry(entry);
        auto model = PerAppSettingsViewModel::create(rig.services(), entry.bundleId);
        model->setShown(true);
        ASSERT_TRUE(settled(*model));
        const PerAppConfig saved = rig.savedPerApp().value(entry.bundleId);
        EXPECT_EQ(saved.personaId, c.expectedPersona);
        EXPECT_EQ(saved.lastUsedKnowledgeCardIds, c.expectedCards);
        EXPECT_EQ(rig.config.knowledgeCardSelections().selections.contains(
                      KnowledgeCardSelectionState::selectionKey(entry.bundleId, QStringLiteral("a"))),
                  c.selectionRecorded);
    }

    // Signed out: "No personas available", no cards, every override kept.
    Rig rig(false);
    PerAppConfig entry;
    entry.bundleId = QStringLiteral("org.example.Editor");
    entry.personaId = QStringLiteral("a");
    entry.lastUsedKnowledgeCardIds = QStringList {"a1"};
    entry.rewriteMode = DictationRewriteMode::transcriptionOnly;
    rig.setEntry(entry);
    auto model = PerAppSettingsViewModel::create(rig.services(), entry.bundleId);
    model->setShown(true);
    ASSERT_TRUE(settled(*model));
    EXPECT_TRUE(model->personas().isEmpty());
    EXPECT_TRUE(model->knowledgeCards().isEmpty());
    EXPECT_TRUE(model->isTranscriptionOnly());
    // The whole entry, overrides included, is exactly what was stored.
    EXPECT_EQ(rig.config.perAppConfigs().value(entry.bundleId), entry);
}

// ---- Application list ---------------------------------------------------------------------

TEST(AppSettingsViewModelTest, ThePendingSelectionIsTakenOnceWhenShown)
{
    Rig rig(false);
    AppSettingsViewModel model(rig.services());
    // Starts on the global defaults before anything else happens.
    EXPECT_TRUE(model.isGlobalDefaultsSelected());
    rig.config.setPendingAppSelection(QStringLiteral("org.example.Early"));
    // A pending selection is not taken while the tab is hidden.
    EXPECT_TRUE(model.isGlobalDefaultsSelected()) << "not before the tab shows";
    model.setShown(true);
    EXPECT_EQ(model.selectedId(), QStringLiteral("org.example.Early"));
    // Taking the pending selection also clears it, so it is taken once.
    EXPECT_EQ(rig.config.pendingAppSelection(), std::nullopt);
    // Selecting an application without an entry gives it no row and creates no entry.
    EXPECT_EQ(model.model()->rowOf(model.selectedId()), -1) << "no entry: no row";
    EXPECT_TRUE(rig.config.perAppConfigs().isEmpty());

    // While shown, a new pending selection is taken at once.
    rig.config.setPendingAppSelection(QStringLiteral("org.example.Later"));
    EXPECT_EQ(model.selectedId(), QStringLiteral("org.example.Later"));
    EXPECT_EQ(rig.config.pendingAppSelection(), std::nullopt);

    model.setShown(false);
    // While hidden, it waits; showing again takes it.
    rig.config.setPendingAppSelection(QStringLiteral("org.example.Hidden"));
    EXPECT_EQ(model.selectedId(), QStringLiteral("org.example.Later"));
    model.setShown(true);
    EXPECT_EQ(model.selectedId(), QStringLiteral("org.example.Hidden"));
}

TEST(AppSettingsViewModelTest, AddingAndRemovingApplications)
{
    Rig rig(false);
    PerAppConfig named;
    named.bundleId = QStringLiteral("org.example.Named");
    named.appName = QStringLiteral("Old Name");
    named.outputMode = OutputMode::copyOnly;
    PerAppConfig unnamed;
    unnamed.bundleId = QStringLiteral("org.example.Unnamed");
    unnamed.useURLContext = true;
    rig.setEntry(named);
    rig.setEntry(unnamed);
    AppSettingsViewModel model(rig.services());
    // Fails the test as soon as the list model breaks any item-model rule during the adds and
    // removes below.
    QAbstractItemModelTester tester(model.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);

    struct Case
    {
        InstalledApplication chosen;
        std::optional<QString> expectedName;
        bool keepsOverride;
    };
    // An existing name wins over the chooser's name, and a missing name is filled in. Re-adding an
    // application keeps its overrides, while a new application gets a name and no overrides.
    const Case cases[] = {
        {{named.bundleId, QStringLiteral("New Name"), {}}, QStringLiteral("Old Name"), true},
        {{unnamed.bundleId, QStringLiteral("Filled"), {}}, QStringLiteral("Filled"), true},
        {{QStringLiteral("org.example.Fresh"), QStringLiteral("Fresh"), {}}, QStringLiteral("Fresh"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chosen.id.toStdString());
        model.addApp(c.chosen);
        EXPECT_EQ(model.selectedId(), c.chosen.id);
        const PerAppConfig saved = rig.savedPerApp().value(c.chosen.id);
        EXPECT_EQ(saved.appName, c.expectedName);
        EXPECT_EQ(saved.outputMode.has_value() || saved.useURLContext.has_value(), c.keepsOverride);
        // Rows 0 and 1 are the global defaults and the header, so every application sits at row 2
        // or later.
        EXPECT_GE(model.model()->rowOf(c.chosen.id), 2);
    }
    // Two fixed rows plus three distinct applications; adding named and unnamed again added no
    // rows.
    EXPECT_EQ(model.model()->rowCount(), 2 + 3) << "no second row for an application added again";

    // Removing another entry keeps the selection; removing the selected one goes back to the defaults.
    model.removeApp(named.bundleId);
    EXPECT_EQ(model.selectedId(), QStringLiteral("org.example.Fresh"));
    EXPECT_FALSE(rig.savedPerApp().contains(named.bundleId));
    model.removeApp(QStringLiteral("org.example.Fresh"));
    EXPECT_TRUE(model.isGlobalDefaultsSelected());
    // Removing an unknown id changes nothing. What remains is the two fixed rows plus unnamed,
    // three in all.
    model.removeApp(QStringLiteral("org.example.None"));
    EXPECT_EQ(model.model()->rowCount(), 3);
}

TEST(AppSettingsViewModelTest, TheListShowsDefaultsHeaderAndEntriesByName)
{
    Rig rig(false);
    for (const auto &[id, name] :
         QList<std::pair<QString, std::optional<QString>>> {{"org.example.zeta", std::nullopt},
                                                            {"x.Two", QStringLiteral("beta")},
                                                            {"x.One", QStringLiteral("Alpha")},
                                                            {"x.Three", QStringLiteral("Omega")}}) {
        PerAppConfig entry;
        entry.bundleId = id;
        entry.appName = name;
        rig.setEntry(entry);
    }
    AppSettingsViewModel model(rig.services());
    AppListModel *list = model.model();
    QAbstractItemModelTester tester(list, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QStringList shown;
    for (int row = 0; row < list->rowCount(); ++row)
        shown << list->index(row).data().toString();
    // Names sort without regard to case, so "beta" comes between "Alpha" and "Omega". An entry
    // with no name shows its id, and "org.example.zeta" fits after "Omega" in that same order.
    EXPECT_EQ(shown,
              (QStringList {"Global Defaults", "Per-App Overrides", "Alpha", "beta", "Omega", "org.example.zeta"}));
    // The first row carries the global defaults id, so selecting it selects the defaults.
    EXPECT_EQ(list->index(0).data(AppListModel::IdRole).toString(), globalDefaultsSelectionId);
    EXPECT_FALSE(list->flags(list->index(1)) & Qt::ItemIsSelectable) << "the header is no item";
    EXPECT_TRUE(list->flags(list->index(2)) & Qt::ItemIsSelectable);
    // "Omega" is the third entry, after the two fixed rows.
    EXPECT_EQ(list->rowOf(QStringLiteral("x.Three")), 4);

    // No entries: the header and nothing else.
    rig.config.setPerAppConfigs({});
    EXPECT_EQ(list->rowCount(), 2);
}

TEST(AppSettingsViewModelTest, TheChooserOffersEveryApplicationButThisOne)
{
    Rig rig(false);
    const auto write = [&](const QString &id, const QByteArray &contents) {
        // Each file is named after the application id, in the folder the rig's index reads.
        QFile entry(rig.applicationsFolder.filePath(id + QStringLiteral(".desktop")));
        // On failure, this returns only from the lambda, not from the test.
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(contents);
    };
    write(QStringLiteral("org.example.Calculator"), "[Desktop Entry]\nType=Application\nName=Calculator\n");
    write(QStringLiteral("org.example.Editor"), "[Desktop Entry]\nType=Application\nName=Text Editor\n");
    // Ours, as the sign-in's address handler installs it for the user.
    write(QStringLiteral("com.quillbend.parlex"),
          SchemeHandlerRegistration::desktopEntry(QStringLiteral("/opt/q/quillbend")));
    // The index does know this program's own entry, so its absence below comes from the chooser.
    ASSERT_TRUE(rig.applications.application(QStringLiteral("com.quillbend.parlex")).has_value());

    // The QPointer becomes null if the chooser is deleted elsewhere, which makes the guarded
    // `delete` a no-op in that case.
    QPointer<ApplicationChooser> chooser = new ApplicationChooser(rig.applications);
    const auto close = qScopeGuard([&] { delete chooser; });
    QStringList names;
    for (int row = 0; row < chooser->list()->model()->rowCount(); ++row)
        names << chooser->list()->model()->index(row, 0).data().toString();
    // Listed by their Name= values; this program's own entry is left out.
    EXPECT_EQ(names, (QStringList {"Calculator", "Text Editor"}));
}

TEST(AppSettingsViewModelTest, IconsComeFromImagesOrTheThemeElseNone)
{
    test::TemporaryDataFolder folder;
    const QString themes = folder.filePath(QStringLiteral("icons"));
    const QString theme = themes + QStringLiteral("/fixture");
    // Builds a minimal icon theme with one fixed 48-pixel directory, holding one red icon.
    ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/48x48/apps")));
    QFile index(theme + QStringLiteral("/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Fixture\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
    index.close();
    QImage red(48, 48, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(theme + QStringLiteral("/48x48/apps/fixture-editor.png")));
    // A 64-pixel blue image read from an absolute path, so the two sources can be told apart by
    // colour.
    QImage blue(64, 64, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    const QString absolute = folder.filePath(QStringLiteral("blue.png"));
    ASSERT_TRUE(blue.save(absolute));
    // A file with an image extension whose contents are text, which must give no icon.
    QFile notAnImage(folder.filePath(QStringLiteral("fake.png")));
    ASSERT_TRUE(notAnImage.open(QIODevice::WriteOnly));
    notAnImage.write("#!/bin/sh\necho not an image\n");
    notAnImage.close();

    // The theme settings are global to the process; they are put back when the test ends, so other
    // tests see the old theme.
    const QStringList previousPaths = QIcon::themeSearchPaths();
    const QString previousTheme = QIcon::themeName();
    QIcon::setThemeSearchPaths({themes});
    QIcon::setThemeName(QStringLiteral("fixture"));
    const auto restore = qScopeGuard([&] {
        QIcon::setThemeSearchPaths(previousPaths);
        QIcon::setThemeName(previousTheme);
    });
    struct Case
    {
        const char *name;
        QString icon;
        std::optional<QColor> color;
    };
    // An absolute image and a theme name give an icon. An unknown name, a missing file, a file
    // that is no image and an empty value give a null icon.
    const Case cases[] = {
        {"absolute image", absolute, QColor(Qt::blue)},
        {"theme name", QStringLiteral("fixture-editor"), QColor(Qt::red)},
        {"unknown theme name", QStringLiteral("no-such-icon"), std::nullopt},
        {"missing file", folder.filePath(QStringLiteral("missing.png")), std::nullopt},
        {"a file that is no image", notAnImage.fileName(), std::nullopt},
        {"none", QString(), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QIcon icon = iconOfApplication({QStringLiteral("id"), QStringLiteral("Name"), c.icon});
        // The icon is null exactly when no colour is expected.
        ASSERT_EQ(icon.isNull(), !c.color.has_value());
        if (c.color) {
            // Samples the centre of a 20-pixel rendering; each source is one solid colour, so
            // scaling still gives the exact colour.
            EXPECT_EQ(icon.pixmap(QSize(20, 20)).toImage().pixelColor(10, 10), *c.color);
        }
    }
}

// ---- Constants ----------------------------------------------------------------------------

TEST(DictationModeComparisonTest, TheTableOfModes)
{
    using View = DictationModeComparisonView;
    using Kind = View::CellContent::Kind;
    // The order of the modes sets the order of the columns and headers.
    const QList<DictationRewriteMode> modes = View::modes();
    QStringList headers;
    for (DictationRewriteMode mode : modes)
        headers << View::header(mode);
    EXPECT_EQ(headers, (QStringList {"Transcribe", "Cleanup", "Clarify", "Polish"}));
    const QList<View::Feature> features = View::features();
    QStringList names;
    QString grid;
    for (const View::Feature &feature : features) {
        names << feature.name;
        for (DictationRewriteMode mode : modes) {
            const View::CellContent cell = feature.cell(mode);
            // Encodes each cell as "Y" for yes, "-" for no, or otherwise its text.
            grid += cell.kind == Kind::yes ? QStringLiteral("Y")
                : cell.kind == Kind::no    ? QStringLiteral("-")
                                           : cell.text;
        }
        // Ends each feature's row, so the grid reads one feature per bar-separated group.
        grid += QLatin1Char('|');
    }
    EXPECT_EQ(names,
              (QStringList {"Punctuation & casing", "Grammar fixes", "Remove filler words", "Self-correction",
                            "Improve clarity", "Rewrite in your voice"}));
    // "-LightYY" reads as grammar fixes: no for Transcribe, the text "Light" for Cleanup, and yes
    // for Clarify and Polish. "---Y" means rewriting in your voice only in Polish.
    EXPECT_EQ(grid, QStringLiteral("-YYY|-LightYY|--YY|--YY|--YY|---Y|"));
    // A mode the row has no entry for is no.
    View::Feature sparse {QStringLiteral("Sparse"), {{DictationRewriteMode::polish, {Kind::yes, {}}}}};
    EXPECT_EQ(sparse.cell(DictationRewriteMode::cleanup).kind, Kind::no);
}

TEST(PreferenceTabTest, TitlesInTabBarOrderAndOnlyExactTitlesNameATab)
{
    QStringList titles;
    // `allCases` gives the tabs in the order the tab bar shows them.
    for (PreferenceTab tab : allCases<PreferenceTab>())
        titles << toRaw(tab);
    EXPECT_EQ(titles, (QStringList {"Dictation", "Transcription", "Snippets", "General", "Account", "History"}));
    // Only exact titles name a tab, so "Account" gives the auth tab. The case name "auth", a
    // lowercase title, a trailing space and the empty string give nothing.
    const std::pair<const char *, std::optional<PreferenceTab>> cases[] = {
        {"Account", PreferenceTab::auth}, {"History", PreferenceTab::history}, {"auth", std::nullopt},
        {"account", std::nullopt},        {"Dictation ", std::nullopt},        {"", std::nullopt},
    };
    for (const auto &[text, tab] : cases)
        EXPECT_EQ(fromRaw<PreferenceTab>(QString::fromUtf8(text)), tab) << text;
}

} // namespace
} // namespace quill
