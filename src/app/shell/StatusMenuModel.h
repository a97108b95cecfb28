// The tray menu as plain data: every item with its title, state, action and value, computed from
// a snapshot of the settings and the signed-in state. The controller draws the QMenu from it and
// tests read it directly.
#pragma once

#include "service/KnowledgeCardResponse.h"
#include "service/PersonaResponse.h"
#include "settings/GlobalDefaults.h"
#include "settings/STTConfig.h"

#include <QList>
#include <QSet>
#include <QString>

namespace quill {

enum class StatusMenuAction {
    none,
    startDictation,
    stopDictation,
    cancelDictation,
    retryKeyring,
    selectWhisperKit,
    selectWhisperKitModel,
    selectAppleSpeech,
    selectOpenAIBackend,
    selectOpenAIBYOK,
    selectRewriteMode,
    selectPersona,
    refreshPersonas,
    toggleKnowledgeCard,
    openPreferences,
    checkForUpdates,
    exportDiagnostics,
    quit,
};

struct StatusMenuItem
{
    enum class Kind { item, separator };

    // Plain text as the user reads it; the drawing escapes what Qt would take for a mnemonic.
    QString title;
    Kind kind = Kind::item;
    bool enabled = true;
    // Whether the item can carry a check mark at all, and whether it carries one now.
    bool checkable = false;
    bool checked = false;
    // One of the choices of its menu that exclude each other: drawn as a radio item.
    bool exclusive = false;
    StatusMenuAction action = StatusMenuAction::none;
    // The raw value the action acts on (a model, mode, persona or card), else empty.
    QString value;
    // The text every shortcut is shown with (formatHotkey), which Qt also parses: "Ctrl+Q".
    QString shortcut;
    QList<StatusMenuItem> submenu;

    bool isSeparator() const { return kind == Kind::separator; }
    bool operator==(const StatusMenuItem &) const = default;
};

// What the dictation item does now: start one, or what the HUD's own button does to the one under
// way (Done while listening; × while it waits for the microphone or is being processed).
enum class DictationMenuChoice { start, stop, cancel };

// What the menu shows, read at one moment.
struct StatusMenuState
{
    bool isAuthenticated = false;
    // The keyring held back the stored key (signed out only because of it), whether it is
    // locked, and whether it is being read again.
    bool keyHeldBack = false;
    bool keyringLocked = false;
    bool retryingKeyring = false;
    bool hasUsableAPIKey = false;
    bool hasOpenAIKey = false;
    QSet<WhisperKitModel> downloadedModels;
    bool downloading = false;
    STTConfig sttConfig;
    GlobalDefaults globalDefaults;
    QList<PersonaResponse> personas;
    QList<KnowledgeCardResponse> knowledgeCards;
    bool canCheckForUpdates = false;
    bool canExportDiagnostics = false;
    // Where the desktop assigns the shortcuts (the portal): its text for the dictation's trigger,
    // which "Start Dictation" shows; empty, none is shown.
    QString dictationShortcut;
    DictationMenuChoice dictation = DictationMenuChoice::start;
};

namespace StatusMenuModel {

QList<StatusMenuItem> build(const StatusMenuState &state);

QList<StatusMenuItem> transcriptionMenu(const StatusMenuState &state);
QList<StatusMenuItem> rewriteModeMenu(const StatusMenuState &state);
QList<StatusMenuItem> personaMenu(const StatusMenuState &state);
QList<StatusMenuItem> knowledgeCardsMenu(const StatusMenuState &state);

// A title as QMenu shows it literally: every "&" doubled.
QString escapedTitle(const QString &title);

} // namespace StatusMenuModel

} // namespace quill
