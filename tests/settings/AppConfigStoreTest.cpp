/*
 * Tests for AppConfigStore, which loads global defaults, per-app entries, knowledge-card
 * selections and speech-to-text settings from a KeyValueStore, folds two older documents
 * ("globalConfig", "dictationConfig") into the global defaults, and writes everything back as four
 * compact JSON documents. RecordingKeyValueStore logs every write key, so the tests can check that
 * loading writes nothing, that a save writes the four keys in a fixed order, and that an
 * undecodable document is copied aside under a ".bad-" key before being overwritten. The
 * AppConfigStoreEntries fixture uses saves() to tell whether an operation saved. The fuzz test
 * checks that whatever was loaded survives a save and a reload unchanged.
 */
#include "settings/AppConfigStore.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <functional>
#include <ostream>

using namespace quill;

namespace quill {
// GoogleTest finds these overloads by argument-dependent lookup in namespace quill, so a failing
// comparison prints the value as its JSON rather than as raw bytes; the same holds for the two
// overloads below.
[[maybe_unused]] static void PrintTo(const GlobalDefaults &value, std::ostream *os)
{
    *os << value.toJson().toStdString();
}
[[maybe_unused]] static void PrintTo(const STTConfig &value, std::ostream *os)
{
    *os << value.toJson().toStdString();
}
[[maybe_unused]] static void PrintTo(const PerAppConfig &value, std::ostream *os)
{
    *os << value.toJson().toStdString();
}
} // namespace quill

namespace {

// An in-memory store that records every write, so tests can see what was written, in
// which order, and that nothing was.
class RecordingKeyValueStore final : public KeyValueStore
{
public:
    std::optional<QByteArray> value(const QString &key) const override { return m_values.value(key); }
    // The key is logged before the failure check, so a write that fails still appears in writes();
    // the failed-save test depends on this to count attempts.
    bool setValue(const QString &key, const QByteArray &value) override
    {
        m_writes.append(key);
        if (m_failing)
            return false;
        return m_values.setValue(key, value);
    }
    bool remove(const QString &key) override
    {
        // The "remove " prefix keeps a removal apart from a write of the same key, so it can never
        // match savedKeys by accident.
        m_writes.append(QStringLiteral("remove ") + key);
        return m_values.remove(key);
    }
    bool contains(const QString &key) const override { return m_values.contains(key); }
    QStringList keys() const override { return m_values.keys(); }
    // Set only while writes fail, so the store has a message to report for a failed save.
    QString errorString() const override { return m_failing ? QStringLiteral("disk full") : QString(); }

    // From now on every write fails, and nothing is stored.
    void failWrites(bool failing) { m_failing = failing; }

    // Puts a document in place without counting it as a write.
    void seed(const QString &key, const QByteArray &value) { m_values.setValue(key, value); }
    const QStringList &writes() const { return m_writes; }
    void clearWrites() { m_writes.clear(); }

private:
    // Holds the actual data; seed() writes here directly, which is why seeded documents never show
    // up in m_writes.
    InMemoryKeyValueStore m_values;
    QStringList m_writes;
    bool m_failing = false;
};

// The order a save is expected to write in; the two older document keys are never part of it.
const QStringList savedKeys = {QStringLiteral("globalDefaults"), QStringLiteral("perAppConfigs"),
                               QStringLiteral("knowledgeCardSelections"), QStringLiteral("sttConfig")};

// What a store holds, for comparing two stores.
struct Snapshot
{
    GlobalDefaults globalDefaults;
    PerAppConfigMap perAppConfigs;
    KnowledgeCardSelectionState knowledgeCardSelections;
    STTConfig sttConfig;

    explicit Snapshot(const AppConfigStore &store)
        : globalDefaults(store.globalDefaults())
        , perAppConfigs(store.perAppConfigs())
        , knowledgeCardSelections(store.knowledgeCardSelections())
        , sttConfig(store.sttConfig())
    {
    }
    // The defaulted comparison checks all four members, so two stores compare equal only if every
    // document they would save matches.
    bool operator==(const Snapshot &) const = default;
};

// The global defaults of a fresh installation: address and screenshot text on, unlike the
// defaults of an empty "globalDefaults" document.
GlobalDefaults freshInstall()
{
    GlobalDefaults d;
    d.urlContextEnabled = true;
    d.screenshotOCRContextEnabled = true;
    return d;
}

// A bare entry with no overrides, the shape config() creates for a new bundle id.
PerAppConfig entry(const QString &bundleId, std::optional<QString> appName = std::nullopt)
{
    PerAppConfig c;
    c.bundleId = bundleId;
    c.appName = std::move(appName);
    return c;
}

// Sets each optional override to a non-default value, so round-trip and clearing tests touch every
// field.
PerAppConfig entryWithEveryOverride(const QString &bundleId)
{
    PerAppConfig c = entry(bundleId, QStringLiteral("Editor"));
    c.personaId = QStringLiteral("persona-1");
    c.lastUsedKnowledgeCardIds = QStringList{QStringLiteral("card-1")};
    c.outputMode = OutputMode::copyOnly;
    c.clipboardContextMode = ClipboardContextMode::off;
    c.useSelectionContext = false;
    c.useURLContext = true;
    c.useScreenshotOCRContext = true;
    c.rewriteMode = DictationRewriteMode::cleanup;
    return c;
}

} // namespace

