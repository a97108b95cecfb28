// The options of a dictation: where they come from (target, global defaults, clipboard recency,
// screen-text consent), the persona cache, the clean-up of settings naming personas and cards the
// service no longer has, what a change saves and confirms, and the order of card loads.
#include "DictationTestSupport.h"

#include "desktop/ClipboardMonitor.h"
#include "desktop/HotkeyManager.h"
#include "dictation/DictationNotifier.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"

#include "support/FakeDesktop.h"
#include "support/FakeKeyboardHook.h"
#include "support/FakeSecretStore.h"
#include "support/FakeToastPresenter.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

// Builds one persona object as the service sends it, splicing the id and name in raw through %1
// and %2, so neither may hold a quote or backslash. The timestamps feed the cache check:
// 10:00:00.250Z must come back as 10:00:00Z, and 12:00:00.5+02:00 is 10:00:00.5 in UTC, so it also
// comes back as 10:00:00Z.
QByteArray personaJson(const QString &id, const QString &name)
{
    // The service writes fractions of seconds and offsets; the cache writes neither.
    return QStringLiteral(R"({"personaId":"%1","name":"%2","color":"#336699","type":"custom",
        "lastUsedAt":"2024-05-01T10:00:00.250Z","lastModifiedAt":"2024-05-01T12:00:00.5+02:00","status":"ready",
        "trainingStatus":"done","personaType":"writer","smartStyle":true,"isEnabled":true,"disabledAt":null,
        "normalizeFullWidth":false,"cleanupInvisibleChars":true})")
        .arg(id, name)
        .toUtf8();
}

// Builds one card object named "Card <id>", with the id spliced in raw; only the id differs
// between cards.
QByteArray cardJson(const QString &id)
{
    return QStringLiteral(R"({"knowledgeCardId":"%1","name":"Card %1","instructions":"Be brief.",
        "createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z","isEnabled":true})")
        .arg(id)
        .toUtf8();
}

// Wraps already-encoded elements in brackets with commas between them; an empty list gives "[]",
// which answerCards serves for a persona with no cards.
QByteArray jsonArray(const QList<QByteArray> &elements) { return '[' + elements.join(',') + ']'; }

// Builds a persona in memory, for the tests that hand personas straight to the view model or seed
// the cache through listToJson. Both timestamps are 10:00 UTC and the other fields keep their
// defaults.
PersonaResponse persona(const QString &id)
{
    PersonaResponse result;
    result.personaId = id;
    result.name = QStringLiteral("Persona ") + id;
    result.lastUsedAt = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
    result.lastModifiedAt = result.lastUsedAt;
    return result;
}

// Delegates to the real client and counts the card loads that have ended, whatever their outcome.
class CountingClient final : public QuillbendAPIClientProtocol
{
public:
    // The counter is owned by the fixture and is shared by every client that dependencies() makes,
    // so it must outlive every card load.
    CountingClient(std::shared_ptr<QuillbendAPIClientProtocol> inner, int *ended)
        : m_inner(std::move(inner))
        , m_ended(ended)
    {
    }
    // Users and personas pass through uncounted; only card loads are counted.
    QCoro::Task<UserInfoResponse> fetchUserInfo() const override { return m_inner->fetchUserInfo(); }
    QCoro::Task<QList<PersonaResponse>> fetchPersonas() const override { return m_inner->fetchPersonas(); }
    // The inner client and counter are copied into the coroutine frame before the first
    // suspension. The frame then holds its own reference to the inner client while the request is
    // in flight.
    QCoro::Task<QList<KnowledgeCardResponse>> fetchKnowledgeCards(QString personaId) const override
    {
        auto inner = m_inner;
        int *ended = m_ended;
        // The count lives in a destructor so that it runs however the body exits: a normal
        // co_return, an exception from the inner load such as a 404, or destruction of the
        // suspended frame.
        struct Count
        {
            int *ended;
            ~Count() { ++*ended; }
        };
        Count count {ended};
        // Count is destroyed after the inner result is returned or thrown, so a load is counted
        // only once it has fully ended.
        co_return co_await inner->fetchKnowledgeCards(personaId);
    }
    // Streaming and dictation calls are forwarded unchanged, with their arguments moved through.
    QCoro::Task<> streamQuery(WritingSessionQueryRequest query, RewriteQueryCallbacks callbacks,
                              StreamCancellation cancellation) const override
    {
        return m_inner->streamQuery(std::move(query), std::move(callbacks), std::move(cancellation));
    }
    QCoro::Task<> processDictation(DictationUploadForm form, CombinedDictationCallbacks callbacks,
                                   StreamCancellation cancellation) const override
    {
        return m_inner->processDictation(std::move(form), std::move(callbacks), std::move(cancellation));
    }

private:
    // The real client that every call is forwarded to.
    std::shared_ptr<QuillbendAPIClientProtocol> m_inner;
    // Points at the fixture's cardLoadsEnded; it is not owned here.
    int *m_ended;
};

