// The stored shortcuts, the key tables and how a shortcut is shown.
#include "desktop/HotkeyConfig.h"
#include "desktop/HotkeyManager.h"
#include "desktop/KeyTables.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <ostream>

using namespace quill;

namespace quill {
// Checks how HotkeyConfig is read from and written to the key-value store, and how the key tables,
// formatHotkey and HotkeyManager::modifierFlags turn key and modifier names into codes, display
// text and flags. Loading fills in defaults for absent members. It moves stored values that equal
// the earlier defaults to the current ones, and it falls back to the whole default when any member
// has the wrong type. Saving writes all thirteen members on one line and reads back equal. The
// PrintTo overload lets gtest print a failing HotkeyConfig as its JSON instead of raw bytes.
[[maybe_unused]] static void PrintTo(const HotkeyConfig &value, std::ostream *os)
{
    *os << value.toJson().toStdString();
}
} // namespace quill

namespace {

// Uses the order in which the earlier defaults stored their modifiers: control before shift.
const QStringList controlShift = {QStringLiteral("control"), QStringLiteral("shift")};

// An empty store must load exactly the default configuration. Each default shortcut is checked by
// its displayed text, so a changed default shows up as readable text.
TEST(HotkeyConfigTest, DefaultsLeaveTerminalAndDesktopShortcutsAloneInToggleMode)
{
    InMemoryKeyValueStore store;
    const HotkeyConfig config = HotkeyConfig::load(store);
    EXPECT_EQ(config, HotkeyConfig {});
    EXPECT_TRUE(config.dictationToggleMode);

    // The expected text always lists Ctrl, Alt, Shift, Super in that order, whatever order the
    // stored modifier names have.
    const QList<std::pair<Shortcut, QString>> shown = {
        {config.dictation(), QStringLiteral("Ctrl+Shift+Space")},
        {config.pasteLast(), QStringLiteral("Shift+Super+V")},
        {config.modeSwitch(DictationRewriteMode::transcriptionOnly), QStringLiteral("Ctrl+Alt+1")},
        {config.modeSwitch(DictationRewriteMode::cleanup), QStringLiteral("Ctrl+Alt+2")},
        {config.modeSwitch(DictationRewriteMode::clarify), QStringLiteral("Ctrl+Alt+3")},
        {config.modeSwitch(DictationRewriteMode::polish), QStringLiteral("Ctrl+Alt+4")},
    };
    for (const auto &[shortcut, text] : shown)
        EXPECT_EQ(formatHotkey(shortcut.key, shortcut.modifiers), text);
}

// Loading replaces a stored paste-last or mode shortcut only when both its key and its modifier
// list, order included, equal the earlier default. Any other value counts as recorded by the user
// and is kept as it is.
TEST(HotkeyConfigTest, StoredEarlierDefaultsMoveWhileRecordedShortcutsStay)
{
    // Written by an earlier version when the user changed the dictation shortcut: paste-last and
    // the modes at the earlier defaults, in the order only the defaults had.
    const QByteArray earlier = R"({"rewriteKey":"f5","rewriteModifiers":["shift","control"],"rewriteToggleMode":true,
        "pasteLastKey":"v","pasteLastModifiers":["control","shift"],
        "modeTranscriptionKey":"1","modeTranscriptionModifiers":["control","shift"],
        "modeCleanupKey":"2","modeCleanupModifiers":["control","shift"],
        "modeClarifyKey":"3","modeClarifyModifiers":["control","shift"],
        "modePolishKey":"4","modePolishModifiers":["control","shift"]})";
    InMemoryKeyValueStore store;
    store.setValue(HotkeyConfig::storeKey, earlier);
    // Only the dictation shortcut differs from the default here. Every paste-last and mode entry
    // matched an earlier default, so each one loads as the current default, and the stored toggle
    // mode equals the default one.
    HotkeyConfig expected;
    expected.dictationKey = QStringLiteral("f5");
    expected.dictationModifiers = {QStringLiteral("shift"), QStringLiteral("control")};
    EXPECT_EQ(HotkeyConfig::load(store), expected);

    // Recorded by the user: the recorder writes "shift" before "control". Also a recorded
    // shortcut of another key with the earlier modifiers, and a cleared one.
    const QByteArray recorded = R"({"pasteLastKey":"v","pasteLastModifiers":["shift","control"],
        "modeTranscriptionKey":"9","modeTranscriptionModifiers":["control","shift"],
        "modeCleanupKey":"","modeCleanupModifiers":[],
        "modeClarifyKey":"3","modeClarifyModifiers":["control"],
        "modePolishKey":"4","modePolishModifiers":["control","shift"]})";
    // A second load from the same store sees only the new document. Nothing from the first load is
    // carried over.
    store.setValue(HotkeyConfig::storeKey, recorded);
    const HotkeyConfig kept = HotkeyConfig::load(store);
    // "shift","control" holds the same modifiers as the earlier default but in another order, so
    // it counts as recorded and stays as it is.
    EXPECT_EQ(kept.pasteLast(), (Shortcut {"v", {"shift", "control"}}));
    EXPECT_EQ(kept.modeSwitch(DictationRewriteMode::transcriptionOnly), (Shortcut {"9", controlShift}));
    // A cleared shortcut, with an empty key and no modifiers, stays cleared instead of going back
    // to the default.
    EXPECT_EQ(kept.modeSwitch(DictationRewriteMode::cleanup), (Shortcut {"", {}}));
    EXPECT_EQ(kept.modeSwitch(DictationRewriteMode::clarify), (Shortcut {"3", {"control"}}));
    // Polish was stored exactly as the earlier default, "4" with control then shift, so it alone
    // of these moves to the current default.
    EXPECT_EQ(kept.modeSwitch(DictationRewriteMode::polish), HotkeyConfig {}.modeSwitch(DictationRewriteMode::polish));
    // The stored value changes only when the next save writes the whole configuration.
    EXPECT_EQ(store.value(HotkeyConfig::storeKey), recorded);
}