// Loads every combination of a current "globalDefaults" document and the two older documents, then
// checks the loaded defaults, that loading writes nothing, and that the result survives a save and
// a reload.
TEST(AppConfigStore, MigrationMatrix)
{
    const QByteArray globalConfig = R"({"defaultPersonaId": "from-global", "defaultKnowledgeProfileId": "profile",
        "clipboardContextEnabled": false, "selectionContextEnabled": false, "urlContextEnabled": true,
        "defaultOutputMode": "copy_only", "debugSaveScreenshotOCR": true, "debugBackendURL": "http://127.0.0.1:1"})";
    const QByteArray dictationConfig = R"({"defaultPersonaId": "from-dictation", "rewriteMode": "clarify",
        "snippetsEnabled": false, "defaultKnowledgeCardIds": ["card-a", "card-b"],
        "outputMode": "preview_before_insert", "streamingInsertion": false, "smartPasteEnabled": false,
        "includeSelection": false, "includeClipboard": false, "includeScreenOCR": true})";
    const QByteArray dictationWithoutPersona = R"({"rewriteMode": "cleanup"})";

    // Expected from "globalConfig" alone: clipboardContextEnabled false becomes
    // ClipboardContextMode::off, and no expected field is set from defaultKnowledgeProfileId.
    GlobalDefaults fromGlobal = freshInstall();
    fromGlobal.defaultPersonaId = QStringLiteral("from-global");
    fromGlobal.clipboardContextMode = ClipboardContextMode::off;
    fromGlobal.selectionContextEnabled = false;
    fromGlobal.urlContextEnabled = true;
    fromGlobal.screenshotOCRContextEnabled = false; // absent in the older document: its own default
    fromGlobal.defaultOutputMode = OutputMode::copyOnly;
    fromGlobal.debugSaveScreenshotOCR = true;
    fromGlobal.debugBackendURL = QStringLiteral("http://127.0.0.1:1");

    // Expected from "dictationConfig" alone: its outputMode goes to dictationOutputMode rather
    // than defaultOutputMode.
    GlobalDefaults fromDictation = freshInstall();
    fromDictation.defaultPersonaId = QStringLiteral("from-dictation");
    fromDictation.defaultKnowledgeCardIds = {QStringLiteral("card-a"), QStringLiteral("card-b")};
    fromDictation.dictationOutputMode = DictationOutputMode::previewBeforeInsert;
    fromDictation.streamingInsertion = false;
    fromDictation.smartPasteEnabled = false;
    fromDictation.rewriteMode = DictationRewriteMode::clarify;
    // snippetsEnabled stays on and the include flags are not used.

    GlobalDefaults fromBoth = fromGlobal;
    // Both documents: the "globalConfig" fields are taken first and the "dictationConfig" fields
    // are laid over them, so the dictation persona replaces the global one.
    fromBoth.defaultPersonaId = QStringLiteral("from-dictation");
    fromBoth.defaultKnowledgeCardIds = fromDictation.defaultKnowledgeCardIds;
    fromBoth.dictationOutputMode = fromDictation.dictationOutputMode;
    fromBoth.streamingInsertion = false;
    fromBoth.smartPasteEnabled = false;
    fromBoth.rewriteMode = DictationRewriteMode::clarify;

    // A dictation document with no persona leaves the global persona in place but still brings its
    // own rewriteMode.
    GlobalDefaults globalPersonaKept = fromGlobal;
    globalPersonaKept.rewriteMode = DictationRewriteMode::cleanup;

    // A decodable "globalDefaults" document; when it is present, neither older document is read.
    GlobalDefaults stored;
    stored.rewriteMode = DictationRewriteMode::transcriptionOnly;

    struct Case
    {
        const char *name;
        std::optional<QByteArray> globalDefaults;
        std::optional<QByteArray> globalConfig;
        std::optional<QByteArray> dictationConfig;
        GlobalDefaults expected;
    };
    // A "globalDefaults" that fails to decode (wrong value type, unknown mode, not an object,
    // null, not JSON) is treated as absent and migration runs instead; "{}" decodes and takes
    // GlobalDefaults() defaults, with address and screenshot text off, not freshInstall().
    const Case cases[] = {
        {"no documents", {}, {}, {}, freshInstall()},
        {"only globalConfig", {}, globalConfig, {}, fromGlobal},
        {"only dictationConfig", {}, {}, dictationConfig, fromDictation},
        {"both", {}, globalConfig, dictationConfig, fromBoth},
        {"both, dictationConfig without a persona", {}, globalConfig, dictationWithoutPersona, globalPersonaKept},
        {"globalDefaults of the wrong type", R"({"urlContextEnabled": "yes"})", globalConfig, dictationConfig,
         fromBoth},
        {"globalDefaults with an unknown mode", R"({"rewriteMode": "shout"})", globalConfig, dictationConfig,
         fromBoth},
        {"globalDefaults not an object", "[]", {}, dictationConfig, fromDictation},
        {"globalDefaults null", "null", globalConfig, {}, fromGlobal},
        {"globalDefaults not JSON", "\xff\xfe garbage", {}, {}, freshInstall()},
        {"undecodable globalConfig", {}, R"({"selectionContextEnabled": 0})", dictationConfig, fromDictation},
        {"undecodable dictationConfig", {}, globalConfig, R"({"outputMode": "auto_paste"})", fromGlobal},
        {"valid globalDefaults wins", stored.toJson(), globalConfig, dictationConfig, stored},
        {"empty globalDefaults takes its own defaults", "{}", globalConfig, dictationConfig, GlobalDefaults()},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingKeyValueStore defaults;
        // Only the documents a case supplies are seeded; the others stay missing.
        const std::pair<QString, std::optional<QByteArray>> seeds[] = {
            {QStringLiteral("globalDefaults"), c.globalDefaults},
            {QStringLiteral("globalConfig"), c.globalConfig},
            {QStringLiteral("dictationConfig"), c.dictationConfig},
        };
        for (const auto &[key, value] : seeds) {
            if (value)
                defaults.seed(key, *value);
        }

        AppConfigStore store(defaults);
        EXPECT_EQ(store.globalDefaults(), c.expected);
        // Loading writes nothing, not even when it migrates or meets an undecodable document.
        EXPECT_TRUE(defaults.writes().isEmpty()) << defaults.writes().join(u',').toStdString();
        // The stored bytes stay untouched until the first save.
        EXPECT_EQ(defaults.value(QStringLiteral("globalDefaults")), c.globalDefaults);

        EXPECT_TRUE(store.save());
        // An undecodable "globalDefaults" is first copied aside.
        QStringList writes = defaults.writes();
        // Only the undecodable-globalDefaults cases write a set-aside copy, so those writes are
        // dropped before comparing with savedKeys.
        writes.removeIf([](const QString &key) { return key.startsWith(QStringLiteral("globalDefaults.bad-")); });
        EXPECT_EQ(writes, savedKeys);
        EXPECT_EQ(defaults.value(QStringLiteral("globalDefaults")), c.expected.toJson());
        // The older documents are only ever read.
        EXPECT_EQ(defaults.value(QStringLiteral("globalConfig")), c.globalConfig);
        EXPECT_EQ(defaults.value(QStringLiteral("dictationConfig")), c.dictationConfig);

        // A new store now reads the migrated values back from "globalDefaults" itself.
        const AppConfigStore reloaded(defaults);
        EXPECT_EQ(reloaded.globalDefaults(), c.expected);
    }
}

