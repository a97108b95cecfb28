/*
 * Checks the settings model's JSON handling and merging: enum raw strings and display names,
 * decoding of GlobalDefaults and PerAppConfig with their defaults, legacy keys and strict
 * failures, exact re-encoding, the older GlobalConfig and DictationConfig shapes, the merge of
 * global defaults with an optional per-app config into EffectiveConfig, knowledge card selections
 * per bundle and persona, and AppContext encoding. Decoding tests are tables that pair JSON text
 * with either the expected value or nullopt, and nullopt means fromJson must throw DecodingError.
 * Expected values start from default-constructed structs changed by a lambda, so each row names
 * only the fields that differ from the defaults.
 */
#include "settings/AppContext.h"
#include "settings/EffectiveConfig.h"
#include "settings/KnowledgeCardSelectionState.h"
#include "settings/LegacyConfigs.h"

#include "platform/Clock.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace quill;

namespace {

// Starts from the default-constructed GlobalDefaults and applies the lambda, so a table row states
// only its differences and every untouched field must match the decoder's defaults.
GlobalDefaults globalWith(const std::function<void(GlobalDefaults &)> &change)
{
    GlobalDefaults d;
    change(d);
    return d;
}

// The bundle identifier is set before the lambda runs because decoding a per-app config without a
// string bundleId throws; rows that leave it unchanged compare against a document that carries the
// same identifier.
PerAppConfig perAppWith(const std::function<void(PerAppConfig &)> &change)
{
    PerAppConfig c;
    c.bundleId = QStringLiteral("org.example.Editor");
    change(c);
    return c;
}

} // namespace

TEST(SettingsEnums, RawValuesAndDisplayNames)
{
    // The order of allCases is part of the contract: the display names below are collected in this
    // same order.
    EXPECT_EQ(allCases<DictationRewriteMode>(),
              (QList<DictationRewriteMode>{DictationRewriteMode::transcriptionOnly, DictationRewriteMode::cleanup,
                                           DictationRewriteMode::clarify, DictationRewriteMode::polish}));
    QStringList names;
    for (auto mode : allCases<DictationRewriteMode>())
        names << displayName(mode);
    EXPECT_EQ(names, (QStringList{QStringLiteral("Transcription Only"), QStringLiteral("Cleanup"),
                                  QStringLiteral("Clarify"), QStringLiteral("Polish")}));

    // Raw values are snake_case and matched exactly, so the display name "Polish" and an empty
    // string both give nullopt rather than a mode.
    EXPECT_EQ(fromRaw<DictationRewriteMode>(QStringLiteral("transcription_only")),
              DictationRewriteMode::transcriptionOnly);
    EXPECT_EQ(fromRaw<DictationRewriteMode>(QStringLiteral("Polish")), std::nullopt);
    EXPECT_EQ(fromRaw<DictationRewriteMode>(QString()), std::nullopt);
    EXPECT_EQ(toRaw(ClipboardContextMode::recentOnly), QStringLiteral("recent_only"));
    EXPECT_EQ(toRaw(DictationOutputMode::previewBeforeInsert), QStringLiteral("preview_before_insert"));
    EXPECT_EQ(toRaw(OutputMode::copyOnly), QStringLiteral("copy_only"));
    // AutoDownloadState uses camelCase raw values, so "inProgress" decodes while the snake_case
    // "in_progress" is rejected.
    EXPECT_EQ(fromRaw<AutoDownloadState>(QStringLiteral("inProgress")), AutoDownloadState::inProgress);
    EXPECT_EQ(fromRaw<AutoDownloadState>(QStringLiteral("in_progress")), std::nullopt);
}