// Gives each test a fake web service, a signed-in authentication manager, a clipboard monitor with
// a hand-driven clock, and a view-model dependency set whose client counts ended card loads. By
// default the service knows persona p1 with cards c1 and c2, and persona p2 with card c3.
class SessionOptionsTest : public ::testing::Test
{
protected:
    // The key must be in the fake keyring before loadAPIKeyFromKeychain runs, or the real client
    // would send requests without a key.
    SessionOptionsTest()
    {
        keyring.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                             QByteArray("qb_options01"));
        runTask(auth.loadAPIKeyFromKeychain());
        // The clock reads the member now through this, so a test that moves now changes the age of
        // any copy the monitor has already recorded.
        clipboardOptions.now = [this] { return now; };
        clipboardOptions.copyCheckDelay = 1ms;
        // The monitor is built only after its options are filled in, since they are passed at
        // construction.
        monitor = std::make_unique<ClipboardMonitor>(pasteboard, hotkeys, clipboardOptions);
        answerPersonas({personaJson("p1", "Ada Lovelace"), personaJson("p2", "Bob")});
        answerCards("p1", {"c1", "c2"});
        answerCards("p2", {"c3"});
    }

    // Starts from the rig's dependencies and swaps in the fixture's fakes. Each call to apiClient
    // makes a new CountingClient around a new real client, and all of them bump the same
    // cardLoadsEnded.
    DictationHUDViewModelDependencies dependencies()
    {
        DictationHUDViewModelDependencies result = rig.dependencies();
        result.toasts = &toasts;
        result.clipboardMonitor = monitor.get();
        result.permissions = &permissions;
        result.defaults = &rig.defaults;
        result.apiClient = [this]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
            return std::make_shared<CountingClient>(std::make_shared<QuillbendAPIClient>(auth), &cardLoadsEnded);
        };
        return result;
    }

    // The JSON body is built once, when the handler is set, and is captured by value; every later
    // request gets that same 200 body.
    void answerPersonas(const QList<QByteArray> &personas)
    {
        web.setHandler("GET", FakeRoutes::personas,
                       [body = jsonArray(personas)](const RecordedRequest &) { return FakeResponse::json(200, body); });
    }

    // An empty cardIds still answers 200 with "[]", which is not the same as answerCardsNotFound.
    void answerCards(const QString &personaId, const QList<QString> &cardIds)
    {
        QList<QByteArray> cards;
        for (const QString &id : cardIds)
            cards.append(cardJson(id));
        web.setHandler("GET", FakeRoutes::knowledge(personaId.toUtf8()),
                       [body = jsonArray(cards)](const RecordedRequest &) { return FakeResponse::json(200, body); });
    }

    // Answers every card request for this persona with 404, the case the view model treats as a
    // persona the service no longer has.
    void answerCardsNotFound(const QString &personaId)
    {
        web.setHandler("GET", FakeRoutes::knowledge(personaId.toUtf8()), [](const RecordedRequest &) {
            return FakeResponse::json(404, QByteArray(R"({"error":"not found"})"));
        });
    }

    // Reads the whole GlobalDefaults, changes it, and writes it back, so fields the change leaves
    // alone keep their values. The save makes the result visible to a fresh AppConfigStore over
    // rig.defaults.
    void setGlobal(const std::function<void(GlobalDefaults &)> &change)
    {
        GlobalDefaults defaults = rig.config.globalDefaults();
        change(defaults);
        rig.config.setGlobalDefaults(defaults);
        rig.config.save();
    }

    // Stores the entry without saving; the tests that read from a fresh store rely on saves that
    // the view model makes.
    void setPerApp(const PerAppConfig &entry) { rig.config.updateConfig(entry); }

    // Counts requests the fake service has recorded, including ones whose answer is still held
    // back.
    qsizetype cardRequests(const QString &personaId) const
    {
        return web.requestsTo(FakeRoutes::knowledge(personaId.toUtf8())).size();
    }

    // Waits for the card loads started so far to end.
    bool cardLoadsSettle(int expected)
    {
        // The counter is never reset, so callers pass the value read before their action plus the
        // number of loads they expect. The result is false if the count is not reached within 10
        // s.
        return waitUntil([&] { return cardLoadsEnded >= expected; }, 10s);
    }

    // Only the messages are collected; durations and tap actions are read from toasts.shown
    // directly.
    QStringList toastMessages() const
    {
        QStringList messages;
        for (const FakeToastPresenter::Toast &toast : toasts.shown)
            messages.append(toast.message);
        return messages;
    }

    // Members are built in declaration order. web must come before backend, which reads its
    // address; keyring before auth; and the hotkey store, hook and tracker before hotkeys.
    FakeWebService web;
    // Sets BACKEND_HOST to the fake service's address, so the real client talks to it.
    ScopedEnvironment backend {"BACKEND_HOST", web.baseAddress().toUtf8()};
    FakeSecretStore keyring;
    AuthenticationManager auth {keyring};
    ViewModelRig rig;
    FakeToastPresenter toasts;
    FakePermissions permissions;
    FakePasteboard pasteboard;
    InMemoryKeyValueStore hotkeyStore;
    FakeKeyboardHook hook;
    DictationLatencyTracker tracker;
    HotkeyManager hotkeys {hotkeyStore, hook, tracker};
    // Starts one hour past the clock's epoch; tests only ever add the 3 s or 12 s age of a copy.
    ClipboardMonitor::TimePoint now {std::chrono::hours(1)};
    ClipboardMonitor::Options clipboardOptions;
    std::unique_ptr<ClipboardMonitor> monitor;
    // Accumulates across the whole test, including loop cases, which is why every wait compares
    // against a snapshot.
    int cardLoadsEnded = 0;
    // Its identifier is the per-app key, and its display name "Editor" is what appears in "Saved
    // for Editor".
    const RunningApplication editorApp {11, 4242, QStringLiteral("org.example.Editor"), QStringLiteral("Editor")};
};

} // namespace