// One decoding row: a name for the failure trace, the stored document, and the edit that turns a
// default configuration into the expected one.
struct DecodingCase
{
    const char *name;
    QByteArray json;
    // An empty edit means the document must load as the plain default.
    std::function<void(HotkeyConfig &)> expectedChange; // applied to the default
};

// Each stored member is decoded on its own. Absent or null members keep their defaults, and
// unknown keys are ignored.
TEST(HotkeyConfigTest, DecodesEachMemberOnItsOwn)
{
    // Names are kept as stored, for example "cmd", "option" and "numpad4". Loading does not
    // normalise modifier spellings or check keys against the key table. The dictation shortcut is
    // read only under its stored "rewrite" names.
    const QList<DecodingCase> cases = {
        {"only the dictation key", R"({"rewriteKey":"f5"})", [](HotkeyConfig &c) { c.dictationKey = "f5"; }},
        {"null counts as absent", R"({"rewriteKey":null,"rewriteModifiers":null,"rewriteToggleMode":null})",
         [](HotkeyConfig &) {}},
        {"an empty list is no modifier at all", R"({"pasteLastModifiers":[]})",
         [](HotkeyConfig &c) { c.pasteLastModifiers.clear(); }},
        {"the dictation key is read only from its stored name", R"({"dictationKey":"x","dictationModifiers":[]})",
         [](HotkeyConfig &) {}},
        {"hold mode and a cleared shortcut",
         R"({"rewriteToggleMode":false,"modePolishKey":"","modePolishModifiers":[]})",
         [](HotkeyConfig &c) {
             c.dictationToggleMode = false;
             c.modePolishKey.clear();
             c.modePolishModifiers.clear();
         }},
        {"every member",
         R"({"rewriteKey":"d","rewriteModifiers":["cmd"],"rewriteToggleMode":false,
             "pasteLastKey":"p","pasteLastModifiers":["alt"],
             "modeTranscriptionKey":"f1","modeTranscriptionModifiers":["shift"],
             "modeCleanupKey":"f2","modeCleanupModifiers":["ctrl"],
             "modeClarifyKey":"f3","modeClarifyModifiers":["option","shift"],
             "modePolishKey":"numpad4","modePolishModifiers":["command","control"],"unknown":1})",
         [](HotkeyConfig &c) {
             // Aggregate order of the thirteen members: dictation key, modifiers and toggle mode,
             // then key and modifiers for paste-last, transcription, cleanup, clarify and polish.
             c = HotkeyConfig {"d",
                               {"cmd"},
                               false,
                               "p",
                               {"alt"},
                               "f1",
                               {"shift"},
                               "f2",
                               {"ctrl"},
                               "f3",
                               {"option", "shift"},
                               "numpad4",
                               {"command", "control"}};
         }},
    };
    // Each row starts from a fresh default and a fresh store, so no row can affect another.
    for (const DecodingCase &row : cases) {
        SCOPED_TRACE(row.name);
        HotkeyConfig expected;
        row.expectedChange(expected);
        InMemoryKeyValueStore store;
        store.setValue(HotkeyConfig::storeKey, row.json);
        EXPECT_EQ(HotkeyConfig::load(store), expected);
    }
}