TEST(GlobalDefaults, EmptyDocumentTakesEveryDefault)
{
    const GlobalDefaults d = GlobalDefaults::fromJson(QByteArray("{}"));
    EXPECT_EQ(d.defaultPersonaId, std::nullopt);
    EXPECT_TRUE(d.defaultKnowledgeCardIds.isEmpty());
    EXPECT_EQ(d.clipboardContextMode, ClipboardContextMode::recentOnly);
    EXPECT_TRUE(d.selectionContextEnabled);
    EXPECT_FALSE(d.urlContextEnabled);
    EXPECT_FALSE(d.screenshotOCRContextEnabled);
    EXPECT_EQ(d.defaultOutputMode, OutputMode::autoPaste);
    EXPECT_EQ(d.dictationOutputMode, DictationOutputMode::autoInsert);
    EXPECT_TRUE(d.streamingInsertion);
    EXPECT_TRUE(d.smartPasteEnabled);
    EXPECT_TRUE(d.snippetsEnabled);
    EXPECT_TRUE(d.learnVocabularyHints);
    // The rewrite mode defaults to polish, the last of the four modes, not to transcription only.
    EXPECT_EQ(d.rewriteMode, DictationRewriteMode::polish);
    EXPECT_FALSE(d.debugSaveScreenshotOCR);
    EXPECT_FALSE(d.debugSTTHints);
    EXPECT_EQ(d.debugBackendURL, std::nullopt);
    EXPECT_EQ(d, GlobalDefaults{});
}

TEST(GlobalDefaults, DecodingTable)
{
    struct Case
    {
        const char *json;
        // A row with nullopt expects DecodingError for the whole document.
        std::optional<GlobalDefaults> expected; // nullopt: must fail
    };
    const QList<Case> cases = {
        {R"({"clipboardContextEnabled": true})", globalWith([](auto &d) { d.clipboardContextMode = ClipboardContextMode::on; })},
        {R"({"clipboardContextEnabled": false})", globalWith([](auto &d) { d.clipboardContextMode = ClipboardContextMode::off; })},
        {R"({"clipboardContextMode": "off", "clipboardContextEnabled": true})",
         globalWith([](auto &d) { d.clipboardContextMode = ClipboardContextMode::off; })},
        {R"({"clipboardContextMode": null, "clipboardContextEnabled": true})",
         globalWith([](auto &d) { d.clipboardContextMode = ClipboardContextMode::on; })},
        {R"({"clipboardContextEnabled": null})", GlobalDefaults{}},
        {R"({"defaultPersonaId": null, "rewriteMode": null, "streamingInsertion": null})", GlobalDefaults{}},
        {R"({"defaultPersonaId": "", "defaultKnowledgeCardIds": ["a", "b"], "unknownKey": [1, 2]})",
         globalWith([](auto &d) {
             // An empty persona identifier stays present as an empty string, distinct from the
             // nullopt of an absent key; the unknownKey array in the same row is ignored.
             d.defaultPersonaId = QString();
             d.defaultKnowledgeCardIds = {QStringLiteral("a"), QStringLiteral("b")};
         })},
        {R"({"rewriteMode": "cleanup", "dictationOutputMode": "preview_before_insert", "debugBackendURL": "http://x"})",
         globalWith([](auto &d) {
             d.rewriteMode = DictationRewriteMode::cleanup;
             d.dictationOutputMode = DictationOutputMode::previewBeforeInsert;
             // debugBackendURL is kept as the text given, with no URL checking in this path.
             d.debugBackendURL = QStringLiteral("http://x");
         })},
        // Wrong types and unknown raw values fail the whole document.
        {R"({"rewriteMode": "rewrite"})", std::nullopt},
        {R"({"rewriteMode": "Polish"})", std::nullopt},
        {R"({"clipboardContextMode": "sometimes"})", std::nullopt},
        {R"({"clipboardContextMode": true})", std::nullopt},
        {R"({"clipboardContextEnabled": "yes"})", std::nullopt},
        {R"({"selectionContextEnabled": 1})", std::nullopt},
        {R"({"defaultKnowledgeCardIds": "a"})", std::nullopt},
        {R"({"defaultKnowledgeCardIds": ["a", 2]})", std::nullopt},
        {R"({"defaultPersonaId": 42})", std::nullopt},
        {R"({"defaultOutputMode": "paste"})", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"streamingInsertion": tru)", std::nullopt},
    };
    for (const Case &c : cases) {
        // SCOPED_TRACE labels any failure with the row's JSON so the failing case can be found in
        // the table.
        SCOPED_TRACE(c.json);
        if (c.expected) {
            EXPECT_EQ(GlobalDefaults::fromJson(QByteArray(c.json)), *c.expected);
        } else {
            EXPECT_THROW(GlobalDefaults::fromJson(QByteArray(c.json)), DecodingError);
        }
    }
}