// Each case sets the global clipboard mode, the screen-text setting, consent, an optional per-app
// entry and the age of the last copy. It then checks the six session values the view model
// derives, with no personas or cards loaded.
TEST_F(SessionOptionsTest, DefaultsComeFromTheTargetOrTheGlobalSettings)
{
    enum class Copy { none, threeSecondsAgo, twelveSecondsAgo };
    struct Case
    {
        const char *name;
        std::optional<RunningApplication> target;
        std::optional<PerAppConfig> perApp;
        ClipboardContextMode globalClipboard;
        bool globalScreen;
        bool consent;
        Copy copy;
        bool selection, clipboard, screen;
        ClipboardContextMode mode;
        std::optional<QString> personaId;
        DictationRewriteMode rewrite;
    };
    // Every field here differs from the global setup, so each expectation shows which source won.
    PerAppConfig overrides;
    overrides.bundleId = editorApp.identifier;
    overrides.useSelectionContext = false;
    overrides.clipboardContextMode = ClipboardContextMode::on;
    overrides.useScreenshotOCRContext = true;
    overrides.personaId = QStringLiteral("p2");
    overrides.rewriteMode = DictationRewriteMode::clarify;
    overrides.lastUsedKnowledgeCardIds = QStringList {"c3"};
    // A copy of the overrides that asks for recent clipboard only and turns screen text off, so
    // consent alone must turn screen text on.
    PerAppConfig recentOnly = overrides;
    recentOnly.clipboardContextMode = ClipboardContextMode::recentOnly;
    recentOnly.useScreenshotOCRContext = false;
    // A target whose identifier is empty, so no per-app entry can match it.
    const RunningApplication noIdentifier {12, 99, QString(), QStringLiteral("Scratch")};
    const auto global = ClipboardContextMode::recentOnly;
    const auto polish = DictationRewriteMode::polish;
    const QString p1 = QStringLiteral("p1");

    // For example, in "target recent-only, copy 3 s ago" the global clipboard mode is off, but the
    // entry's recentOnly wins and the copy is new enough, so the clipboard is included. With a
    // copy 12 s old, as in the consent case, it is not.
    const QList<Case> cases = {
        {"no target: global", std::nullopt, std::nullopt, global, false, false, Copy::none, true, false, false, global,
         p1, polish},
        {"global, copy 3 s ago", std::nullopt, std::nullopt, global, false, false, Copy::threeSecondsAgo, true, true,
         false, global, p1, polish},
        {"global, copy 12 s ago", std::nullopt, std::nullopt, global, false, false, Copy::twelveSecondsAgo, true, false,
         false, global, p1, polish},
        {"global clipboard off", std::nullopt, std::nullopt, ClipboardContextMode::off, false, false,
         Copy::threeSecondsAgo, true, false, false, ClipboardContextMode::off, p1, polish},
        {"global screen setting, no consent", std::nullopt, std::nullopt, global, true, false, Copy::none, true, false,
         true, global, p1, polish},
        {"consent turns screen on", std::nullopt, std::nullopt, global, false, true, Copy::none, true, false, true,
         global, p1, polish},
        {"target's overrides", editorApp, overrides, global, false, false, Copy::none, false, true, true,
         ClipboardContextMode::on, QStringLiteral("p2"), DictationRewriteMode::clarify},
        {"target recent-only, copy 3 s ago", editorApp, recentOnly, ClipboardContextMode::off, false, false,
         Copy::threeSecondsAgo, false, true, false, global, QStringLiteral("p2"), DictationRewriteMode::clarify},
        {"target recent-only, consent", editorApp, recentOnly, global, false, true, Copy::twelveSecondsAgo, false,
         false, true, global, QStringLiteral("p2"), DictationRewriteMode::clarify},
        {"target without entry: global", editorApp, std::nullopt, ClipboardContextMode::on, false, false, Copy::none,
         true, true, false, ClipboardContextMode::on, p1, polish},
        {"target without identifier: global", noIdentifier, std::nullopt, global, true, false, Copy::none, true, false,
         true, global, p1, polish},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's entry, so only this case's perApp can match.
        rig.config.setPerAppConfigs({});
        // A fresh GlobalDefaults each time; the default persona is always p1, so a p2 result can
        // only come from the entry.
        GlobalDefaults defaults;
        defaults.clipboardContextMode = c.globalClipboard;
        defaults.screenshotOCRContextEnabled = c.globalScreen;
        defaults.defaultPersonaId = p1;
        rig.config.setGlobalDefaults(defaults);
        if (c.perApp)
            setPerApp(*c.perApp);
        permissions.screenTextConsent = c.consent;
        // A new monitor forgets the previous case's copy; dependencies() below picks up the new
        // pointer.
        monitor = std::make_unique<ClipboardMonitor>(pasteboard, hotkeys, clipboardOptions);
        if (c.copy != Copy::none) {
            // The copy is recorded at the current time, and the clock is then moved forward, so
            // the copy is exactly 3 s or 12 s old when the view model asks.
            pasteboard.userCopies({{QStringLiteral("text/plain"), "copied"}});
            monitor->checkForChange(QStringLiteral("test"));
            now += c.copy == Copy::threeSecondsAgo ? 3s : 12s;
        }

        // Built after all settings are in place, since the defaults are read from them.
        DictationHUDViewModel viewModel(dependencies());
        // The no-target cases never call setTarget, to show the global settings apply without one.
        if (c.target)
            viewModel.setTarget(c.target);
        EXPECT_EQ(viewModel.sessionIncludeSelection(), c.selection);
        EXPECT_EQ(viewModel.sessionIncludeClipboard(), c.clipboard);
        EXPECT_EQ(viewModel.sessionIncludeScreenOCR(), c.screen);
        EXPECT_EQ(viewModel.clipboardContextMode(), c.mode);
        EXPECT_EQ(viewModel.sessionPersonaId(), c.personaId);
        EXPECT_EQ(viewModel.selectedRewriteMode(), c.rewrite);
        EXPECT_FALSE(viewModel.isLoadingDefaults());
        // The target's card ids are not loaded here.
        EXPECT_TRUE(viewModel.sessionKnowledgeCardIds().isEmpty());
        EXPECT_TRUE(toasts.shown.isEmpty());
    }
}

