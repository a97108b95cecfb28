// The tray menu over the shell's fakes and the fake web service: what it shows for each state,
// what each item writes, the QMenu drawn from it, and the loads of personas and cards racing
// each other.
#include "app/shell/ShellRig.h"

#include "app/shell/StatusMenuModel.h"
#include "dictation/TaskHelpers.h"
#include "service/QuillbendAPIClient.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>

// Readable failures: the lines of a menu as text.
static void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace quill {
namespace {

using test::FakeResponse;
using test::runTask;
using test::settle;
using test::ShellRig;
using test::waitUntil;
namespace FakeRoutes = test::FakeRoutes;

// One line per item, indented by depth: the title, then "(off)" when disabled, "[x]" or "[ ]"
// when it can carry a check mark, "(*)" or "( )" for one of exclusive choices (a radio item),
// "<value>" and "{shortcut}".
QStringList describe(const QList<StatusMenuItem> &items, int depth = 0)
{
    // Builds the lines depth first, so each submenu's lines follow their parent's line directly.
    // For example, a top-level "Persona" holding a checked radio item "Writer" with value p1 gives
    // "Persona" and then "  Writer (*) <p1>".
    QStringList lines;
    for (const StatusMenuItem &item : items) {
        // Two spaces per level of depth, so top-level items start at the margin.
        QString line = QString(depth * 2, QLatin1Char(' '));
        // A separator prints "---" in place of its title but still gets the markers below, so a
        // disabled separator would read "--- (off)".
        line += item.isSeparator() ? QStringLiteral("---") : item.title;
        if (!item.enabled)
            line += QStringLiteral(" (off)");
        // The exclusive flag only counts on a checkable item; an exclusive item that can't carry a
        // mark gets no marker at all.
        if (item.checkable && item.exclusive)
            line += item.checked ? QStringLiteral(" (*)") : QStringLiteral(" ( )");
        else if (item.checkable)
            line += item.checked ? QStringLiteral(" [x]") : QStringLiteral(" [ ]");
        // Empty values and shortcuts add nothing, so most lines end at their title or mark.
        if (!item.value.isEmpty())
            line += QStringLiteral(" <") + item.value + QLatin1Char('>');
        if (!item.shortcut.isEmpty())
            line += QStringLiteral(" {") + item.shortcut + QLatin1Char('}');
        lines << line;
        // The recursion runs for every item; an empty submenu adds no lines because the loop body
        // never runs.
        lines << describe(item.submenu, depth + 1);
    }
    return lines;
}

// The lines of one top-level submenu; empty when the menu has no such item.
QStringList submenuLines(const QList<StatusMenuItem> &items, const QString &title)
{
    // Searches only the top level and returns the first exact title match. The child lines start
    // at depth 0, so they carry no indent and the parent's own line is not among them.
    for (const StatusMenuItem &item : items)
        if (item.title == title)
            return describe(item.submenu);
    return {};
}

// One fixed UTC time for every persona and card built here, so the fixtures never depend on the
// clock.
const QDateTime someTime = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

// Fills only the id, the name and both times; every other field keeps its default.
PersonaResponse persona(const QString &id, const QString &name)
{
    PersonaResponse result;
    result.personaId = id;
    result.name = name;
    result.lastUsedAt = someTime;
    result.lastModifiedAt = someTime;
    return result;
}

KnowledgeCardResponse card(const QString &id, const QString &name)
{
    KnowledgeCardResponse result;
    result.knowledgeCardId = id;
    result.name = name;
    result.createdAt = someTime;
    result.updatedAt = someTime;
    // Cards are built enabled.
    result.isEnabled = true;
    return result;
}

// Unlike enqueue, a handler answers each GET to the route. The lambda holds its own copy of the
// list, so the caller's list need not outlive this call.
void servePersonas(test::FakeWebService &web, const QList<PersonaResponse> &personas)
{
    web.setHandler("GET", FakeRoutes::personas, [personas](const test::RecordedRequest &) {
        return FakeResponse::json(200, PersonaResponse::listToJson(personas));
    });
}

void serveCards(test::FakeWebService &web, const QString &personaId, const QList<KnowledgeCardResponse> &cards)
{
    // The route is keyed by persona id, so each persona whose cards a test wants needs its own
    // call.
    web.setHandler("GET", FakeRoutes::knowledge(personaId.toUtf8()), [cards](const test::RecordedRequest &) {
        return FakeResponse::json(200, KnowledgeCardResponse::listToJson(cards));
    });
}

// Reads the stored STT config, changes three fields and writes it back, so the other STT fields
// keep their values.
void setStt(AppConfigStore &config, STTServiceType service, WhisperKitModel model = WhisperKitModel::smallEn,
            OpenAIWhisperMode mode = OpenAIWhisperMode::backendRouted)
{
    STTConfig stt = config.sttConfig();
    stt.selectedService = service;
    stt.whisperKitModel = model;
    stt.openAIWhisperMode = mode;
    config.setSttConfig(stt);
}

// A std::nullopt persona clears the stored default persona; the card ids replace the stored list
// as given, duplicates included.
void setDefaults(AppConfigStore &config, std::optional<QString> personaId, QStringList cardIds)
{
    GlobalDefaults defaults = config.globalDefaults();
    defaults.defaultPersonaId = std::move(personaId);
    defaults.defaultKnowledgeCardIds = std::move(cardIds);
    config.setGlobalDefaults(defaults);
}

// Compares the whole top-level model, submenus included, for one signed-out rig and one signed-in
// rig with the same settings.
TEST(StatusMenuTest, WholeMenuSignedInAndOut)
{
    struct Case
    {
        const char *name;
        bool signedIn;
        QStringList expected;
    };
    const Case cases[] = {
        {"signed out: no dictation, persona or card items",
         false,
         {"Transcription Method", "  WhisperKit (Local) ( )", "  System Speech Recognition (*)", "  ---",
          "  OpenAI Whisper (Quillbend) — Not logged in (off) ( )", "Rewrite Mode",
          "  Transcription Only ( ) <transcription_only>", "  Cleanup (*) <cleanup>", "  Clarify ( ) <clarify>",
          "  Polish ( ) <polish>", "---", "Preferences... {Ctrl+,}", "Check for Updates... (off)", "---",
          "Export Diagnostic Report... (off)", "---", "Quit Quillbend Parlex {Ctrl+Q}"}},
        {"signed in",
         true,
         {"Start Dictation",
          "Transcription Method",
          "  WhisperKit (Local) ( )",
          "  System Speech Recognition (*)",
          "  ---",
          "  OpenAI Whisper (Quillbend) ( )",
          "Rewrite Mode",
          "  Transcription Only ( ) <transcription_only>",
          "  Cleanup (*) <cleanup>",
          "  Clarify ( ) <clarify>",
          "  Polish ( ) <polish>",
          "Persona",
          "  None (use server default) ( )",
          "  Writer (*) <p1>",
          "  R&D ( ) <p2>",
          "  ---",
          "  Refresh",
          "Knowledge Cards",
          "  Style guide [x] <c1>",
          "---",
          "Preferences... {Ctrl+,}",
          "Check for Updates... (off)",
          "---",
          "Export Diagnostic Report... (off)",
          "---",
          "Quit Quillbend Parlex {Ctrl+Q}"}},
    };
    // Each case gets a fresh rig, so no config, model or cache carries over to the next case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(c.signedIn);
        // With only one model on disk, the on-device entry is a single item with no model submenu.
        runTask(rig.models.downloadModel(WhisperKitModel::tinyEn));
        // The system recognizer is stored as the service, which is why it alone is marked in both
        // expected lists.
        setStt(rig.config, STTServiceType::appleSpeech);
        GlobalDefaults defaults = rig.config.globalDefaults();
        defaults.rewriteMode = DictationRewriteMode::cleanup;
        rig.config.setGlobalDefaults(defaults);
        // Default persona p1 and card c1 show up as "Writer (*)" and "Style guide [x]" once
        // loaded.
        setDefaults(rig.config, QStringLiteral("p1"), {QStringLiteral("c1")});
        servePersonas(rig.web, {persona("p1", "Writer"), persona("p2", "R&D")});
        serveCards(rig.web, QStringLiteral("p1"), {card("c1", "Style guide")});
        auto controller = rig.makeController();
        // Only the signed-in case loads. The signed-out list has no Persona or Knowledge Cards
        // items, and its backend route is disabled with "— Not logged in".
        if (c.signedIn)
            runTask(controller->loadPersonasAndCards());
        EXPECT_EQ(describe(controller->menuModel()), c.expected);
    }
}

// The account's line at the top while the keyring holds the key back, with its Try Again; never
// once signed in.
TEST(StatusMenuTest, KeyringLinesWhileTheKeyIsHeldBack)
{
    struct Case
    {
        const char *name;
        bool signedIn;
        bool heldBack;
        bool locked;
        bool retrying;
        QStringList top;
    };
    const Case cases[] = {
        {"locked", false, true, true, false,
         {"Keyring locked — your key can't be read yet (off)", "Try Again", "---", "Transcription Method"}},
        {"asked again", false, true, true, true,
         {"Keyring locked — your key can't be read yet (off)", "Waiting for the keyring… (off)", "---",
          "Transcription Method"}},
        {"not answering", false, true, false, false,
         {"Keyring not answering — your key can't be read yet (off)", "Try Again", "---", "Transcription Method"}},
        {"nothing held back", false, false, false, false, {"Transcription Method"}},
        {"signed in after all", true, true, true, false, {"Start Dictation"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Builds from a bare state with no rig, so only these four flags differ from a default
        // state.
        StatusMenuState state;
        state.isAuthenticated = c.signedIn;
        state.keyHeldBack = c.heldBack;
        state.keyringLocked = c.locked;
        state.retryingKeyring = c.retrying;
        const QList<StatusMenuItem> items = StatusMenuModel::build(state);
        // Compares just the first lines; for "nothing held back" that means no keyring line comes
        // before Transcription Method.
        EXPECT_EQ(describe(items).mid(0, c.top.size()), c.top);
        // Looks at top-level items only; any_of does not descend into submenus.
        const bool offered = std::any_of(items.cbegin(), items.cend(), [](const StatusMenuItem &item) {
            return item.action == StatusMenuAction::retryKeyring;
        });
        // Try Again is offered only when the key is held back, the user is signed out and no retry
        // is under way. During a retry a disabled waiting line takes its place.
        EXPECT_EQ(offered, c.heldBack && !c.signedIn && !c.retrying);
    }
}

TEST(StatusMenuTest, TranscriptionEntryByModelsOnDiskAndKeys)
{
    using M = WhisperKitModel;
    using S = STTServiceType;
    struct Case
    {
        const char *name;
        QList<M> onDisk;
        bool signedIn;
        bool openAIKey;
        S service;
        M model;
        OpenAIWhisperMode mode;
        QStringList expected;
    };
    // Each expected list is the Transcription Method submenu alone. The "no model on disk" case
    // shows that a disabled entry is still marked when it is the stored service.
    const Case cases[] = {
        {"no model on disk",
         {},
         true,
         false,
         S::whisperKitLocal,
         M::smallEn,
         OpenAIWhisperMode::byok,
         {"WhisperKit (Local) — Model not downloaded (off) (*)", "System Speech Recognition ( )", "---",
          "OpenAI Whisper (Quillbend) ( )"}},
        {"only the shipped model: a single item",
         {M::tinyEn},
         true,
         false,
         S::whisperKitLocal,
         M::tinyEn,
         OpenAIWhisperMode::byok,
         {"WhisperKit (Local) (*)", "System Speech Recognition ( )", "---", "OpenAI Whisper (Quillbend) ( )"}},
        {"two models, downloaded out of order: a submenu in the fixed order",
         {M::smallEn, M::tinyEn},
         true,
         false,
         S::whisperKitLocal,
         M::smallEn,
         OpenAIWhisperMode::byok,
         {"WhisperKit (Local) (*)", "  Tiny (English) ( ) <tiny.en>", "  Small (English) (*) <small.en>",
          "System Speech Recognition ( )", "---", "OpenAI Whisper (Quillbend) ( )"}},
        {"all models, another service chosen: no model marked",
         {M::largeV3, M::baseEn, M::tinyEn, M::mediumEn, M::smallEn},
         true,
         false,
         S::appleSpeech,
         M::mediumEn,
         OpenAIWhisperMode::byok,
         {"WhisperKit (Local) ( )", "  Tiny (English) ( ) <tiny.en>", "  Base (English) ( ) <base.en>",
          "  Small (English) ( ) <small.en>", "  Medium (English) ( ) <medium.en>", "  Large v3 ( ) <large-v3>",
          "System Speech Recognition (*)", "---", "OpenAI Whisper (Quillbend) ( )"}},
        {"signed out with the user's OpenAI key",
         {M::tinyEn},
         false,
         true,
         S::openAIWhisper,
         M::tinyEn,
         OpenAIWhisperMode::byok,
         {"WhisperKit (Local) ( )", "System Speech Recognition ( )", "---",
          "OpenAI Whisper (Quillbend) — Not logged in (off) ( )", "OpenAI Whisper (My API Key) (*)"}},
        {"signed out, the backend route stored: marked though disabled",
         {M::tinyEn},
         false,
         false,
         S::openAIWhisper,
         M::tinyEn,
         OpenAIWhisperMode::backendRouted,
         {"WhisperKit (Local) ( )", "System Speech Recognition ( )", "---",
          "OpenAI Whisper (Quillbend) — Not logged in (off) (*)"}},
        {"the user's own key stored as the route but gone: still marked",
         {M::tinyEn},
         true,
         false,
         S::openAIWhisper,
         M::tinyEn,
         OpenAIWhisperMode::byok,
         {"WhisperKit (Local) ( )", "System Speech Recognition ( )", "---", "OpenAI Whisper (Quillbend) ( )",
          "OpenAI Whisper (My API Key) — No API key (off) (*)"}},
        {"signed in with both keys, backend chosen",
         {M::tinyEn},
         true,
         true,
         S::openAIWhisper,
         M::tinyEn,
         OpenAIWhisperMode::backendRouted,
         {"WhisperKit (Local) ( )", "System Speech Recognition ( )", "---", "OpenAI Whisper (Quillbend) (*)",
          "OpenAI Whisper (My API Key) ( )"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case's openAIKey flag is the rig's second argument, next to the sign-in flag.
        ShellRig rig(c.signedIn, c.openAIKey);
        // Downloads run in the case's listed order. The third case downloads small before tiny,
        // yet the submenu lists tiny first.
        for (const M model : c.onDisk)
            runTask(rig.models.downloadModel(model));
        setStt(rig.config, c.service, c.model, c.mode);
        auto controller = rig.makeController();
        // Only the Transcription Method lines are compared, so changes elsewhere in the menu don't
        // affect these cases.
        EXPECT_EQ(submenuLines(controller->menuModel(), QStringLiteral("Transcription Method")), c.expected);
    }
}

TEST(StatusMenuTest, DownloadingItemFollowsTheModelManager)
{
    ShellRig rig(true);
    auto controller = rig.makeController();
    // Lets the controller's first build finish before the drawn menu is read.
    settle();
    // Reads the titles of the drawn QMenu actions rather than the model, so this checks what the
    // user would see.
    const auto topTitles = [&] {
        QStringList titles;
        for (const QAction *action : controller->menu()->actions())
            titles << action->text();
        return titles;
    };
    EXPECT_FALSE(topTitles().contains(QStringLiteral("Downloading model…")));

    // Holding the gate keeps the download running until the release below, so the item stays up
    // long enough to be checked.
    rig.engine.downloadGate.hold();
    bool finished = false;
    // Runs the download without awaiting it, so the test can watch the menu mid-download. The
    // lambda takes its pointers as parameters rather than captures: parameters are copied into the
    // coroutine frame, while captures live in the lambda temporary, which dies at the end of this
    // statement.
    detachTask(
        [](WhisperModelManager *models, bool *done) -> QCoro::Task<> {
            co_await models->downloadModel(WhisperKitModel::baseEn);
            *done = true;
        }(&rig.models, &finished),
        "test download");
    ASSERT_TRUE(waitUntil([&] { return topTitles().contains(QStringLiteral("Downloading model…")); }));
    // Index 1: in a signed-in menu the downloading line comes right after the first top-level
    // action, which is Start Dictation in the full signed-in list above.
    const QAction *downloading = controller->menu()->actions().at(1);
    EXPECT_EQ(downloading->text(), QStringLiteral("Downloading model…"));
    EXPECT_FALSE(downloading->isEnabled());

    rig.engine.downloadGate.release();
    // Waits for the download task itself to finish before checking that the item goes away.
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_TRUE(waitUntil([&] { return !topTitles().contains(QStringLiteral("Downloading model…")); }));
}

TEST(StatusMenuTest, PersonasAndCardsByWhatTheServiceAnswers)
{
    struct Case
    {
        const char *name;
        std::optional<QList<PersonaResponse>> personas; // absent: the request fails
        std::optional<QList<KnowledgeCardResponse>> cards; // of the persona shown
        std::optional<QString> defaultPersona;
        QStringList selectedCards;
        QString cardsOf; // the persona whose cards are asked for; empty: none asked
        QStringList personaLines;
        QStringList cardLines;
    };
    // Case one marks None, yet still loads the first persona's cards, with c2 marked. Case two
    // keeps the unknown "gone" id in the stored list but draws no line for it. An empty persona
    // list looks the same as a failed request.
    const Case cases[] = {
        {"no default persona: the first one's cards",
         QList {persona("p1", "Writer"), persona("p2", "Editor")},
         QList {card("c1", "Glossary"), card("c2", "Tone")},
         std::nullopt,
         {"c2"},
         "p1",
         {"None (use server default) (*)", "Writer ( ) <p1>", "Editor ( ) <p2>", "---", "Refresh"},
         {"Glossary [ ] <c1>", "Tone [x] <c2>"}},
        {"the default persona's cards",
         QList {persona("p1", "Writer"), persona("p2", "Editor")},
         QList {card("c9", "Legal")},
         QString("p2"),
         {"c9", "gone"},
         "p2",
         {"None (use server default) ( )", "Writer ( ) <p1>", "Editor (*) <p2>", "---", "Refresh"},
         {"Legal [x] <c9>"}},
        {"the service lists no personas",
         QList<PersonaResponse> {},
         std::nullopt,
         std::nullopt,
         {},
         "",
         {"Loading personas… (off)", "---", "Refresh"},
         {"No cards available (off)"}},
        {"personas fail: nothing changes",
         std::nullopt,
         std::nullopt,
         QString("p1"),
         {"c1"},
         "",
         {"Loading personas… (off)", "---", "Refresh"},
         {"No cards available (off)"}},
        {"cards fail: none shown, the selection stays",
         QList {persona("p1", "A & B")},
         std::nullopt,
         QString("p1"),
         {"c1"},
         "p1",
         {"None (use server default) ( )", "A & B (*) <p1>", "---", "Refresh"},
         {"No cards available (off)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(true);
        // When the personas are absent, a single 500 answer is queued for the persona request, so
        // the load fails.
        if (c.personas)
            servePersonas(rig.web, *c.personas);
        else
            rig.web.enqueue("GET", FakeRoutes::personas, FakeResponse::json(500, QByteArray("{}")));
        // The cards-fail case sets no card handler, yet still expects one request to p1's cards
        // below.
        if (c.cards)
            serveCards(rig.web, c.cardsOf, *c.cards);
        setDefaults(rig.config, c.defaultPersona, c.selectedCards);
        auto controller = rig.makeController();
        runTask(controller->loadPersonasAndCards());
        const QList<StatusMenuItem> model = controller->menuModel();
        EXPECT_EQ(submenuLines(model, QStringLiteral("Persona")), c.personaLines);
        EXPECT_EQ(submenuLines(model, QStringLiteral("Knowledge Cards")), c.cardLines);
        // When no persona is named the path is "/personas//knowledge", which no request matches,
        // so zero is expected. Otherwise exactly one card request went to that persona.
        EXPECT_EQ(rig.web.requestsTo("/personas/" + c.cardsOf.toUtf8() + "/knowledge").size(),
                  c.cardsOf.isEmpty() ? 0 : 1);
        // The menu's load never prunes: only a persona chosen in it does.
        EXPECT_EQ(rig.config.globalDefaults().defaultKnowledgeCardIds, c.selectedCards);
    }
}

TEST(StatusMenuTest, SignOutHidesTheCachedListsAndSignInLoadsThem)
{
    ShellRig rig(true);
    servePersonas(rig.web, {persona("p1", "Writer")});
    serveCards(rig.web, QStringLiteral("p1"), {card("c1", "Glossary")});
    auto controller = rig.makeController();
    // No explicit load here: the test waits for the card request that the controller issues on its
    // own.
    controller->setOverlayEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return rig.web.requestsTo("/personas/p1/knowledge").size() == 1; }));
    ASSERT_TRUE(waitUntil([&] {
        return submenuLines(controller->menuModel(), QStringLiteral("Knowledge Cards"))
            == QStringList {"Glossary [ ] <c1>"};
    }));

    // Signs out, then turns the overlay off and lets the rebuild run before reading the drawn
    // titles.
    runTask(rig.auth.signOut());
    controller->setOverlayEnabled(false);
    settle();
    QStringList titles;
    for (const QAction *action : controller->menu()->actions())
        titles << action->text();
    EXPECT_FALSE(titles.contains(QStringLiteral("Persona")));
    EXPECT_FALSE(titles.contains(QStringLiteral("Knowledge Cards")));
    EXPECT_FALSE(titles.contains(QStringLiteral("Start Dictation")));
    EXPECT_EQ(controller->cachedPersonas().size(), 1) << "kept for the next sign-in";
    // The cards stay cached too, even though their submenu is gone.
    EXPECT_EQ(controller->cachedKnowledgeCards().size(), 1);
}

TEST(StatusMenuTest, EachActionWritesAndSavesTheStoredSettings)
{
    using A = StatusMenuAction;
    using S = STTServiceType;
    struct Case
    {
        const char *name;
        A action;
        QString value;
        S service;
        WhisperKitModel model;
        OpenAIWhisperMode mode;
        bool userSelected;
        DictationRewriteMode rewriteMode;
        QStringList cards;
    };
    // Before each action: System Speech Recognition, small.en, backend route, not chosen by the
    // user; Polish; cards c1, c2, c1.
    const QStringList before {"c1", "c2", "c1"};
    const auto P = DictationRewriteMode::polish;
    const auto small = WhisperKitModel::smallEn;
    const auto backend = OpenAIWhisperMode::backendRouted;
    // userSelected turns true only for the actions that pick a transcription service.
    // Rewrite-mode, card and ignored-value actions leave it false and leave every other field as
    // it was before.
    const Case cases[] = {
        {"on-device service", A::selectWhisperKit, "", S::whisperKitLocal, small, backend, true, P, before},
        {"a model also selects the on-device service", A::selectWhisperKitModel, "tiny.en", S::whisperKitLocal,
         WhisperKitModel::tinyEn, backend, true, P, before},
        {"a model value naming no model is ignored", A::selectWhisperKitModel, "huge.en", S::appleSpeech, small,
         backend, false, P, before},
        {"system recognizer", A::selectAppleSpeech, "", S::appleSpeech, small, backend, true, P, before},
        {"OpenAI through the service", A::selectOpenAIBackend, "", S::openAIWhisper, small, backend, true, P, before},
        {"OpenAI with the user's key", A::selectOpenAIBYOK, "", S::openAIWhisper, small, OpenAIWhisperMode::byok, true,
         P, before},
        {"rewrite mode", A::selectRewriteMode, "clarify", S::appleSpeech, small, backend, false,
         DictationRewriteMode::clarify, before},
        {"a mode value naming no mode is ignored", A::selectRewriteMode, "shout", S::appleSpeech, small, backend, false,
         P, before},
        {"a selected card goes, every occurrence",
         A::toggleKnowledgeCard,
         "c1",
         S::appleSpeech,
         small,
         backend,
         false,
         P,
         {"c2"}},
        {"another card joins at the end",
         A::toggleKnowledgeCard,
         "c3",
         S::appleSpeech,
         small,
         backend,
         false,
         P,
         {"c1", "c2", "c1", "c3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShellRig rig(true);
        STTConfig stt = rig.config.sttConfig();
        stt.selectedService = S::appleSpeech;
        stt.whisperKitModel = small;
        stt.openAIWhisperMode = backend;
        stt.userSelectedService = false;
        rig.config.setSttConfig(stt);
        GlobalDefaults defaults = rig.config.globalDefaults();
        defaults.rewriteMode = P;
        defaults.defaultKnowledgeCardIds = before;
        rig.config.setGlobalDefaults(defaults);
        // Saved before the controller exists, so the reload below reads the starting values plus
        // only what perform saved.
        rig.config.save();
        auto controller = rig.makeController();

        // Calls the action directly with its value string, the way a triggered menu item would,
        // without going through the QMenu.
        controller->perform(c.action, c.value);

        // What a fresh start would read: the change was saved.
        AppConfigStore reloaded(rig.defaults);
        // Checks the live store and the reloaded one alike. The static_cast and std::as_const give
        // both elements of the initializer list the same const pointer type.
        for (const AppConfigStore *store :
             {static_cast<const AppConfigStore *>(&rig.config), &std::as_const(reloaded)}) {
            EXPECT_EQ(store->sttConfig().selectedService, c.service);
            EXPECT_EQ(store->sttConfig().whisperKitModel, c.model);
            EXPECT_EQ(store->sttConfig().openAIWhisperMode, c.mode);
            EXPECT_EQ(store->sttConfig().userSelectedService, c.userSelected);
            EXPECT_EQ(store->globalDefaults().rewriteMode, c.rewriteMode);
            EXPECT_EQ(store->globalDefaults().defaultKnowledgeCardIds, c.cards);
        }
    }
}

// Every enabled item that writes a setting, by its path of titles in the QMenu.
QList<QStringList> choicePaths(const QMenu *menu, const QStringList &prefix = {})
{
    // Separators and disabled items are skipped. Submenu parents are walked into rather than
    // listed, so the on-device entry with a model submenu is no path of its own. Plain commands
    // such as Refresh or Quit are not checkable, so they drop out.
    QList<QStringList> paths;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator() || !action->isEnabled())
            continue;
        const QStringList path = prefix + QStringList {action->text()};
        if (action->menu())
            paths << choicePaths(action->menu(), path);
        else if (action->isCheckable())
            paths << path;
    }
    return paths;
}

QAction *findAction(const QMenu *menu, const QStringList &path)
{
    // Matches on displayed text, so an "&" from the service must be given doubled. The first
    // action with the title decides: if it has no submenu and the path goes on, the result is
    // nullptr without trying later actions of the same title. The path must not be empty.
    for (QAction *action : menu->actions()) {
        if (action->text() != path.first())
            continue;
        if (path.size() == 1)
            return action;
        return action->menu() ? findAction(action->menu(), path.mid(1)) : nullptr;
    }
    return nullptr;
}

TEST(StatusMenuTest, TriggeringEveryChoiceInTheRealMenuRebuildsOnceWithTheNewMark)
{
    // Signed in and with the user's key, so both transcription routes are enabled.
    ShellRig rig(true, true);
    // Two models on disk turn the on-device entry into a submenu of two choices.
    runTask(rig.models.downloadModel(WhisperKitModel::tinyEn));
    runTask(rig.models.downloadModel(WhisperKitModel::smallEn));
    servePersonas(rig.web, {persona("p1", "Writer"), persona("p2", "R&D")});
    const QList<KnowledgeCardResponse> cards {card("c1", "Glossary"), card("c2", "Fish & Chips")};
    serveCards(rig.web, QStringLiteral("p1"), cards);
    serveCards(rig.web, QStringLiteral("p2"), cards);
    setDefaults(rig.config, QStringLiteral("p1"), {});
    auto controller = rig.makeController();
    runTask(controller->loadPersonasAndCards());
    ASSERT_TRUE(waitUntil([&] {
        // Qt reads a single "&" in action text as a mnemonic, so the drawn title must hold "&&"
        // for "R&D" to appear as written; the action's data keeps the raw id.
        return findAction(controller->menu(), {"Persona", "R&&D"});
    })) << "a service's \"&\" is shown, not taken for a mnemonic";
    EXPECT_EQ(findAction(controller->menu(), {"Persona", "R&&D"})->data().toString(), QStringLiteral("p2"));

    const QList<QStringList> paths = choicePaths(controller->menu());
    // 2+1+2+4+3+2 = 14 paths, all checkable leaves; a missing or extra choice fails here before
    // the loop runs.
    ASSERT_EQ(paths.size(), 2 + 1 + 2 + 4 + 3 + 2)
        << "models, recognizer, two routes, modes, none and two personas, cards";
    for (const QStringList &path : paths) {
        SCOPED_TRACE(path.join(QStringLiteral(" > ")).toStdString());
        QAction *action = findAction(controller->menu(), path);
        ASSERT_TRUE(action);
        // Remembered so a card's toggle can be checked as a flip after the rebuild.
        const bool wasChecked = action->isChecked();
        const bool isCard = path.first() == QStringLiteral("Knowledge Cards");
        // Choices that exclude each other are radio items, exactly one of them marked; cards toggle.
        const QActionGroup *group = action->actionGroup();
        if (isCard) {
            EXPECT_FALSE(group);
        } else {
            ASSERT_TRUE(group);
            EXPECT_TRUE(group->isExclusive());
            // The models mark theirs only while the on-device service is the one chosen.
            if (path.size() == 2) {
                EXPECT_TRUE(group->checkedAction()) << "one of them is always marked";
            }
        }
        // The count of requests before the trigger lets the persona branch wait for the card load
        // that the choice starts.
        const int loadsBefore = int(rig.web.requests().size());
        const int rebuildsBefore = controller->rebuildCount();
        action->trigger();
        // A persona choice rebuilds once for the choice and again when its card load ends; ">="
        // allows further rebuilds.
        if (path.first() == QStringLiteral("Persona")) {
            // Its card load ends in a rebuild of its own.
            ASSERT_TRUE(waitUntil([&] {
                return rig.web.requests().size() > loadsBefore && controller->rebuildCount() >= rebuildsBefore + 2;
            }));
            settle();
        } else {
            // Every other choice must rebuild exactly once after the event loop settles.
            settle();
            EXPECT_EQ(controller->rebuildCount(), rebuildsBefore + 1);
        }
        // The QMenu is rebuilt, so the action is found again by path rather than reusing the old
        // pointer.
        QAction *redrawn = findAction(controller->menu(), path);
        ASSERT_TRUE(redrawn);
        // Cards flip. Any other choice ends marked, including one that was already marked, since
        // triggering a marked radio item keeps it marked.
        EXPECT_EQ(redrawn->isChecked(), isCard ? !wasChecked : true);
    }

    // Several changes in one turn of the event loop make one rebuild.
    const int rebuildsBefore = controller->rebuildCount();
    // Three triggers with no settle in between: the rebuild waits for the event loop, so one
    // happens, and the last rewrite choice, Clarify, wins.
    findAction(controller->menu(), {"Rewrite Mode", "Cleanup"})->trigger();
    findAction(controller->menu(), {"Rewrite Mode", "Clarify"})->trigger();
    findAction(controller->menu(), {"Transcription Method", "System Speech Recognition"})->trigger();
    settle();
    EXPECT_EQ(controller->rebuildCount(), rebuildsBefore + 1);
    EXPECT_TRUE(findAction(controller->menu(), {"Rewrite Mode", "Clarify"})->isChecked());
    EXPECT_FALSE(findAction(controller->menu(), {"Rewrite Mode", "Cleanup"})->isChecked());

    // Submenus of earlier builds are gone, not left as children of the menu.
    EXPECT_EQ(controller->menu()->findChildren<QMenu *>().size(), 5) << "transcription, models, modes, personas, cards";
}

TEST(StatusMenuTest, UpdateAndDiagnosticItemsFollowTheirSeams)
{
    ShellRig rig(false);
    int checks = 0;
    int exports = 0;
    // Starts from the rig's services and replaces only the two seams with counters; the Hud is
    // default-built.
    MenuBarController::Services services = rig.controllerServices();
    services.checkForUpdates = [&] { ++checks; };
    services.exportDiagnostics = [&] { ++exports; };
    MenuBarController::Hud hud;
    MenuBarController controller(services, hud);
    settle();
    // Enabled as the General tab's button is, whatever the updater says: the update manager
    // answers a check it can't run now itself.
    for (const bool canCheck : {false, true, false}) {
        controller.setCanCheckForUpdates(canCheck);
        settle();
        QAction *updates = findAction(controller.menu(), {"Check for Updates..."});
        ASSERT_TRUE(updates);
        EXPECT_TRUE(updates->isEnabled()) << canCheck;
    }
    // The counter is read right after trigger with no settle, so the seam runs as part of the
    // trigger.
    findAction(controller.menu(), {"Check for Updates..."})->trigger();
    EXPECT_EQ(checks, 1);
    QAction *report = findAction(controller.menu(), {"Export Diagnostic Report..."});
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->isEnabled());
    report->trigger();
    EXPECT_EQ(exports, 1);

    // Without the seams both stay disabled.
    auto bare = rig.makeController();
    bare->setCanCheckForUpdates(true);
    settle();
    EXPECT_FALSE(findAction(bare->menu(), {"Check for Updates..."})->isEnabled());
    EXPECT_FALSE(findAction(bare->menu(), {"Export Diagnostic Report..."})->isEnabled());
}

// A client over the fake service that counts the loads it finished, so a test knows when a late
// answer has been handled.
class CountingClient final : public QuillbendAPIClientProtocol
{
public:
    // Wraps a real client over the fake service. The counter belongs to the caller and must
    // outlive every load started through this client.
    CountingClient(const AuthenticationManager &auth, int *finished)
        : m_client(auth)
        , m_finished(finished)
    {
    }
    QCoro::Task<UserInfoResponse> fetchUserInfo() const override { return m_client.fetchUserInfo(); }
    QCoro::Task<QList<PersonaResponse>> fetchPersonas() const override
    {
        // The pointer is copied into the coroutine frame, so the increments after the await don't
        // read it through this.
        int *finished = m_finished;
        auto request = m_client.fetchPersonas();
        try {
            QList<PersonaResponse> result = co_await std::move(request);
            // Counted only after the answer has been parsed and before it returns to the
            // controller.
            ++*finished;
            co_return result;
        } catch (...) {
            // A failed load is counted too, then rethrown unchanged, so the controller sees the
            // same failure a plain client would give it.
            ++*finished;
            throw;
        }
    }
    QCoro::Task<QList<KnowledgeCardResponse>> fetchKnowledgeCards(QString personaId) const override
    {
        int *finished = m_finished;
        auto request = m_client.fetchKnowledgeCards(std::move(personaId));
        try {
            QList<KnowledgeCardResponse> result = co_await std::move(request);
            ++*finished;
            co_return result;
        } catch (...) {
            ++*finished;
            throw;
        }
    }
    // Calls outside the menu's loads pass straight through and are not counted.
    QCoro::Task<> streamQuery(WritingSessionQueryRequest query, RewriteQueryCallbacks callbacks,
                              StreamCancellation cancellation) const override
    {
        return m_client.streamQuery(std::move(query), std::move(callbacks), std::move(cancellation));
    }
    QCoro::Task<> processDictation(DictationUploadForm form, CombinedDictationCallbacks callbacks,
                                   StreamCancellation cancellation) const override
    {
        return m_client.processDictation(std::move(form), std::move(callbacks), std::move(cancellation));
    }

private:
    QuillbendAPIClient m_client;
    int *m_finished;
};

// An answer held back until the test lets it go.
FakeResponse heldAnswer(const QList<KnowledgeCardResponse> &cards, const bool *release)
{
    // Only the first chunk gets a condition. The flag is read through the pointer each time, so
    // setting the caller's bool later lets the answer go; that bool must outlive the response.
    FakeResponse response = FakeResponse::json(200, KnowledgeCardResponse::listToJson(cards));
    response.framing = test::BodyFraming::contentLength;
    response.chunks.first().sendWhen = [release] { return *release; };
    return response;
}

TEST(StatusMenuTest, OnlyTheNewestLoadForTheChosenPersonaWritesCards)
{
    const QList<KnowledgeCardResponse> cardsA {card("a1", "Alpha"), card("s", "Shared")};
    const QList<KnowledgeCardResponse> cardsB {card("b1", "Beta"), card("s", "Shared")};
    struct Case
    {
        const char *name;
        bool slowRefresh; // the slow load is a refresh of personas and cards, not a persona choice
    };
    // In the first case A's card load comes from choosing A. In the second it comes from a
    // detached full refresh, which loads the personas and then the cards of the default persona A.
    for (const Case c : {Case {"persona A chosen, then B", false}, Case {"a refresh, then B chosen", true}}) {
        SCOPED_TRACE(c.name);
        ShellRig rig(true);
        int finished = 0;
        MenuBarController::Services services = rig.controllerServices();
        // Every client the controller makes counts into the same counter, so the test knows when
        // the late answer has been handled.
        services.makeAPIClient = [&] { return std::make_shared<CountingClient>(rig.auth, &finished); };
        MenuBarController controller(services, {});
        servePersonas(rig.web, {persona("A", "Ann"), persona("B", "Bea")});
        bool releaseA = false;
        // A single held answer is queued for A's cards, so A's load stays pending until releaseA
        // is set.
        rig.web.enqueue("GET", FakeRoutes::knowledge("A"), heldAnswer(cardsA, &releaseA));
        serveCards(rig.web, QStringLiteral("B"), cardsB);
        // The stored cards mix both personas' ids; B's successful load prunes them to the ones B
        // lists, dropping a1.
        setDefaults(rig.config, QStringLiteral("A"), {"a1", "b1", "s"});

        // In the refresh case the persona list load also finishes and counts; A's held card load
        // counts only after release.
        int expectedLoads = 0;
        if (c.slowRefresh) {
            detachTask(controller.loadPersonasAndCards(), "refresh");
            expectedLoads = 1; // the personas
        } else {
            controller.perform(StatusMenuAction::selectPersona, QStringLiteral("A"));
        }
        // B is chosen only once A's card request is out, so B's load runs while A's is still
        // pending.
        ASSERT_TRUE(waitUntil([&] { return rig.web.requestsTo("/personas/A/knowledge").size() == 1; }));
        controller.perform(StatusMenuAction::selectPersona, QStringLiteral("B"));
        expectedLoads += 1;
        // Waits for every load except A's held one.
        ASSERT_TRUE(waitUntil([&] { return finished == expectedLoads; }));
        settle();
        EXPECT_EQ(controller.cachedKnowledgeCards(), cardsB);
        EXPECT_EQ(rig.config.globalDefaults().defaultKnowledgeCardIds, (QStringList {"b1", "s"}));

        // A's answer arrives last, and changes nothing.
        releaseA = true;
        ASSERT_TRUE(waitUntil([&] { return finished == expectedLoads + 1; }));
        settle();
        EXPECT_EQ(controller.cachedKnowledgeCards(), cardsB);
        AppConfigStore reloaded(rig.defaults);
        // The reload shows the stale answer changed nothing in the saved settings either.
        EXPECT_EQ(reloaded.globalDefaults().defaultPersonaId, QStringLiteral("B"));
        EXPECT_EQ(reloaded.globalDefaults().defaultKnowledgeCardIds, (QStringList {"b1", "s"}));
        EXPECT_EQ(submenuLines(controller.menuModel(), QStringLiteral("Knowledge Cards")),
                  (QStringList {"Beta [x] <b1>", "Shared [x] <s>"}));
    }
}

TEST(StatusMenuTest, AFailedCardLoadAfterAChoiceKeepsTheSelection)
{
    ShellRig rig(true);
    servePersonas(rig.web, {persona("p1", "Writer"), persona("p2", "Editor")});
    serveCards(rig.web, QStringLiteral("p1"), {card("c1", "Glossary")});
    // Every request for p2's cards fails, however many times it is asked.
    rig.web.setHandler("GET", FakeRoutes::knowledge("p2"),
                       [](const test::RecordedRequest &) { return FakeResponse::json(500, QByteArray("{}")); });
    // c7 is in no persona's list, so any pruning would show up as a change here.
    setDefaults(rig.config, QStringLiteral("p1"), {"c1", "c7"});
    auto controller = rig.makeController();
    runTask(controller->loadPersonasAndCards());
    ASSERT_EQ(controller->cachedKnowledgeCards().size(), 1);

    const int rebuilds = controller->rebuildCount();
    controller->perform(StatusMenuAction::selectPersona, QStringLiteral("p2"));
    ASSERT_TRUE(waitUntil([&] { return controller->rebuildCount() >= rebuilds + 2; }))
        << "one for the choice, one at the end of its card load";
    EXPECT_EQ(rig.config.globalDefaults().defaultPersonaId, QStringLiteral("p2"));
    // The failed load keeps the stored cards as they were, neither pruned nor cleared.
    EXPECT_EQ(rig.config.globalDefaults().defaultKnowledgeCardIds, (QStringList {"c1", "c7"}));
    EXPECT_EQ(submenuLines(controller->menuModel(), QStringLiteral("Knowledge Cards")),
              QStringList {"No cards available (off)"});

    // A successful load for the next choice prunes to what it lists.
    controller->perform(StatusMenuAction::selectPersona, QStringLiteral("p1"));
    EXPECT_TRUE(waitUntil([&] { return rig.config.globalDefaults().defaultKnowledgeCardIds == QStringList {"c1"}; }));
}

} // namespace
} // namespace quill