TEST(GlobalDefaults, RoundTripsAndNeverWritesOlderOrAbsentKeys)
{
    // The second value flips every defaulted field and sets both optionals, debugBackendURL to an
    // empty but present string.
    const QList<GlobalDefaults> values = {
        GlobalDefaults{},
        globalWith([](auto &d) {
            d.defaultPersonaId = QStringLiteral("persona-1");
            d.defaultKnowledgeCardIds = {QStringLiteral("k1")};
            d.clipboardContextMode = ClipboardContextMode::on;
            d.selectionContextEnabled = false;
            d.urlContextEnabled = true;
            d.screenshotOCRContextEnabled = true;
            d.defaultOutputMode = OutputMode::copyOnly;
            d.dictationOutputMode = DictationOutputMode::previewBeforeInsert;
            d.streamingInsertion = false;
            d.smartPasteEnabled = false;
            d.snippetsEnabled = false;
            d.learnVocabularyHints = false;
            d.rewriteMode = DictationRewriteMode::transcriptionOnly;
            d.debugSaveScreenshotOCR = true;
            d.debugSTTHints = true;
            d.debugBackendURL = QString();
        }),
    };
    for (const GlobalDefaults &value : values) {
        const QByteArray json = value.toJson();
        SCOPED_TRACE(json.constData());
        EXPECT_EQ(GlobalDefaults::fromJson(json), value);
        // Encoding writes only clipboardContextMode; the legacy boolean is accepted on input but
        // never written back.
        EXPECT_FALSE(json.contains("clipboardContextEnabled"));
        // Absent optionals are left out rather than written as null, which the next two checks
        // confirm key by key.
        EXPECT_FALSE(json.contains("null"));
        EXPECT_EQ(json.contains("defaultPersonaId"), value.defaultPersonaId.has_value());
        EXPECT_EQ(json.contains("debugBackendURL"), value.debugBackendURL.has_value());
        // Sixteen fields exist, two of them optional: the default value encodes 14 keys and the
        // fully set value 16, since an empty debugBackendURL still counts as present.
        EXPECT_EQ(QJsonDocument::fromJson(json).object().size(), 14 + int(value.defaultPersonaId.has_value())
                                                                      + int(value.debugBackendURL.has_value()));
    }
}