TEST_F(SessionOptionsTest, ThePersonaCacheRoundTrips)
{
    // The global default names p2, so the selection after loading must follow it rather than the
    // first persona.
    setGlobal([](GlobalDefaults &d) { d.defaultPersonaId = QStringLiteral("p2"); });
    {
        DictationHUDViewModel viewModel(dependencies());
        runTask(viewModel.loadPersonas());
        ASSERT_EQ(viewModel.personas().size(), 2);
        EXPECT_EQ(viewModel.selectedPersona()->personaId, QStringLiteral("p2"));
    }
    // The persona list is cached in the same key-value store that the config uses, under
    // cachedPersonasKey.
    const std::optional<QByteArray> cached = rig.defaults.value(DictationHUDViewModel::cachedPersonasKey);
    ASSERT_TRUE(cached.has_value());
    const QJsonArray array = QJsonDocument::fromJson(*cached).array();
    ASSERT_EQ(array.size(), 2);
    // Fractional seconds are dropped and the time is written in UTC.
    EXPECT_EQ(array.at(0).toObject().value("lastUsedAt").toString(), QStringLiteral("2024-05-01T10:00:00Z"));
    EXPECT_EQ(array.at(0).toObject().value("lastModifiedAt").toString(), QStringLiteral("2024-05-01T10:00:00Z"));
    EXPECT_EQ(array.at(1).toObject().value("name").toString(), QStringLiteral("Bob"));

    // A new process reads what the last one cached, and selects the session's persona from it
    // while loading: no save, no notice, but its cards load.
    const qsizetype before = cardRequests("p2");
    // Built without loadPersonas: its personas can only have come from the cache.
    DictationHUDViewModel restarted(dependencies());
    ASSERT_EQ(restarted.personas().size(), 2);
    EXPECT_EQ(restarted.personas().at(0).name, QStringLiteral("Ada Lovelace"));
    // 12:00:00.5+02:00 from the service comes back from the cache as 10:00 UTC exactly.
    EXPECT_EQ(restarted.personas().at(0).lastModifiedAt, QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC));
    ASSERT_TRUE(restarted.selectedPersona().has_value());
    EXPECT_EQ(restarted.selectedPersona()->personaId, QStringLiteral("p2"));
    // The snapshot taken before construction shows that selecting p2 from the cache started a new
    // card request.
    EXPECT_TRUE(waitUntil([&] { return cardRequests("p2") > before; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return restarted.knowledgeCards().size() == 1; }, 10s));

    // A session persona that isn't cached leaves the selection where it was.
    setGlobal([](GlobalDefaults &d) { d.defaultPersonaId = QStringLiteral("gone"); });
    // reset re-reads the session persona from the settings, even though "gone" matches no cached
    // persona.
    restarted.reset();
    EXPECT_EQ(restarted.sessionPersonaId(), QStringLiteral("gone"));
    EXPECT_EQ(restarted.selectedPersona()->personaId, QStringLiteral("p2"));

    // A cache that won't decode counts as none.
    for (const QByteArray &damaged : {QByteArray("not json"), QByteArray(R"([{"personaId":"p1"}])")}) {
        rig.defaults.setValue(DictationHUDViewModel::cachedPersonasKey, damaged);
        DictationHUDViewModel fresh(dependencies());
        EXPECT_TRUE(fresh.personas().isEmpty()) << damaged.constData();
        EXPECT_FALSE(fresh.selectedPersona().has_value());
    }
    EXPECT_TRUE(toasts.shown.isEmpty());
}