// One bad value discards the whole document, valid members included. Loading never writes to the
// store, so the bad bytes remain there.
TEST(HotkeyConfigTest, AnyWrongTypeGivesTheWholeDefaultAndKeepsTheStoredValue)
{
    // The first document also holds a valid "f5", and that key is still lost. A top-level array
    // and text that isn't JSON fail the same way.
    const QList<QByteArray> documents = {
        R"({"rewriteKey":"f5","rewriteToggleMode":"yes"})",
        R"({"rewriteKey":"f5","pasteLastModifiers":[1]})",
        R"({"rewriteKey":"f5","pasteLastModifiers":["shift",null]})",
        R"({"rewriteKey":"f5","rewriteModifiers":"shift"})",
        R"({"rewriteKey":5})",
        R"(["rewriteKey"])",
        "not json",
    };
    for (const QByteArray &document : documents) {
        SCOPED_TRACE(document.toStdString());
        InMemoryKeyValueStore store;
        store.setValue(HotkeyConfig::storeKey, document);
        EXPECT_EQ(HotkeyConfig::load(store), HotkeyConfig {});
        // Loading leaves the bad bytes exactly as they were.
        EXPECT_EQ(store.value(HotkeyConfig::storeKey), document);
    }
}

// Saving writes every member under its stored name, even cleared or default ones, so a later load
// never has to fill in a default.
TEST(HotkeyConfigTest, WritesAllThirteenMembersAndReadsThemBack)
{
    HotkeyConfig config;
    config.dictationKey = QStringLiteral("f5");
    config.dictationToggleMode = false;
    config.pasteLastKey.clear();
    config.pasteLastModifiers.clear();

    // Both key lists are sorted before comparing, so the test does not depend on the order of keys
    // in the object.
    const QJsonObject object = QJsonDocument::fromJson(config.toJson()).object();
    QStringList keys = object.keys();
    keys.sort();
    QStringList expectedKeys
        = {"rewriteKey",           "rewriteModifiers",     "rewriteToggleMode",          "pasteLastKey",
           "pasteLastModifiers",   "modeTranscriptionKey", "modeTranscriptionModifiers", "modeCleanupKey",
           "modeCleanupModifiers", "modeClarifyKey",       "modeClarifyModifiers",       "modePolishKey",
           "modePolishModifiers"};
    expectedKeys.sort();
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(object.value("rewriteKey"), QJsonValue("f5"));
    EXPECT_EQ(object.value("rewriteToggleMode"), QJsonValue(false));
    // A cleared shortcut is written as an empty string and an empty array, not left out. Leaving
    // it out would load as the default on the next read.
    EXPECT_EQ(object.value("pasteLastKey"), QJsonValue(""));
    EXPECT_EQ(object.value("pasteLastModifiers"), QJsonValue(QJsonArray()));
    // The default cleanup modifiers are stored in the recorder's spelling and order, option before
    // control. They still display as Ctrl+Alt+2.
    EXPECT_EQ(object.value("modeCleanupModifiers"), QJsonValue(QJsonArray {"option", "control"}));
    // The saved bytes hold no newline, so the document is written compact.
    EXPECT_FALSE(config.toJson().contains('\n'));

    // fromJson decodes bytes directly, without a store, and gives back an equal configuration.
    EXPECT_EQ(HotkeyConfig::fromJson(config.toJson()), config);
}