TEST(PerAppConfig, DecodingTable)
{
    struct Case
    {
        const char *json;
        std::optional<PerAppConfig> expected;
    };
    // bundleId is the only required key; every other per-app field is an optional override that
    // stays unset when absent.
    const QList<Case> cases = {
        {R"({"bundleId": "org.example.Editor"})", perAppWith([](auto &) {})},
        {R"({"bundleId": "org.example.Editor", "useClipboardContext": false})",
         perAppWith([](auto &c) { c.clipboardContextMode = ClipboardContextMode::off; })},
        {R"({"bundleId": "org.example.Editor", "useClipboardContext": true})",
         perAppWith([](auto &c) { c.clipboardContextMode = ClipboardContextMode::on; })},
        {R"({"bundleId": "org.example.Editor", "clipboardContextMode": "recent_only", "useClipboardContext": false})",
         perAppWith([](auto &c) { c.clipboardContextMode = ClipboardContextMode::recentOnly; })},
        {R"({"bundleId": "org.example.Editor", "appName": "Editor", "personaId": "", "lastUsedKnowledgeCardIds": [],
             "outputMode": "copy_only", "useSelectionContext": false, "useURLContext": true,
             "useScreenshotOCRContext": false, "rewriteMode": "clarify", "appName2": 3})",
         perAppWith([](auto &c) {
             c.appName = QStringLiteral("Editor");
             c.personaId = QString();
             c.lastUsedKnowledgeCardIds = QStringList{};
             c.outputMode = OutputMode::copyOnly;
             c.useSelectionContext = false;
             c.useURLContext = true;
             c.useScreenshotOCRContext = false;
             c.rewriteMode = DictationRewriteMode::clarify;
         })},
        {R"({"bundleId": "org.example.Editor", "personaId": null, "outputMode": null})", perAppWith([](auto &) {})},
        {R"({})", std::nullopt},
        {R"({"bundleId": null})", std::nullopt},
        {R"({"bundleId": 7})", std::nullopt},
        {R"({"bundleId": "org.example.Editor", "rewriteMode": "shorten"})", std::nullopt},
        {R"({"bundleId": "org.example.Editor", "useClipboardContext": "no"})", std::nullopt},
        {R"({"bundleId": "org.example.Editor", "lastUsedKnowledgeCardIds": [null]})", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        if (c.expected)
            EXPECT_EQ(PerAppConfig::fromJson(QByteArray(c.json)), *c.expected);
        else
            EXPECT_THROW(PerAppConfig::fromJson(QByteArray(c.json)), DecodingError);
    }
}

TEST(PerAppConfig, RoundTripsWithoutNulls)
{
    const QList<PerAppConfig> values = {
        perAppWith([](auto &) {}),
        perAppWith([](auto &c) {
            // A non-ASCII app name must survive encoding and decoding unchanged.
            c.appName = QStringLiteral("Ëditor");
            c.lastUsedKnowledgeCardIds = QStringList{};
            c.clipboardContextMode = ClipboardContextMode::off;
            c.useURLContext = false;
            c.rewriteMode = DictationRewriteMode::polish;
        }),
    };
    for (const PerAppConfig &value : values) {
        const QByteArray json = value.toJson();
        SCOPED_TRACE(json.constData());
        EXPECT_EQ(PerAppConfig::fromJson(json), value);
        EXPECT_FALSE(json.contains("null"));
        // As with the global defaults, only clipboardContextMode is written, never the legacy key.
        EXPECT_FALSE(json.contains("useClipboardContext"));
    }
    // A config with no overrides encodes to exactly one key in compact form, with no whitespace.
    EXPECT_EQ(perAppWith([](auto &) {}).toJson(), QByteArray(R"({"bundleId":"org.example.Editor"})"));
}

TEST(LegacyConfigs, DecodeWithTheirOwnDefaults)
{
    // The older GlobalConfig shape decodes with its own defaults, which for these fields agree
    // with the newer GlobalDefaults.
    const GlobalConfig g = GlobalConfig::fromJson(QByteArray("{}"));
    EXPECT_EQ(g, GlobalConfig{});
    EXPECT_EQ(g.clipboardContextMode, ClipboardContextMode::recentOnly);
    EXPECT_TRUE(g.selectionContextEnabled);
    // The legacy boolean maps to the mode in this older shape too, and defaultKnowledgeProfileId
    // is carried over as given.
    EXPECT_EQ(GlobalConfig::fromJson(QByteArray(R"({"clipboardContextEnabled": false, "defaultKnowledgeProfileId": "p"})")),
              ([] {
                  GlobalConfig c;
                  c.clipboardContextMode = ClipboardContextMode::off;
                  c.defaultKnowledgeProfileId = QStringLiteral("p");
                  return c;
              }()));
    // "copy" is not a raw OutputMode value, so the older shape is as strict about unknown values
    // as the newer one.
    EXPECT_THROW(GlobalConfig::fromJson(QByteArray(R"({"defaultOutputMode": "copy"})")), DecodingError);

    const DictationConfig d = DictationConfig::fromJson(QByteArray("{}"));
    EXPECT_EQ(d, DictationConfig{});
    EXPECT_TRUE(d.includeClipboard);
    EXPECT_FALSE(d.includeScreenOCR);
    EXPECT_EQ(d.outputMode, DictationOutputMode::autoInsert);
    EXPECT_EQ(d.rewriteMode, DictationRewriteMode::polish);
    EXPECT_EQ(DictationConfig::fromJson(QByteArray(R"({"outputMode": "preview_before_insert", "includeScreenOCR": true})"))
                  .outputMode,
              DictationOutputMode::previewBeforeInsert);
    // A boolean written as the string "true" is a type error, not a truthy value.
    EXPECT_THROW(DictationConfig::fromJson(QByteArray(R"({"includeSelection": "true"})")), DecodingError);
    EXPECT_THROW(DictationConfig::fromJson(QByteArray(R"({"rewriteMode": "none"})")), DecodingError);
}

