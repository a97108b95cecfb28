/*
 * Describes the tray menu as plain StatusMenuItem values built from a StatusMenuState snapshot; no
 * widgets are made here. build assembles the top level and calls the submenu builders for
 * transcription method, rewrite mode, persona and knowledge cards. The local helpers fill the
 * common fields of plain, checkable, disabled, separator and submenu items. An item's value
 * carries the raw id its action applies to, such as a model, rewrite mode, persona or card id.
 */
#include "app/StatusMenuModel.h"

#include "settings/SettingsEnums.h"

namespace quill::StatusMenuModel {

namespace {

using Action = StatusMenuAction;

// Value defaults to empty for actions that need no argument.
StatusMenuItem item(const QString &title, Action action, QString value = {})
{
    StatusMenuItem result;
    result.title = title;
    result.action = action;
    result.value = std::move(value);
    return result;
}

// Checkable item; checked marks the current choice, as judged by the caller.
StatusMenuItem choice(const QString &title, Action action, bool checked, QString value = {})
{
    StatusMenuItem result = item(title, action, std::move(value));
    result.checkable = true;
    result.checked = checked;
    return result;
}

// A caption with no action, used for placeholders and status lines.
StatusMenuItem disabled(const QString &title)
{
    StatusMenuItem result;
    result.title = title;
    result.enabled = false;
    return result;
}

StatusMenuItem separator()
{
    StatusMenuItem result;
    result.kind = StatusMenuItem::Kind::separator;
    return result;
}

StatusMenuItem submenu(const QString &title, QList<StatusMenuItem> items)
{
    StatusMenuItem result;
    result.title = title;
    result.submenu = std::move(items);
    return result;
}

} // namespace

// Dictation, persona and knowledge card entries appear only when signed in; transcription method
// and rewrite mode are always present.
QList<StatusMenuItem> build(const StatusMenuState &state)
{
    QList<StatusMenuItem> items;
    if (state.isAuthenticated)
        items.append(item(QStringLiteral("Start Dictation"), Action::startDictation));
    if (state.downloading)
        items.append(disabled(QStringLiteral("Downloading model…")));
    items.append(submenu(QStringLiteral("Transcription Method"), transcriptionMenu(state)));
    items.append(submenu(QStringLiteral("Rewrite Mode"), rewriteModeMenu(state)));
    if (state.isAuthenticated) {
        items.append(submenu(QStringLiteral("Persona"), personaMenu(state)));
        items.append(submenu(QStringLiteral("Knowledge Cards"), knowledgeCardsMenu(state)));
    }
    items.append(separator());
    // Copied out so its shortcut can be set before it is appended; update checks and diagnostics
    // are built the same way, their enabled flags taken from the state.
    StatusMenuItem preferences = item(QStringLiteral("Preferences..."), Action::openPreferences);
    preferences.shortcut = QStringLiteral("Ctrl+,");
    items.append(preferences);
    StatusMenuItem updates = item(QStringLiteral("Check for Updates..."), Action::checkForUpdates);
    updates.enabled = state.canCheckForUpdates;
    items.append(updates);
    items.append(separator());
    StatusMenuItem diagnostics = item(QStringLiteral("Export Diagnostic Report..."), Action::exportDiagnostics);
    diagnostics.enabled = state.canExportDiagnostics;
    items.append(diagnostics);
    items.append(separator());
    StatusMenuItem quit = item(QStringLiteral("Quit Quillbend Parlex"), Action::quit);
    quit.shortcut = QStringLiteral("Ctrl+Q");
    items.append(quit);
    return items;
}

QList<StatusMenuItem> transcriptionMenu(const StatusMenuState &state)
{
    const STTConfig &stt = state.sttConfig;
    const bool onDevice = stt.selectedService == STTServiceType::whisperKitLocal;
    QList<StatusMenuItem> items;
    const QString whisperKit = displayName(STTServiceType::whisperKitLocal);
    // Three layouts: no downloaded model gives one disabled line, exactly one gives a single
    // checkable entry, and more than one gives a submenu with one entry per model.
    if (state.downloadedModels.isEmpty()) {
        items.append(disabled(whisperKit + QStringLiteral(" — Model not downloaded")));
    } else if (state.downloadedModels.size() == 1) {
        items.append(choice(whisperKit, Action::selectWhisperKit, onDevice));
    } else {
        // The parent shows a check while the on-device service is selected, and a child shows one
        // only when it is also the configured model.
        StatusMenuItem parent = submenu(whisperKit, {});
        parent.checkable = true;
        parent.checked = onDevice;
        // The fixed model order, whatever order the set holds them in.
        for (const WhisperKitModel model : allCases<WhisperKitModel>()) {
            if (state.downloadedModels.contains(model))
                parent.submenu.append(choice(displayName(model), Action::selectWhisperKitModel,
                                             onDevice && stt.whisperKitModel == model, toRaw(model)));
        }
        items.append(parent);
    }
    items.append(choice(displayName(STTServiceType::appleSpeech), Action::selectAppleSpeech,
                        stt.selectedService == STTServiceType::appleSpeech));
    items.append(separator());
    // The remote entries are checked only while the remote service is selected and the stored mode
    // is the entry's own.
    const bool remote = stt.selectedService == STTServiceType::openAIWhisper;
    const bool backendChecked = remote && stt.openAIWhisperMode == OpenAIWhisperMode::backendRouted;
    if (state.hasUsableAPIKey) {
        items.append(choice(QStringLiteral("OpenAI Whisper (Quillbend)"), Action::selectOpenAIBackend, backendChecked));
    } else {
        // Kept disabled yet checkable, so a selected backend mode still shows its check while the
        // user is signed out.
        StatusMenuItem backend = disabled(QStringLiteral("OpenAI Whisper (Quillbend) — Not logged in"));
        backend.checkable = true;
        backend.checked = backendChecked;
        items.append(backend);
    }
    // The own-key entry appears only when a key is stored; otherwise it is left out altogether.
    if (state.hasOpenAIKey)
        items.append(choice(QStringLiteral("OpenAI Whisper (My API Key)"), Action::selectOpenAIBYOK,
                            remote && stt.openAIWhisperMode == OpenAIWhisperMode::byok));
    return items;
}

QList<StatusMenuItem> rewriteModeMenu(const StatusMenuState &state)
{
    QList<StatusMenuItem> items;
    // Every mode in allCases order, the one matching the global default checked.
    for (const DictationRewriteMode mode : allCases<DictationRewriteMode>())
        items.append(choice(displayName(mode), Action::selectRewriteMode, state.globalDefaults.rewriteMode == mode,
                            toRaw(mode)));
    return items;
}

QList<StatusMenuItem> personaMenu(const StatusMenuState &state)
{
    QList<StatusMenuItem> items;
    // An empty list shows a placeholder; the Refresh entry follows in either case.
    if (state.personas.isEmpty()) {
        items.append(disabled(QStringLiteral("Loading personas…")));
    } else {
        for (const PersonaResponse &persona : state.personas)
            items.append(choice(persona.name, Action::selectPersona,
                                state.globalDefaults.defaultPersonaId == persona.personaId, persona.personaId));
    }
    items.append(separator());
    items.append(item(QStringLiteral("Refresh"), Action::refreshPersonas));
    return items;
}

QList<StatusMenuItem> knowledgeCardsMenu(const StatusMenuState &state)
{
    QList<StatusMenuItem> items;
    // Returns early: an empty card list gets only its placeholder, no other entries.
    if (state.knowledgeCards.isEmpty()) {
        items.append(disabled(QStringLiteral("No cards available")));
        return items;
    }
    const QStringList &selected = state.globalDefaults.defaultKnowledgeCardIds;
    // Any number of cards can be checked at once, since each entry toggles its id in or out of the
    // default list.
    for (const KnowledgeCardResponse &card : state.knowledgeCards)
        items.append(choice(card.name, Action::toggleKnowledgeCard, selected.contains(card.knowledgeCardId),
                            card.knowledgeCardId));
    return items;
}

// Doubles every '&' so a menu shows it literally instead of taking it as a mnemonic marker: "R&D"
// becomes "R&&D".
QString escapedTitle(const QString &title)
{
    QString result = title;
    result.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return result;
}

} // namespace quill::StatusMenuModel