// keyCodeNames maps codes to names and keyNameToKeyCode maps names back to codes. Both hold 67
// entries, and each name is lowercase and maps back to its own code.
TEST(KeyTablesTest, CodesAndNamesAreOneToOne)
{
    EXPECT_EQ(keyCodeNames().size(), 67);
    EXPECT_EQ(keyNameToKeyCode().size(), 67);
    for (auto it = keyCodeNames().cbegin(); it != keyCodeNames().cend(); ++it) {
        // 0xFFFF is the fallback returned for a missing name, so an absent entry fails the
        // comparison.
        EXPECT_EQ(keyNameToKeyCode().value(it.value(), 0xFFFF), it.key()) << it.value().toStdString();
        EXPECT_EQ(it.value(), it.value().toLower());
    }
    // The codes are not contiguous: numpad7 is 89 and numpad8 is 91, and 90 has no name at all.
    const QList<std::pair<QString, quint16>> samples = {
        {"space", 49},   {"a", 0},        {"v", 9},        {"z", 6},      {"0", 29},      {"5", 23},     {"9", 25},
        {"numpad0", 82}, {"numpad7", 89}, {"numpad8", 91}, {"f1", 122},   {"f5", 96},     {"f12", 111},  {"return", 36},
        {"tab", 48},     {"delete", 51},  {"escape", 53},  {"left", 123}, {"right", 124}, {"down", 125}, {"up", 126},
    };
    for (const auto &[name, code] : samples) {
        EXPECT_EQ(keyNameToKeyCode().value(name, 0xFFFF), code) << name.toStdString();
        EXPECT_EQ(keyCodeNames().value(code), name);
    }
    EXPECT_FALSE(keyCodeNames().contains(90));
    // Lookups match case exactly ("Space" is absent). Modifier names and keys outside the table,
    // such as f13 and comma, have no code.
    for (const char *absent : {"f13", "unknown", "", "Space", "shift", "comma"})
        EXPECT_FALSE(keyNameToKeyCode().contains(QString::fromLatin1(absent))) << absent;
}

// formatHotkey reads modifier names in any case and collapses duplicate spellings. It drops names
// it doesn't know, like "hyper". Known keys get their display names, such as Esc, arrows, Return
// and Delete. Other keys are shown uppercased, and an empty key shows only the modifiers.
TEST(KeyTablesTest, FormatsShortcutsAsThePreferencesShowThem)
{
    const QList<std::tuple<QString, QStringList, QString>> cases = {
        {"space", controlShift, "Ctrl+Shift+Space"},
        // Always Ctrl, Alt, Shift, Super, whatever the list's order: the recorder writes command,
        // shift, option, control.
        {"space", {"shift", "control"}, "Ctrl+Shift+Space"},
        {"Space", {"Control", "SHIFT"}, "Ctrl+Shift+Space"},
        {"f5", {"Cmd", "ALT", "hyper"}, "Alt+Super+F5"},
        {"v", {"command", "shift", "option", "control"}, "Ctrl+Alt+Shift+Super+V"},
        {"v", {"command", "shift"}, "Shift+Super+V"},
        {"p", {"cmd", "alt", "ctrl"}, "Ctrl+Alt+Super+P"},
        {"1", {"ctrl", "control", "command", "cmd"}, "Ctrl+Super+1"},
        {"escape", {}, "Esc"},
        {"escape", {"option"}, "Alt+Esc"},
        {"left", {"shift"}, "Shift+←"},
        {"right", {"ctrl"}, "Ctrl+→"},
        {"up", {}, "↑"},
        {"down", {}, "↓"},
        {"return", {"option"}, "Alt+Return"},
        {"delete", {}, "Delete"},
        {"tab", {"shift"}, "Shift+Tab"},
        {"numpad3", {"control"}, "Ctrl+NUMPAD3"},
        {"unknown", {"command"}, "Super+UNKNOWN"},
        {"", {"control"}, "Ctrl"},
        {"", {}, ""},
    };
    for (const auto &[key, modifiers, text] : cases)
        EXPECT_EQ(formatHotkey(key, modifiers), text) << key.toStdString();
}

// modifierFlags ORs one flag per known name, in any case, so repeats and synonyms count once.
// Unknown names such as fn and capslock add nothing.
TEST(KeyTablesTest, ModifierNamesCombineOncePerModifier)
{
    using M = KeyModifier;
    const QList<std::pair<QStringList, KeyModifiers>> cases = {
        {{}, {}},
        {controlShift, M::control | M::shift},
        {{"Cmd", "ALT", "hyper"}, M::super | M::alt},
        {{"command", "cmd"}, M::super},
        // Adding the values would turn two shifts into Control.
        {{"shift", "shift"}, M::shift},
        {{"option", "alt", "control", "ctrl"}, M::alt | M::control},
        {{"command", "shift", "option", "control"}, M::super | M::shift | M::alt | M::control},
        {{"fn", "capslock"}, {}},
    };
    for (const auto &[names, flags] : cases)
        EXPECT_EQ(HotkeyManager::modifierFlags(names), flags) << names.join(',').toStdString();
}

} // namespace