// With an empty store everything starts at its defaults, local transcription with the smallEn
// model is selected, and nothing is written.
TEST(AppConfigStore, FreshInstallationStartsWithItsDefaultsAndWritesNothing)
{
    RecordingKeyValueStore defaults;
    const AppConfigStore store(defaults);

    EXPECT_EQ(store.globalDefaults(), freshInstall());
    EXPECT_TRUE(store.perAppConfigs().isEmpty());
    EXPECT_TRUE(store.knowledgeCardSelections().selections.isEmpty());
    EXPECT_EQ(store.sttConfig(), STTConfig());
    EXPECT_EQ(store.sttConfig().selectedService, STTServiceType::whisperKitLocal);
    EXPECT_EQ(store.sttConfig().whisperKitModel, WhisperKitModel::smallEn);
    EXPECT_FALSE(store.isLoadingTranscriptionService());
    EXPECT_EQ(store.pendingAppSelection(), std::nullopt);
    EXPECT_TRUE(defaults.writes().isEmpty());
}

TEST(AppConfigStore, SaveWritesTheFourDocumentsInOrderAsCompactJson)
{
    RecordingKeyValueStore defaults;
    defaults.seed(QStringLiteral("globalConfig"), "{}");
    AppConfigStore store(defaults);

    GlobalDefaults global = store.globalDefaults();
    // The embedded quotes check that the persona id is escaped in the saved JSON.
    global.defaultPersonaId = QStringLiteral("persona \"quoted\"");
    store.setGlobalDefaults(global);
    store.updateConfig(entryWithEveryOverride(QStringLiteral("org.kde.kate")));
    KnowledgeCardSelectionState selections = store.knowledgeCardSelections();
    selections.updateSelection({QStringLiteral("card-1")}, QStringLiteral("org.kde.kate"), QStringLiteral("p"));
    store.setKnowledgeCardSelections(selections);
    STTConfig stt = store.sttConfig();
    stt.selectedService = STTServiceType::openAIWhisper;
    store.setSttConfig(stt);
    // The setters above may already have saved; clearing here leaves only the explicit save's
    // writes.
    defaults.clearWrites();

    store.save();

    EXPECT_EQ(defaults.writes(), savedKeys);
    // Per-app entries are saved as one object keyed by bundle id, each value being that entry's
    // own JSON.
    const QByteArray expectedPerApp =
        R"({"org.kde.kate":)" + entryWithEveryOverride(QStringLiteral("org.kde.kate")).toJson() + "}";
    EXPECT_EQ(defaults.value(QStringLiteral("globalDefaults")), global.toJson());
    EXPECT_EQ(defaults.value(QStringLiteral("perAppConfigs")), expectedPerApp);
    // updateSelection keys the selection by bundle id and the third argument joined with an
    // underscore, giving "org.kde.kate_p".
    EXPECT_EQ(defaults.value(QStringLiteral("knowledgeCardSelections")),
              QByteArray(R"({"selections":{"org.kde.kate_p":["card-1"]}})"));
    EXPECT_EQ(defaults.value(QStringLiteral("sttConfig")), stt.toJson());
    // Compact JSON: no line breaks and no space after a key's colon.
    for (const QString &key : savedKeys) {
        SCOPED_TRACE(key.toStdString());
        const QByteArray data = defaults.value(key).value_or(QByteArray());
        EXPECT_FALSE(data.contains('\n'));
        EXPECT_FALSE(data.contains("\": ")) << data.toStdString();
    }
    // The older "globalConfig" is left as seeded, and a save never creates "dictationConfig".
    EXPECT_EQ(defaults.value(QStringLiteral("globalConfig")), QByteArray("{}"));
    EXPECT_FALSE(defaults.contains(QStringLiteral("dictationConfig")));

    const AppConfigStore reloaded(defaults);
    EXPECT_TRUE(Snapshot(reloaded) == Snapshot(store));
}