TEST(EffectiveConfig, GlobalValuesWithoutOverrides)
{
    const GlobalDefaults global = globalWith([](auto &d) {
        d.defaultPersonaId = QStringLiteral("p");
        d.defaultKnowledgeCardIds = {QStringLiteral("k1"), QStringLiteral("k2")};
        d.defaultOutputMode = OutputMode::copyOnly;
        d.clipboardContextMode = ClipboardContextMode::on;
        d.selectionContextEnabled = false;
        d.urlContextEnabled = true;
        d.screenshotOCRContextEnabled = true;
        d.rewriteMode = DictationRewriteMode::cleanup;
    });
    // The fields follow the aggregate order: persona, cards, output mode, clipboard mode, then the
    // selection, URL and screenshot OCR flags, then the rewrite mode.
    const EffectiveConfig expected{QStringLiteral("p"),
                                   {QStringLiteral("k1"), QStringLiteral("k2")},
                                   OutputMode::copyOnly,
                                   ClipboardContextMode::on,
                                   false,
                                   true,
                                   true,
                                   DictationRewriteMode::cleanup};
    EXPECT_EQ(EffectiveConfig::merge(global, std::nullopt), expected);
    // A per-app config with no overrides must merge to the same result as having no per-app config
    // at all.
    EXPECT_EQ(EffectiveConfig::merge(global, perAppWith([](auto &) {})), expected);
}

// Presence, not content, decides: an empty persona string and an empty card list still replace the
// global values.
TEST(EffectiveConfig, PresentOverridesWinEvenWhenEmpty)
{
    const GlobalDefaults global = globalWith([](auto &d) {
        d.defaultPersonaId = QStringLiteral("p");
        d.defaultKnowledgeCardIds = {QStringLiteral("k1")};
        d.urlContextEnabled = true;
    });
    // Every override here is set, so no global value should reach the result.
    const EffectiveConfig e = EffectiveConfig::merge(global, perAppWith([](auto &c) {
                                                         c.personaId = QString();
                                                         c.lastUsedKnowledgeCardIds = QStringList{};
                                                         c.useURLContext = false;
                                                         c.outputMode = OutputMode::copyOnly;
                                                         c.clipboardContextMode = ClipboardContextMode::off;
                                                         c.useSelectionContext = false;
                                                         c.useScreenshotOCRContext = true;
                                                         c.rewriteMode = DictationRewriteMode::transcriptionOnly;
                                                     }));
    // The empty persona wins over the global "p" rather than falling back to it.
    EXPECT_EQ(e.personaId, QString());
    EXPECT_TRUE(e.knowledgeCardIds.isEmpty());
    EXPECT_FALSE(e.includeURL);
    EXPECT_EQ(e.outputMode, OutputMode::copyOnly);
    EXPECT_EQ(e.clipboardContextMode, ClipboardContextMode::off);
    EXPECT_FALSE(e.includeSelection);
    EXPECT_TRUE(e.includeScreenshotOCR);
    EXPECT_EQ(e.rewriteMode, DictationRewriteMode::transcriptionOnly);
}