TEST_F(SessionOptionsTest, AFailedPersonaFetchChangesNothing)
{
    // Seeds the cache with p9, a persona the service never lists, so any list from the service
    // would be told apart from the cached one.
    rig.defaults.setValue(DictationHUDViewModel::cachedPersonasKey,
                          PersonaResponse::listToJson({persona(QStringLiteral("p9"))}));
    // The persona route fails with 503 while the card routes keep working.
    web.setHandler("GET", FakeRoutes::personas,
                   [](const RecordedRequest &) { return FakeResponse::text(503, "down"); });
    DictationHUDViewModel viewModel(dependencies());
    viewModel.setTarget(editorApp);
    runTask(viewModel.loadPersonas());
    ASSERT_EQ(viewModel.personas().size(), 1);
    EXPECT_EQ(viewModel.personas().first().personaId, QStringLiteral("p9"));
    // The cache is not overwritten by the failure: it still decodes to the one seeded persona.
    EXPECT_EQ(PersonaResponse::listFromJson(*rig.defaults.value(DictationHUDViewModel::cachedPersonasKey)).size(), 1);
    EXPECT_TRUE(toasts.shown.isEmpty());

    // No service key: the same.
    keyring.items.clear();
    // The fixture's auth already holds the key in memory, so a separate manager over the emptied
    // keyring is needed. It never loads a key.
    AuthenticationManager signedOut {keyring};
    DictationHUDViewModelDependencies without = dependencies();
    // This client is not wrapped in CountingClient, and it refers to signedOut, which lives until
    // the end of the test.
    without.apiClient = [&signedOut]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
        return std::make_shared<QuillbendAPIClient>(signedOut);
    };
    // Reads the same p9 cache as before.
    DictationHUDViewModel keyless(without);
    runTask(keyless.loadPersonas());
    EXPECT_EQ(keyless.personas().size(), 1);
}

TEST_F(SessionOptionsTest, StalePersonasAndCardsAreCleanedOut)
{
    // The entry names a persona and card the service does not have, and a cleanup rewrite mode
    // that must survive the clean-up.
    PerAppConfig entry;
    entry.bundleId = editorApp.identifier;
    entry.personaId = QStringLiteral("gone");
    entry.lastUsedKnowledgeCardIds = QStringList {"c1"};
    entry.rewriteMode = DictationRewriteMode::cleanup;
    setPerApp(entry);
    setGlobal([](GlobalDefaults &d) {
        d.defaultPersonaId = QStringLiteral("gone too");
        d.defaultKnowledgeCardIds = {"c1"};
    });

    DictationHUDViewModel viewModel(dependencies());
    viewModel.setTarget(editorApp);
    runTask(viewModel.loadPersonas());
    // One card load is expected: the one for p1, the persona chosen in place of the stale one.
    ASSERT_TRUE(cardLoadsSettle(1));

    const PerAppConfig after = rig.config.perAppConfigs().value(editorApp.identifier);
    // The stale persona and its cards went; the first persona was chosen and saved with a notice.
    EXPECT_EQ(after.personaId, QStringLiteral("p1"));
    EXPECT_FALSE(after.lastUsedKnowledgeCardIds.has_value());
    // Only the persona and card fields are cleared; the rewrite mode stays.
    EXPECT_EQ(after.rewriteMode, DictationRewriteMode::cleanup);
    EXPECT_FALSE(rig.config.globalDefaults().defaultPersonaId.has_value());
    EXPECT_TRUE(rig.config.globalDefaults().defaultKnowledgeCardIds.isEmpty());
    EXPECT_EQ(viewModel.selectedPersona()->personaId, QStringLiteral("p1"));
    EXPECT_EQ(toastMessages(), QStringList {"Saved for Editor"});
    // Stored, not only in memory.
    AppConfigStore reread(rig.defaults);
    EXPECT_FALSE(reread.globalDefaults().defaultPersonaId.has_value());
    EXPECT_EQ(reread.perAppConfigs().value(editorApp.identifier).personaId, QStringLiteral("p1"));

    // The default persona's cards tell which default cards are stale.
    setGlobal([](GlobalDefaults &d) {
        d.defaultPersonaId = QStringLiteral("p1");
        d.defaultKnowledgeCardIds = {"c2", "stale", "c1", "old"};
    });
    // Snapshot, so that the wait below counts only this load.
    const int ended = cardLoadsEnded;
    runTask(viewModel.loadKnowledgeCards(QStringLiteral("p1")));
    ASSERT_TRUE(cardLoadsSettle(ended + 1));
    EXPECT_EQ(rig.config.globalDefaults().defaultKnowledgeCardIds, (QStringList {"c2", "c1"}));
    EXPECT_EQ(AppConfigStore(rig.defaults).globalDefaults().defaultKnowledgeCardIds, (QStringList {"c2", "c1"}));
    EXPECT_EQ(viewModel.selectedKnowledgeCardIds(), (QSet<QString> {"c1", "c2"}));
    QStringList session = viewModel.sessionKnowledgeCardIds();
    // Sorted because only the members of the session card list are checked, not their order.
    session.sort();
    EXPECT_EQ(session, (QStringList {"c1", "c2"}));
}