// A document that does not decode loads as defaults, stays untouched on disk until the next save,
// and is then copied aside; a document that decodes is kept as loaded and not copied.
TEST(AppConfigStore, UndecodableDocumentsAreReplacedByDefaultsUntilTheNextSave)
{
    STTConfig apple;
    apple.selectedService = STTServiceType::appleSpeech;

    struct Case
    {
        const char *key;
        QByteArray data;
        std::function<bool(const AppConfigStore &)> loadedAsExpected;
    };
    // For perAppConfigs the whole map is dropped if any entry lacks a bundleId, is null, or has an
    // unknown mode, not just that entry; an object with no "selections" member and an unknown
    // whisperKitModel both count as undecodable.
    const Case cases[] = {
        {"perAppConfigs", R"({"a": {"bundleId": "a", "appName": "A"}, "b": {"bundleId": "b"}})",
         [](const AppConfigStore &s) {
             return s.perAppConfigs() == PerAppConfigMap{{"a", entry("a", "A")}, {"b", entry("b")}};
         }},
        {"perAppConfigs", R"({"a": {"bundleId": "a"}, "b": {"appName": "B"}})",
         [](const AppConfigStore &s) { return s.perAppConfigs().isEmpty(); }},
        {"perAppConfigs", R"({"a": {"bundleId": "a"}, "b": null})",
         [](const AppConfigStore &s) { return s.perAppConfigs().isEmpty(); }},
        {"perAppConfigs", R"({"a": {"bundleId": "a", "rewriteMode": "loud"}})",
         [](const AppConfigStore &s) { return s.perAppConfigs().isEmpty(); }},
        {"perAppConfigs", R"([{"bundleId": "a"}])",
         [](const AppConfigStore &s) { return s.perAppConfigs().isEmpty(); }},
        {"knowledgeCardSelections", R"({"selections": {"a_p": ["c"]}})",
         [](const AppConfigStore &s) {
             return s.knowledgeCardSelections().selections.value("a_p") == QStringList{"c"};
         }},
        {"knowledgeCardSelections", R"({})",
         [](const AppConfigStore &s) { return s.knowledgeCardSelections().selections.isEmpty(); }},
        {"knowledgeCardSelections", R"({"selections": {"a_p": "c"}})",
         [](const AppConfigStore &s) { return s.knowledgeCardSelections().selections.isEmpty(); }},
        {"sttConfig", R"({"selectedService": "apple_speech"})",
         [apple](const AppConfigStore &s) { return s.sttConfig() == apple; }},
        {"sttConfig", R"({"selectedService": "apple_speech", "whisperKitModel": "small"})",
         [](const AppConfigStore &s) { return s.sttConfig() == STTConfig(); }},
        {"sttConfig", "not json", [](const AppConfigStore &s) { return s.sttConfig() == STTConfig(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data.toStdString());
        const QString key = QString::fromUtf8(c.key);
        RecordingKeyValueStore defaults;
        defaults.seed(key, c.data);

        AppConfigStore store(defaults);
        EXPECT_TRUE(c.loadedAsExpected(store));
        EXPECT_TRUE(defaults.writes().isEmpty());
        EXPECT_EQ(defaults.value(key), c.data);

        // After the save the reloaded store must match the same check, so defaults written in
        // place of a bad document load back as those defaults.
        EXPECT_TRUE(store.save());
        const AppConfigStore reloaded(defaults);
        EXPECT_TRUE(c.loadedAsExpected(reloaded));

        // What did not decode was copied aside before the save overwrote it; nothing else was.
        const QStringList copies = defaults.keys().filter(QRegularExpression(QStringLiteral("\\.bad-")));
        // The three cases that decode, found by their data; their bytes differ from every other
        // case's.
        const bool decoded = c.data == cases[0].data || c.data == cases[5].data || c.data == cases[8].data;
        if (decoded) {
            EXPECT_EQ(copies, QStringList());
        } else {
            ASSERT_EQ(copies.size(), 1);
            EXPECT_TRUE(copies.first().startsWith(key + QStringLiteral(".bad-"))) << copies.first().toStdString();
            EXPECT_EQ(defaults.value(copies.first()), c.data);
            // The copy is the first write, before the save overwrites the original key.
            EXPECT_EQ(defaults.writes().first(), copies.first());
        }
    }
}

// Each round seeds a distinct damaged document, padded with one more space than the last, so each
// copy can be told apart by size.
TEST(AppConfigStore, UndecodableDocumentIsKeptAsideBeforeTheSaveAndOnlyTheNewestFew)
{
    RecordingKeyValueStore defaults;
    const QByteArray damaged = R"({"mail": {"bundleId": "mail", "personaId": "p"}, "b": {"appName": "no id"}})";
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        defaults.seed(QStringLiteral("perAppConfigs"), damaged + QByteArray(round, ' '));
        AppConfigStore store(defaults);
        EXPECT_TRUE(store.perAppConfigs().isEmpty());
        // Creating a new entry saves, and that save first copies the damaged document aside.
        store.config(QStringLiteral("new"));
        EXPECT_EQ(defaults.value(QStringLiteral("perAppConfigs")),
                  QByteArray(R"({"new":{"bundleId":"new"}})"));
        // A second save has nothing left to keep.
        defaults.clearWrites();
        // After the first save the damaged document is gone, so a second save writes only the four
        // keys and keeps no copy.
        EXPECT_TRUE(store.save());
        EXPECT_EQ(defaults.writes(), savedKeys);
    }
    QStringList copies = defaults.keys().filter(QStringLiteral("perAppConfigs.bad-"));
    std::sort(copies.begin(), copies.end());
    // Only the newest set-aside copies are kept; the expectation below lists three, the rounds
    // padded with three, four and five spaces.
    ASSERT_EQ(copies.size(), AppConfigStore::maxSetAsideCopies);
    // The last three rounds' documents, each one whole: the entries can be recovered from them.
    QList<QByteArray> kept;
    for (const QString &copy : copies)
        kept.append(*defaults.value(copy));
    // Sorting by size puts the copies in round order without depending on how the copy keys are
    // named.
    std::sort(kept.begin(), kept.end(), [](const QByteArray &a, const QByteArray &b) { return a.size() < b.size(); });
    EXPECT_EQ(kept, (QList<QByteArray> {damaged + "   ", damaged + "    ", damaged + "     "}));
}

TEST(AppConfigStore, SaveReportsAFailedWriteAndKeepsTheUndecodableDocument)
{
    RecordingKeyValueStore defaults;
    defaults.seed(QStringLiteral("sttConfig"), R"({"selectedService": "nonsense"})");
    AppConfigStore store(defaults);
    defaults.failWrites(true);
    // With writes failing, save returns false and the undecodable document is left as it was.
    EXPECT_FALSE(store.save());
    EXPECT_EQ(defaults.value(QStringLiteral("sttConfig")), QByteArray(R"({"selectedService": "nonsense"})"));
    // Nothing is overwritten until the copy is kept.
    EXPECT_EQ(defaults.writes().size(), 1);

    defaults.failWrites(false);
    // Once writes succeed, the store still copies the document aside first, and exactly one copy
    // exists, so the failed attempt left none behind.
    EXPECT_TRUE(store.save());
    EXPECT_EQ(defaults.keys().filter(QStringLiteral("sttConfig.bad-")).size(), 1);
}

class AppConfigStoreEntries : public ::testing::Test
{
protected:
    RecordingKeyValueStore defaults;
    AppConfigStore store{defaults};

    // Whether the operation saved; a save writes all four documents.
    bool saves(const std::function<void()> &operation)
    {
        defaults.clearWrites();
        operation();
        const bool saved = !defaults.writes().isEmpty();
        if (saved) {
            EXPECT_EQ(defaults.writes(), savedKeys);
        }
        defaults.clearWrites();
        return saved;
    }
    // Reads a new store over the same backing data, so the result is what was persisted rather
    // than this store's in-memory map.
    PerAppConfigMap storedEntries() { return AppConfigStore(defaults).perAppConfigs(); }
};

TEST_F(AppConfigStoreEntries, ConfigCreatesAndNamesEntries)
{
    PerAppConfig result;
    // config() creates and saves an entry for an unknown bundle id.
    EXPECT_TRUE(saves([&] { result = store.config(QStringLiteral("org.gnome.gedit")); }));
    EXPECT_EQ(result, entry(QStringLiteral("org.gnome.gedit")));
    EXPECT_EQ(storedEntries(), (PerAppConfigMap{{QStringLiteral("org.gnome.gedit"), result}}));

    // Naming an entry that has no name yet saves the name.
    EXPECT_TRUE(saves([&] {
        result = store.config(QStringLiteral("org.gnome.gedit"), QStringLiteral("Text Editor"));
    }));
    EXPECT_EQ(result, entry(QStringLiteral("org.gnome.gedit"), QStringLiteral("Text Editor")));
    EXPECT_EQ(storedEntries().value(QStringLiteral("org.gnome.gedit")), result);

    // A different name for an already named entry changes nothing and does not save; neither does
    // a call without a name.
    EXPECT_FALSE(saves([&] { result = store.config(QStringLiteral("org.gnome.gedit"), QStringLiteral("gedit")); }));
    EXPECT_EQ(result.appName, QStringLiteral("Text Editor"));
    EXPECT_FALSE(saves([&] { result = store.config(QStringLiteral("org.gnome.gedit")); }));
    EXPECT_EQ(result.appName, QStringLiteral("Text Editor"));

    EXPECT_TRUE(saves([&] { result = store.config(QStringLiteral("firefox"), QStringLiteral("Firefox")); }));
    EXPECT_EQ(result, entry(QStringLiteral("firefox"), QStringLiteral("Firefox")));
    EXPECT_EQ(store.perAppConfigs().size(), 2);
}

// effectiveConfig merges the global defaults with an app's entry if there is one, and for an
// unknown app creates no entry, saves nothing and emits no change.
TEST_F(AppConfigStoreEntries, EffectiveConfigNeverCreatesAnEntry)
{
    GlobalDefaults global = store.globalDefaults();
    global.defaultKnowledgeCardIds = {QStringLiteral("global-card")};
    global.rewriteMode = DictationRewriteMode::clarify;
    store.setGlobalDefaults(global);
    QSignalSpy changed(&store, &AppConfigStore::perAppConfigsChanged);

    EffectiveConfig effective;
    EXPECT_FALSE(saves([&] { effective = store.effectiveConfig(QStringLiteral("unknown.app")); }));
    EXPECT_EQ(effective, EffectiveConfig::merge(global, std::nullopt));
    // True because a fresh installation has urlContextEnabled on.
    EXPECT_EQ(effective.includeURL, true);
    EXPECT_TRUE(store.perAppConfigs().isEmpty());
    EXPECT_EQ(changed.count(), 0);

    PerAppConfig overrides = entry(QStringLiteral("known.app"));
    // An empty list is an override, unlike nullopt, so the app gets no cards instead of
    // "global-card".
    overrides.lastUsedKnowledgeCardIds = QStringList{};
    overrides.useURLContext = false;
    store.updateConfig(overrides);
    effective = store.effectiveConfig(QStringLiteral("known.app"));
    EXPECT_TRUE(effective.knowledgeCardIds.isEmpty());
    EXPECT_FALSE(effective.includeURL);
    // A rewrite mode the entry leaves unset falls back to the global clarify.
    EXPECT_EQ(effective.rewriteMode, DictationRewriteMode::clarify);
}

TEST_F(AppConfigStoreEntries, UpdateAndRemove)
{
    const QString id = QStringLiteral("org.kde.kate");
    EXPECT_TRUE(saves([&] { store.updateConfig(entryWithEveryOverride(id)); }));
    EXPECT_EQ(storedEntries().value(id), entryWithEveryOverride(id));

    PerAppConfig changed = store.config(id);
    changed.rewriteMode = DictationRewriteMode::polish;
    EXPECT_TRUE(saves([&] { store.updateConfig(changed); }));
    EXPECT_EQ(storedEntries().value(id), changed);

    // Removing an id that has no entry does not save.
    EXPECT_FALSE(saves([&] { store.removeConfig(QStringLiteral("not.there")); }));
    EXPECT_TRUE(saves([&] { store.removeConfig(id); }));
    EXPECT_TRUE(storedEntries().isEmpty());
    EXPECT_TRUE(store.perAppConfigs().isEmpty());
}

TEST_F(AppConfigStoreEntries, ClearingOverrides)
{
    const QString id = QStringLiteral("org.kde.kate");
    struct Case
    {
        const char *name;
        // The clear methods are taken as member pointers, which std::function calls with the store
        // as first argument.
        std::function<void(AppConfigStore &, const QString &)> clear;
        std::function<void(PerAppConfig &)> expectedChange;
    };
    const Case cases[] = {
        {"persona", &AppConfigStore::clearPersonaOverride, [](PerAppConfig &c) { c.personaId.reset(); }},
        {"rewrite mode", &AppConfigStore::clearRewriteModeOverride, [](PerAppConfig &c) { c.rewriteMode.reset(); }},
        {"output mode", &AppConfigStore::clearOutputModeOverride, [](PerAppConfig &c) { c.outputMode.reset(); }},
        {"knowledge cards", &AppConfigStore::clearKnowledgeCardOverride,
         [](PerAppConfig &c) { c.lastUsedKnowledgeCardIds.reset(); }},
        {"everything", &AppConfigStore::resetOverrides,
         [](PerAppConfig &c) { c = entry(c.bundleId, c.appName); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The entry is reset to every override at the start of each case, since the previous case
        // cleared one.
        store.updateConfig(entryWithEveryOverride(id));
        PerAppConfig expected = entryWithEveryOverride(id);
        c.expectedChange(expected);

        EXPECT_TRUE(saves([&] { c.clear(store, id); }));
        EXPECT_EQ(store.perAppConfigs().value(id), expected);
        EXPECT_EQ(storedEntries().value(id), expected);

        // Clearing for an unknown id neither saves nor creates an entry.
        EXPECT_FALSE(saves([&] { c.clear(store, QStringLiteral("not.there")); }));
        EXPECT_FALSE(store.perAppConfigs().contains(QStringLiteral("not.there")));
    }
}

// Entries sort by appName, or bundle id when there is none, ignoring case, so "banana" sits
// between "Apple" and "Cherry" and "Éclair" follows "date".
TEST_F(AppConfigStoreEntries, SortedByDisplayNameIgnoringCase)
{
    const QLocale previous;
    // The default locale is fixed so the collation order is the same on every machine, and
    // restored before the checks.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    store.updateConfig(entry(QStringLiteral("com.example.zebra"), QStringLiteral("Cherry")));
    store.updateConfig(entry(QStringLiteral("com.example.apple"), QStringLiteral("banana")));
    store.updateConfig(entry(QStringLiteral("org.mozilla.firefox")));
    store.updateConfig(entry(QStringLiteral("com.example.b"), QStringLiteral("Apple")));
    store.updateConfig(entry(QStringLiteral("com.example.e"), QStringLiteral("Éclair")));
    store.updateConfig(entry(QStringLiteral("com.example.d"), QStringLiteral("date")));

    QStringList order;
    for (const PerAppConfig &c : store.sortedPerAppConfigs())
        order.append(c.appName.value_or(c.bundleId));
    QLocale::setDefault(previous);

    EXPECT_EQ(order, (QStringList{QStringLiteral("Apple"), QStringLiteral("banana"), QStringLiteral("Cherry"),
                                  QStringLiteral("date"), QStringLiteral("Éclair"),
                                  QStringLiteral("org.mozilla.firefox")}));
}

TEST_F(AppConfigStoreEntries, PublishedValuesNotifyOnChange)
{
    QSignalSpy global(&store, &AppConfigStore::globalDefaultsChanged);
    QSignalSpy perApp(&store, &AppConfigStore::perAppConfigsChanged);
    QSignalSpy stt(&store, &AppConfigStore::sttConfigChanged);
    QSignalSpy loading(&store, &AppConfigStore::loadingTranscriptionServiceChanged);
    QSignalSpy pending(&store, &AppConfigStore::pendingAppSelectionChanged);

    // Setting an equal value emits nothing.
    store.setGlobalDefaults(store.globalDefaults());
    EXPECT_EQ(global.count(), 0);
    // Writing through the Qt property system works and emits once.
    EXPECT_TRUE(store.setProperty("globalDefaults", QVariant::fromValue(GlobalDefaults())));
    EXPECT_EQ(global.count(), 1);
    EXPECT_EQ(store.globalDefaults(), GlobalDefaults());

    store.config(QStringLiteral("a"));
    // The second call finds the entry, so only the first emits.
    store.config(QStringLiteral("a"));
    EXPECT_EQ(perApp.count(), 1);

    // Changing the downloaded models emits sttConfigChanged and saves, as the check on "sttConfig"
    // at the end shows.
    store.addDownloadedModel(WhisperKitModel::tinyEn);
    EXPECT_EQ(stt.count(), 1);

    store.setLoadingTranscriptionService(true);
    store.setPendingAppSelection(QStringLiteral("a"));
    store.setPendingAppSelection(QStringLiteral("a"));
    store.setPendingAppSelection(std::nullopt);
    EXPECT_EQ(loading.count(), 1);
    // Setting "a" twice emits once and clearing emits again, two in all.
    EXPECT_EQ(pending.count(), 2);
    EXPECT_TRUE(defaults.value(QStringLiteral("sttConfig")).has_value());
}

TEST_F(AppConfigStoreEntries, DownloadedModelList)
{
    using M = WhisperKitModel;
    struct Case
    {
        const char *name;
        QList<M> downloaded;
        M active;
        std::function<void(AppConfigStore &)> operation;
        QList<M> expectedDownloaded;
        M expectedActive;
        bool saves;
    };
    // Each helper returns an operation bound to one model, for use in the table.
    const auto add = [](M m) { return [m](AppConfigStore &s) { s.addDownloadedModel(m); }; };
    const auto remove = [](M m) { return [m](AppConfigStore &s) { s.removeDownloadedModel(m); }; };
    // Add appends only a model not yet listed and saves only then; removing the active model makes
    // the first remaining one active, or smallEn if none is left; removal drops every copy and
    // saves even when the model was not listed.
    const Case cases[] = {
        {"add appends", {M::tinyEn}, M::smallEn, add(M::largeV3), {M::tinyEn, M::largeV3}, M::smallEn, true},
        {"add a listed model", {M::tinyEn, M::baseEn}, M::smallEn, add(M::tinyEn), {M::tinyEn, M::baseEn}, M::smallEn,
         false},
        {"remove the active, tiny left", {M::smallEn, M::tinyEn}, M::smallEn, remove(M::smallEn), {M::tinyEn},
         M::tinyEn, true},
        {"remove the active, first left wins", {M::baseEn, M::mediumEn, M::largeV3}, M::mediumEn, remove(M::mediumEn),
         {M::baseEn, M::largeV3}, M::baseEn, true},
        {"remove the active, none left", {M::baseEn}, M::baseEn, remove(M::baseEn), {}, M::smallEn, true},
        {"remove another", {M::tinyEn, M::baseEn, M::smallEn}, M::smallEn, remove(M::baseEn), {M::tinyEn, M::smallEn},
         M::smallEn, true},
        {"remove every occurrence", {M::tinyEn, M::baseEn, M::tinyEn}, M::baseEn, remove(M::tinyEn), {M::baseEn},
         M::baseEn, true},
        {"remove an unlisted model", {M::tinyEn}, M::tinyEn, remove(M::largeV3), {M::tinyEn}, M::tinyEn, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        STTConfig before;
        before.whisperKitDownloadedModels = c.downloaded;
        before.whisperKitModel = c.active;
        // A non-default service checks that the list operations leave the other fields alone.
        before.selectedService = STTServiceType::appleSpeech;
        store.setSttConfig(before);
        // Saving here means saves() sees only the operation's own writes.
        store.save();

        EXPECT_EQ(saves([&] { c.operation(store); }), c.saves);
        STTConfig expected = before;
        expected.whisperKitDownloadedModels = c.expectedDownloaded;
        expected.whisperKitModel = c.expectedActive;
        EXPECT_EQ(store.sttConfig(), expected);
        // The persisted document decodes to the same settings as the store holds.
        EXPECT_EQ(STTConfig::fromJson(defaults.value(QStringLiteral("sttConfig")).value_or(QByteArray())), expected);
    }
}

// Whatever bytes sit under a key, the store starts, and what it loaded survives a save and
// a reload unchanged.
TEST(AppConfigStoreFuzz, TruncatedAndRandomDocuments)
{
    GlobalDefaults global;
    global.defaultPersonaId = QStringLiteral("p");
    global.rewriteMode = DictationRewriteMode::cleanup;
    STTConfig stt;
    stt.whisperKitDownloadedModels = {WhisperKitModel::tinyEn, WhisperKitModel::largeV3};
    const std::pair<QString, QByteArray> documents[] = {
        {QStringLiteral("globalDefaults"), global.toJson()},
        {QStringLiteral("globalConfig"), R"({"defaultPersonaId":"g","clipboardContextEnabled":true})"},
        {QStringLiteral("dictationConfig"), R"({"defaultKnowledgeCardIds":["a","b"],"rewriteMode":"clarify"})"},
        {QStringLiteral("perAppConfigs"), R"({"a":)" + entryWithEveryOverride(QStringLiteral("a")).toJson() + "}"},
        {QStringLiteral("knowledgeCardSelections"), R"({"selections":{"a_p":["c1","c2"]}})"},
        {QStringLiteral("sttConfig"), stt.toJson()},
    };

    RecordingKeyValueStore emptyDefaults;
    const Snapshot fresh{AppConfigStore(emptyDefaults)};

    // Seeds one key, loads, saves, and checks that a reload matches what was first loaded.
    const auto loadSaveReload = [](const QString &key, const QByteArray &data) {
        RecordingKeyValueStore defaults;
        defaults.seed(key, data);
        AppConfigStore store(defaults);
        const Snapshot loaded(store);
        store.save();
        EXPECT_TRUE(Snapshot(AppConfigStore(defaults)) == loaded) << data.toStdString();
        return loaded;
    };

    // A fixed seed makes every run produce the same mutations.
    QRandomGenerator random(20240611);
    // Characters that keep mutations close to JSON, so many mutated documents still parse and
    // reach the decoders.
    const QByteArray alphabet = R"({}[]":,0123456789.-eE truefalsn\ab)";
    for (const auto &[key, document] : documents) {
        SCOPED_TRACE(key.toStdString());
        // Each intact document loads something different from an empty store, so the prefix checks
        // below mean something.
        EXPECT_FALSE(loadSaveReload(key, document) == fresh);
        // No proper prefix of an object is one: each is as good as no document at all.
        for (qsizetype length = 0; length < document.size(); ++length)
            EXPECT_TRUE(loadSaveReload(key, document.left(length)) == fresh) << length;

        // Only the round-trip property is checked here, not what the mutated documents load as.
        for (int round = 0; round < 300; ++round) {
            QByteArray mutated = document;
            const int edits = 1 + int(random.bounded(4));
            for (int i = 0; i < edits; ++i) {
                // The documents are never empty, so the bound passed to bounded() is never zero.
                const auto at = qsizetype(random.bounded(quint32(mutated.size())));
                mutated[at] = alphabet.at(random.bounded(quint32(alphabet.size())));
            }
            loadSaveReload(key, mutated);

            // Up to 63 bytes of any value, possibly none.
            QByteArray noise(qsizetype(random.bounded(64)), Qt::Uninitialized);
            for (char &byte : noise)
                byte = char(random.bounded(256));
            loadSaveReload(key, noise);
        }
    }
}
