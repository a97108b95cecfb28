/*
 * Builds the tray menu as a tree of plain StatusMenuItem values from a single StatusMenuState
 * snapshot, with no widgets involved. The helpers in the anonymous namespace each add one layer to
 * the last. item sets title, action and value; choice makes it checkable; radio makes it
 * exclusive; the disabled variants switch it off. build lays out the top level in a fixed order
 * and calls the four submenu builders, which are public so each can also be read on its own.
 * Titles stay unescaped here; escapedTitle belongs to the drawing side.
 */
#include "app/shell/StatusMenuModel.h"

#include "desktop/KeyTables.h"
#include "settings/SettingsEnums.h"

#include <algorithm>

namespace quill::StatusMenuModel {

namespace {

using Action = StatusMenuAction;

// Every other field keeps its declared default: enabled, an ordinary item, not checkable, with no
// shortcut and no submenu.
StatusMenuItem item(const QString &title, Action action, QString value = {})
{
    StatusMenuItem result;
    result.title = title;
    result.action = action;
    result.value = std::move(value);
    return result;
}

// Checkable but not exclusive: an independent toggle, so any number of such items can be checked
// at once.
StatusMenuItem choice(const QString &title, Action action, bool checked, QString value = {})
{
    StatusMenuItem result = item(title, action, std::move(value));
    result.checkable = true;
    result.checked = checked;
    return result;
}

// One of a menu's exclusive choices; the menu marks exactly one of them.
StatusMenuItem radio(const QString &title, Action action, bool checked, QString value = {})
{
    StatusMenuItem result = choice(title, action, checked, std::move(value));
    result.exclusive = true;
    return result;
}

// Acts on nothing (Action::none) but keeps its check mark, so a stored choice that can't be picked
// now still shows as the set one.
StatusMenuItem disabledRadio(const QString &title, bool checked)
{
    StatusMenuItem result = radio(title, Action::none, checked);
    result.enabled = false;
    return result;
}

// A greyed line of text with no action, used for notices such as the keyring and download
// messages.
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

// The parent carries no action of its own; only its children do.
StatusMenuItem submenu(const QString &title, QList<StatusMenuItem> items)
{
    StatusMenuItem result;
    result.title = title;
    result.submenu = std::move(items);
    return result;
}

} // namespace

// Order is fixed: the keyring notice, dictation, the download notice, the two submenus shown to
// everyone, the two signed-in submenus, then Preferences, Updates, Diagnostics and Quit split by
// separators. Example: signed out with keyHeldBack set, keyringLocked false and retryingKeyring
// false gives "Keyring not answering…", "Try Again", a separator, then "Transcription Method".
QList<StatusMenuItem> build(const StatusMenuState &state)
{
    QList<StatusMenuItem> items;
    // Only a signed-out state shows the notice; once authenticated it is hidden even if
    // keyHeldBack is still set.
    if (!state.isAuthenticated && state.keyHeldBack) {
        items.append(disabled(state.keyringLocked ? QStringLiteral("Keyring locked — your key can't be read yet")
                                                  : QStringLiteral("Keyring not answering — your key can't be read yet")));
        // While a retry is under way, "Try Again" is replaced by a disabled line, so it can't be
        // triggered a second time.
        if (state.retryingKeyring)
            items.append(disabled(QStringLiteral("Waiting for the keyring…")));
        else
            items.append(item(QStringLiteral("Try Again"), Action::retryKeyring));
        items.append(separator());
    }
    if (state.isAuthenticated) {
        StatusMenuItem dictation;
        switch (state.dictation) {
        case DictationMenuChoice::start:
            dictation = item(QStringLiteral("Start Dictation"), Action::startDictation);
            break;
        case DictationMenuChoice::stop:
            dictation = item(QStringLiteral("Stop Dictation"), Action::stopDictation);
            break;
        case DictationMenuChoice::cancel:
            dictation = item(QStringLiteral("Cancel Dictation"), Action::cancelDictation);
            break;
        }
        // Shown beside what the shortcut also does; a press doesn't always cancel.
        if (state.dictation != DictationMenuChoice::cancel)
            dictation.shortcut = state.dictationShortcut;
        items.append(dictation);
    }
    if (state.downloading)
        items.append(disabled(QStringLiteral("Downloading model…")));
    // Transcription and rewrite settings are offered whether or not the user is signed in.
    items.append(submenu(QStringLiteral("Transcription Method"), transcriptionMenu(state)));
    items.append(submenu(QStringLiteral("Rewrite Mode"), rewriteModeMenu(state)));
    if (state.isAuthenticated) {
        items.append(submenu(QStringLiteral("Persona"), personaMenu(state)));
        items.append(submenu(QStringLiteral("Knowledge Cards"), knowledgeCardsMenu(state)));
    }
    items.append(separator());
    StatusMenuItem preferences = item(QStringLiteral("Preferences..."), Action::openPreferences);
    preferences.shortcut = formatHotkey(QStringLiteral(","), {QStringLiteral("control")});
    items.append(preferences);
    StatusMenuItem updates = item(QStringLiteral("Check for Updates..."), Action::checkForUpdates);
    // Greyed rather than removed when checking isn't possible now, as with the diagnostics item
    // below.
    updates.enabled = state.canCheckForUpdates;
    items.append(updates);
    items.append(separator());
    StatusMenuItem diagnostics = item(QStringLiteral("Export Diagnostic Report..."), Action::exportDiagnostics);
    diagnostics.enabled = state.canExportDiagnostics;
    items.append(diagnostics);
    items.append(separator());
    StatusMenuItem quit = item(QStringLiteral("Quit Quillbend Parlex"), Action::quit);
    quit.shortcut = formatHotkey(QStringLiteral("q"), {QStringLiteral("control")});
    items.append(quit);
    return items;
}

// The on-device entry takes one of three shapes depending on how many models are downloaded. With
// none, it is a disabled radio with a note. With one, it is a plain radio with no value. With two
// or more, it is an exclusive, checkable submenu parent whose children each pick a model by its
// raw value. Example: two models downloaded, service whisperKitLocal, and whisperKitModel equal to
// the first: the parent is checked, the first child is checked and the second is not.
QList<StatusMenuItem> transcriptionMenu(const StatusMenuState &state)
{
    const STTConfig &stt = state.sttConfig;
    const bool onDevice = stt.selectedService == STTServiceType::whisperKitLocal;
    QList<StatusMenuItem> items;
    const QString whisperKit = displayName(STTServiceType::whisperKitLocal);
    // A service that can't be chosen now still carries the mark while it is the stored choice,
    // so the menu always says which service is set.
    if (state.downloadedModels.isEmpty()) {
        items.append(disabledRadio(whisperKit + QStringLiteral(" — Model not downloaded"), onDevice));
    } else if (state.downloadedModels.size() == 1) {
        items.append(radio(whisperKit, Action::selectWhisperKit, onDevice));
    } else {
        StatusMenuItem parent = submenu(whisperKit, {});
        parent.checkable = true;
        parent.checked = onDevice;
        parent.exclusive = true;
        // The fixed model order, whatever order the set holds them in.
        for (const WhisperKitModel model : allCases<WhisperKitModel>()) {
            // A stored model that isn't downloaded gets no child, so the parent can be checked
            // while none of its children is.
            if (state.downloadedModels.contains(model))
                parent.submenu.append(radio(displayName(model), Action::selectWhisperKitModel,
                                            onDevice && stt.whisperKitModel == model, toRaw(model)));
        }
        items.append(parent);
    }
    items.append(radio(displayName(STTServiceType::appleSpeech), Action::selectAppleSpeech,
                       stt.selectedService == STTServiceType::appleSpeech));
    items.append(separator());
    // Each OpenAI entry is checked only when the service is OpenAI Whisper and the stored mode
    // matches that entry.
    const bool remote = stt.selectedService == STTServiceType::openAIWhisper;
    const bool backendChecked = remote && stt.openAIWhisperMode == OpenAIWhisperMode::backendRouted;
    // The backend entry is always listed; without a usable key it is only disabled, keeping its
    // mark.
    if (state.hasUsableAPIKey)
        items.append(radio(QStringLiteral("OpenAI Whisper (Quillbend)"), Action::selectOpenAIBackend, backendChecked));
    else
        items.append(disabledRadio(QStringLiteral("OpenAI Whisper (Quillbend) — Not logged in"), backendChecked));
    const bool byokChecked = remote && stt.openAIWhisperMode == OpenAIWhisperMode::byok;
    // Without a key of one's own, the BYOK entry disappears entirely unless it is the stored
    // choice; then it shows disabled and checked.
    if (state.hasOpenAIKey)
        items.append(radio(QStringLiteral("OpenAI Whisper (My API Key)"), Action::selectOpenAIBYOK, byokChecked));
    else if (byokChecked)
        items.append(disabledRadio(QStringLiteral("OpenAI Whisper (My API Key) — No API key"), true));
    return items;
}

QList<StatusMenuItem> rewriteModeMenu(const StatusMenuState &state)
{
    QList<StatusMenuItem> items;
    // One radio per mode, in allCases order, with the mode's raw string as its value.
    for (const DictationRewriteMode mode : allCases<DictationRewriteMode>())
        items.append(
            radio(displayName(mode), Action::selectRewriteMode, state.globalDefaults.rewriteMode == mode, toRaw(mode)));
    return items;
}

QList<StatusMenuItem> personaMenu(const StatusMenuState &state)
{
    QList<StatusMenuItem> items;
    // An empty list is treated as not loaded yet; "Refresh" is still added below it.
    if (state.personas.isEmpty()) {
        items.append(disabled(QStringLiteral("Loading personas…")));
    } else {
        // An unset default gives an empty id. Example: personas A and B with a stored default "C":
        // known is false, so "None" is checked and neither A nor B is.
        const QString chosen = state.globalDefaults.defaultPersonaId.value_or(QString());
        const bool known = std::any_of(state.personas.cbegin(), state.personas.cend(),
                                       [&](const PersonaResponse &persona) { return persona.personaId == chosen; });
        // As in the preferences: no default persona of one's own is a choice too, the service's.
        items.append(radio(QStringLiteral("None (use server default)"), Action::selectPersona, !known));
        for (const PersonaResponse &persona : state.personas)
            items.append(radio(persona.name, Action::selectPersona, persona.personaId == chosen, persona.personaId));
    }
    items.append(separator());
    items.append(item(QStringLiteral("Refresh"), Action::refreshPersonas));
    return items;
}

QList<StatusMenuItem> knowledgeCardsMenu(const StatusMenuState &state)
{
    QList<StatusMenuItem> items;
    // Returns early, so unlike personas there is no Refresh item here.
    if (state.knowledgeCards.isEmpty()) {
        items.append(disabled(QStringLiteral("No cards available")));
        return items;
    }
    const QStringList &selected = state.globalDefaults.defaultKnowledgeCardIds;
    // Independent toggles; stored ids that match no listed card are simply not shown.
    for (const KnowledgeCardResponse &card : state.knowledgeCards)
        items.append(choice(card.name, Action::toggleKnowledgeCard, selected.contains(card.knowledgeCardId),
                            card.knowledgeCardId));
    return items;
}

QString escapedTitle(const QString &title)
{
    // Example: "Q&A" becomes "Q&&A", which QMenu shows as "Q&A" with no mnemonic.
    QString result = title;
    result.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return result;
}

} // namespace quill::StatusMenuModel