TEST_F(SessionOptionsTest, AnotherPersonasCardsLeaveTheDefaultCardsAlone)
{
    // p1 is the default persona; its default card c1 must survive a dictation with p2.
    setGlobal([](GlobalDefaults &d) {
        // c3 belongs to p2 and c1 to p1, so the default list is checked against cards of a persona
        // that is not the default.
        d.defaultPersonaId = QStringLiteral("p1");
        d.defaultKnowledgeCardIds = {"c1", "c3"};
    });
    DictationHUDViewModel viewModel(dependencies());
    viewModel.setSelectedPersona(persona(QStringLiteral("p2")));
    // The first card load is the one the p2 selection starts.
    ASSERT_TRUE(cardLoadsSettle(1));
    ASSERT_TRUE(waitUntil([&] { return viewModel.knowledgeCards().size() == 1; }, 10s));
    // Only the default ids among p2's loaded cards are selected. c1 is not selected, yet it stays
    // in the stored defaults, since p2 is not the default persona.
    EXPECT_EQ(viewModel.selectedKnowledgeCardIds(), QSet<QString> {"c3"});
    EXPECT_EQ(rig.config.globalDefaults().defaultKnowledgeCardIds, (QStringList {"c1", "c3"}));
}

TEST_F(SessionOptionsTest, ASlowLoadForAnEarlierPersonaIsDropped)
{
    struct Case
    {
        const char *name;
        int slowStatus;
    };
    // Both outcomes of the held-back p1 load must be dropped once p2 has been chosen.
    for (const Case &c : {Case {"slow success", 200}, Case {"slow 404", 404}}) {
        SCOPED_TRACE(c.name);
        bool release = false;
        // The first chunk of p1's answer is held until release becomes true, so the p1 load stays
        // in flight while p2's completes.
        web.setHandler("GET", FakeRoutes::knowledge("p1"), [&release, status = c.slowStatus](const RecordedRequest &) {
            FakeResponse response = status == 200 ? FakeResponse::json(200, jsonArray({cardJson("c1")}))
                                                  : FakeResponse::json(404, QByteArray(R"({"error":"gone"})"));
            response.framing = BodyFraming::chunked;
            response.chunks.first().sendWhen = [&release] { return release; };
            return response;
        });
        setGlobal([](GlobalDefaults &d) {
            d.defaultPersonaId = QStringLiteral("p1");
            d.defaultKnowledgeCardIds = {"c1", "c3"};
        });
        PerAppConfig entry;
        entry.bundleId = editorApp.identifier;
        // An entry with only an identifier, so the choice of p2 is a change and gets saved for the
        // application.
        setPerApp(entry);
        DictationHUDViewModel viewModel(dependencies());
        viewModel.setTarget(editorApp);
        // Personas are set directly, so no persona request runs.
        viewModel.setPersonas({persona(QStringLiteral("p1")), persona(QStringLiteral("p2"))});
        const int ended = cardLoadsEnded;
        const qsizetype asked = cardRequests("p1");
        viewModel.setSelectedPersona(persona(QStringLiteral("p1")));
        // Waits until the p1 request has reached the service before switching, so the p1 load is
        // surely in flight.
        ASSERT_TRUE(waitUntil([&] { return cardRequests("p1") > asked; }, 10s));
        viewModel.setSelectedPersona(persona(QStringLiteral("p2")));
        // ended + 1 is p2's load; the held p1 load has not ended yet.
        ASSERT_TRUE(cardLoadsSettle(ended + 1));
        ASSERT_EQ(viewModel.knowledgeCards().size(), 1);
        release = true;
        // ended + 2 is the released p1 load, whichever status it carries.
        ASSERT_TRUE(cardLoadsSettle(ended + 2));
        settle();

        EXPECT_EQ(viewModel.selectedPersona()->personaId, QStringLiteral("p2"));
        EXPECT_EQ(viewModel.sessionPersonaId(), QStringLiteral("p2"));
        ASSERT_EQ(viewModel.knowledgeCards().size(), 1);
        EXPECT_EQ(viewModel.knowledgeCards().first().knowledgeCardId, QStringLiteral("c3"));
        EXPECT_EQ(viewModel.selectedKnowledgeCardIds(), QSet<QString> {"c3"});
        EXPECT_EQ(rig.config.perAppConfigs().value(editorApp.identifier).personaId, QStringLiteral("p2"));
        // A late 404 is not shown, but the settings naming p1 are still cleaned; a late success
        // changes nothing.
        if (c.slowStatus == 404) {
            // The stored settings naming the missing persona are still cleaned.
            EXPECT_FALSE(rig.config.globalDefaults().defaultPersonaId.has_value());
        } else {
            EXPECT_EQ(rig.config.globalDefaults().defaultKnowledgeCardIds, (QStringList {"c1", "c3"}));
        }
    }
}