TEST(KnowledgeCardSelectionState, UpdateSelectionAndJson)
{
    // Selections are keyed by bundle and persona joined with an underscore, so bundle B with
    // persona P is stored under "B_P".
    KnowledgeCardSelectionState state;
    // Saving an empty selection for a pair that has none adds no entry.
    state.updateSelection({}, QStringLiteral("B"), QStringLiteral("P"));
    EXPECT_TRUE(state.selections.isEmpty());

    state.updateSelection({QStringLiteral("c1")}, QStringLiteral("B"), QStringLiteral("P"));
    EXPECT_EQ(state.selections.value(QStringLiteral("B_P")), QStringList{QStringLiteral("c1")});
    // A new selection replaces the old list for that pair rather than adding to it.
    state.updateSelection({QStringLiteral("c2"), QStringLiteral("c3")}, QStringLiteral("B"), QStringLiteral("P"));
    EXPECT_EQ(state.selections.value(QStringLiteral("B_P")), (QStringList{QStringLiteral("c2"), QStringLiteral("c3")}));
    state.updateSelection({QStringLiteral("x")}, QStringLiteral("B"), QStringLiteral("Q"));

    // The encoded form is compact, with the selection keys in sorted order, and must decode back
    // to an equal state.
    EXPECT_EQ(state.toJson(), QByteArray(R"({"selections":{"B_P":["c2","c3"],"B_Q":["x"]}})"));
    EXPECT_EQ(KnowledgeCardSelectionState::fromJson(state.toJson()), state);

    // An empty selection removes that pair's entry, leaving only "B_Q".
    state.updateSelection({}, QStringLiteral("B"), QStringLiteral("P"));
    EXPECT_EQ(state.selections.keys(), QStringList{QStringLiteral("B_Q")});

    // The selections key is required and must be an object whose values are lists of strings; a
    // missing key, null, a string value or an array all fail.
    EXPECT_THROW(KnowledgeCardSelectionState::fromJson(QByteArray("{}")), DecodingError);
    EXPECT_THROW(KnowledgeCardSelectionState::fromJson(QByteArray(R"({"selections": null})")), DecodingError);
    EXPECT_THROW(KnowledgeCardSelectionState::fromJson(QByteArray(R"({"selections": {"a": "b"}})")), DecodingError);
    EXPECT_THROW(KnowledgeCardSelectionState::fromJson(QByteArray(R"({"selections": []})")), DecodingError);
}

TEST(AppContext, EncodesFieldNamesAndLeavesAbsentOut)
{
    AppContext context;
    context.bundleId = QStringLiteral("org.example.Browser");
    context.name = QStringLiteral("Browser");
    context.currentURL = QStringLiteral("https://example.org/");
    // fromAbsoluteTime(1000.5) is encoded as the plain number 1000.5 under timestamp.
    context.timestamp = fromAbsoluteTime(1000.5);
    const QJsonObject json = context.toJsonObject();
    // QJsonObject keeps its keys sorted, so this list is alphabetical; the fields left unset are
    // absent rather than null.
    EXPECT_EQ(json.keys(), (QStringList{QStringLiteral("bundleId"), QStringLiteral("currentURL"), QStringLiteral("name"),
                                        QStringLiteral("timestamp")}));
    EXPECT_EQ(json.value(QStringLiteral("timestamp")).toDouble(), 1000.5);
    EXPECT_EQ(AppContext::fromJson(JsonReader(json)), context);
    // An object with only bundleId and name, and no timestamp, is rejected.
    EXPECT_THROW(AppContext::fromJson(JsonReader::parse(R"({"bundleId": "a", "name": "b"})")), DecodingError);
}