TEST_F(SessionOptionsTest, ANotFoundPersonaFallsBackAndClearsItsSettings)
{
    // Every card load for p1 answers 404 in both cases.
    answerCardsNotFound(QStringLiteral("p1"));
    struct Case
    {
        const char *name;
        QList<PersonaResponse> personas;
        std::optional<QString> fallback;
    };
    const QList<Case> cases = {
        {"another persona", {persona("p1"), persona("p2")}, QStringLiteral("p2")},
        {"the only persona", {persona("p1")}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Toasts are cleared per case, so each case counts only its own saves.
        toasts.shown.clear();
        PerAppConfig entry;
        entry.bundleId = editorApp.identifier;
        entry.personaId = QStringLiteral("p1");
        entry.lastUsedKnowledgeCardIds = QStringList {"c1"};
        // The entry and the global defaults both name p1 and card c1, and all of these must be
        // cleared once p1 turns out to be gone.
        setPerApp(entry);
        setGlobal([](GlobalDefaults &d) {
            d.defaultPersonaId = QStringLiteral("p1");
            d.defaultKnowledgeCardIds = {"c1"};
        });
        DictationHUDViewModel viewModel(dependencies());
        viewModel.setTarget(editorApp);
        viewModel.setPersonas(c.personas);
        const int ended = cardLoadsEnded;
        viewModel.setSelectedPersona(persona(QStringLiteral("p1")));
        // With a fallback there are two loads, p1's 404 and p2's cards; without one there is only
        // p1's.
        ASSERT_TRUE(cardLoadsSettle(ended + (c.fallback ? 2 : 1)));
        settle();

        EXPECT_FALSE(rig.config.globalDefaults().defaultPersonaId.has_value());
        EXPECT_TRUE(rig.config.globalDefaults().defaultKnowledgeCardIds.isEmpty());
        const PerAppConfig after = rig.config.perAppConfigs().value(editorApp.identifier);
        EXPECT_FALSE(after.lastUsedKnowledgeCardIds.has_value());
        // Without a fallback the session has no persona at all, rather than keeping the missing
        // one.
        EXPECT_EQ(viewModel.sessionPersonaId(), c.fallback);
        EXPECT_EQ(after.personaId, c.fallback);
        if (c.fallback) {
            EXPECT_EQ(viewModel.selectedPersona()->personaId, *c.fallback);
            EXPECT_EQ(viewModel.knowledgeCards().size(), 1) << "the fallback's cards";
            // Only the fallback was saved: the persona chosen first was already the application's.
            EXPECT_EQ(toastMessages(), QStringList {"Saved for Editor"});
        } else {
            EXPECT_FALSE(viewModel.selectedPersona().has_value());
            EXPECT_TRUE(viewModel.knowledgeCards().isEmpty());
            EXPECT_TRUE(viewModel.selectedKnowledgeCardIds().isEmpty());
        }
    }
}

// Each opening of the controls fetches the personas again: the dictation's own persona coming back
// is no choice, and nothing is saved or said. A choice equal to what the application already has
// saves nothing either; only a change is saved, and confirmed.
TEST_F(SessionOptionsTest, OnlyAChangeIsSavedAndConfirmed)
{
    // Only the global default names p1; the application's entry names no persona.
    setGlobal([](GlobalDefaults &d) { d.defaultPersonaId = QStringLiteral("p1"); });
    DictationHUDViewModel viewModel(dependencies());
    viewModel.setTarget(editorApp);
    // Each opening refetches the personas and starts one card load for the selected p1.
    for (int opening = 0; opening < 3; ++opening) {
        const int ended = cardLoadsEnded;
        runTask(viewModel.loadPersonas());
        ASSERT_TRUE(cardLoadsSettle(ended + 1));
    }
    ASSERT_TRUE(viewModel.selectedPersona());
    EXPECT_EQ(viewModel.selectedPersona()->personaId, QStringLiteral("p1"));
    EXPECT_TRUE(toastMessages().isEmpty()) << toastMessages().join(u',').toStdString();
    // The persona that came back on each opening was never saved for the application.
    EXPECT_FALSE(rig.config.perAppConfigs().value(editorApp.identifier).personaId.has_value());

    // Each pair repeats the same choice; only the first of each differs from what is stored, which
    // gives two toasts.
    viewModel.setSelectedPersona(persona(QStringLiteral("p2")));
    viewModel.setSelectedPersona(persona(QStringLiteral("p2")));
    viewModel.setRewriteMode(DictationRewriteMode::clarify);
    viewModel.setRewriteMode(DictationRewriteMode::clarify);
    EXPECT_EQ(toastMessages(), (QStringList {"Saved for Editor", "Saved for Editor"}));
    const PerAppConfig saved = rig.config.perAppConfigs().value(editorApp.identifier);
    EXPECT_EQ(saved.personaId, QStringLiteral("p2"));
    EXPECT_EQ(saved.rewriteMode, DictationRewriteMode::clarify);
    // Lets the card load started by the p2 choice end before the test does.
    settle();
}

TEST_F(SessionOptionsTest, ChangesAreSavedAndConfirmedOnlyWithAnIdentifier)
{
    // Each case names the expected confirmation; an empty one means nothing may be saved or shown.
    struct Case
    {
        const char *name;
        std::optional<RunningApplication> target;
        QString toast;
    };
    const QList<Case> cases = {
        {"named application", editorApp, QStringLiteral("Saved for Editor")},
        {"nameless application", RunningApplication {13, 1, QStringLiteral("org.example.Quiet"), QString()},
         QStringLiteral("Saved for org.example.Quiet")},
        {"no identifier", RunningApplication {14, 2, QString(), QStringLiteral("Scratch")}, QString()},
        {"no target", std::nullopt, QString()},
    };
    // The spy outlives the loop and is cleared at the start of each case.
    QSignalSpy preferences(&DictationNotifier::shared(), &DictationNotifier::openPreferencesForApp);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The card loads that the last case's persona choices started end now, without it.
        settle();
        toasts.shown.clear();
        // Clears stored entries and card selections, so each case starts with nothing saved.
        rig.config.setPerAppConfigs({});
        rig.config.setKnowledgeCardSelections({});
        preferences.clear();
        DictationHUDViewModel viewModel(dependencies());
        viewModel.setTarget(c.target);
        // Empty when there is no target, as it is for the target without an identifier.
        const QString bundleId = c.target ? c.target->identifier : QString();

        // A card toggled without a persona changes the HUD only.
        viewModel.toggleKnowledgeCard(QStringLiteral("c1"));
        EXPECT_EQ(viewModel.selectedKnowledgeCardIds(), QSet<QString> {"c1"});
        EXPECT_TRUE(toasts.shown.isEmpty());
        // Turns c1 back off, so card selection is empty before a persona is chosen.
        viewModel.toggleKnowledgeCard(QStringLiteral("c1"));

        // The first choice of p2 is a change and saves; the repeat on the next line does not.
        viewModel.setSelectedPersona(persona(QStringLiteral("p2")));
        viewModel.setSelectedPersona(persona(QStringLiteral("p2"))); // the same again: nothing saved, nothing said
        // With a persona set, a toggle stores a selection under the application and persona. It is
        // read between the two toggles.
        viewModel.toggleKnowledgeCard(QStringLiteral("c3"));
        const KnowledgeCardSelectionState chosen = rig.config.knowledgeCardSelections();
        viewModel.toggleKnowledgeCard(QStringLiteral("c3")); // the last one off: an empty list
        viewModel.setRewriteMode(DictationRewriteMode::cleanup);
        EXPECT_EQ(viewModel.selectedRewriteMode(), DictationRewriteMode::cleanup);

        if (c.toast.isEmpty()) {
            EXPECT_TRUE(toasts.shown.isEmpty());
            EXPECT_TRUE(rig.config.perAppConfigs().isEmpty());
            EXPECT_TRUE(chosen.selections.isEmpty());
            continue;
        }
        // Four saves: the persona, c3 on, c3 off and the rewrite mode. With the repeated persona
        // this makes five calls but four toasts.
        EXPECT_EQ(toastMessages(), QStringList(4, c.toast));
        for (const FakeToastPresenter::Toast &toast : toasts.shown)
            EXPECT_EQ(toast.duration, 2.0);
        EXPECT_EQ(chosen.selections.value(KnowledgeCardSelectionState::selectionKey(bundleId, "p2")),
                  QStringList {"c3"});
        // Turning the last card off removes the selection key rather than storing an empty list
        // under it.
        EXPECT_TRUE(rig.config.knowledgeCardSelections().selections.isEmpty());
        const PerAppConfig saved = AppConfigStore(rig.defaults).perAppConfigs().value(bundleId);
        EXPECT_EQ(saved.personaId, QStringLiteral("p2"));
        // The per-app entry, unlike the selection store, keeps an explicit empty list here, not an
        // unset value.
        EXPECT_EQ(saved.lastUsedKnowledgeCardIds, QStringList {});
        EXPECT_EQ(saved.rewriteMode, DictationRewriteMode::cleanup);
        // With no display name, the identifier is saved as the application name, as it is in the
        // toast.
        EXPECT_EQ(saved.appName, c.target->displayName.isEmpty() ? bundleId : c.target->displayName);

        // Tapping the last confirmation asks the shared notifier to open preferences for this
        // application's identifier.
        toasts.shown.last().onTap();
        ASSERT_EQ(preferences.size(), 1);
        EXPECT_EQ(preferences.first().first().toString(), bundleId);
    }
    // Lets the card loads from the last case end before the fixture is torn down.
    settle();
}
