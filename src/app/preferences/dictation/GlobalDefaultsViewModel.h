// The state and operations of the global defaults form: the settings it edits live in the store;
// here are the loaded personas and cards, the watch that saves, and the loads with their
// clean-ups. Only the newest load of each kind, for the persona still chosen, applies its result.
#pragma once

#include "app/preferences/dictation/DictationPreferencesServices.h"
#include "service/KnowledgeCardResponse.h"
#include "service/PersonaResponse.h"
#include "settings/GlobalDefaults.h"

#include <QCoroTask>
#include <QObject>

#include <memory>

namespace quill {

class GlobalDefaultsViewModel final : public QObject, public std::enable_shared_from_this<GlobalDefaultsViewModel>
{
    Q_OBJECT

public:
    // Held by a shared pointer: a running load keeps it alive after its form is gone.
    static std::shared_ptr<GlobalDefaultsViewModel> create(DictationPreferencesServices services);

    const GlobalDefaults &defaults() const;
    const QList<PersonaResponse> &personas() const { return m_personas; }
    const QList<KnowledgeCardResponse> &knowledgeCards() const { return m_knowledgeCards; }
    bool isLoadingPersonas() const { return m_isLoadingPersonas; }
    bool showModeComparison() const { return m_showModeComparison; }
    void setShowModeComparison(bool show);
    // The persona menu's selection: the default persona, or empty for "None (use server default)".
    QString selectedPersonaId() const;

    // Coming on screen starts a persona load; the watched values save only while shown.
    void setShown(bool shown);
    bool isShown() const { return m_shown; }

    // The controls. Each writes the store; the watch saves.
    void setRewriteMode(DictationRewriteMode mode);
    void setClipboardContextMode(ClipboardContextMode mode);
    void setSelectionContextEnabled(bool enabled);
    void setUrlContextEnabled(bool enabled);
    // Turning it on without the user's consent asks for it first (screenTextConsentNeeded).
    void setScreenshotOCRContextEnabled(bool enabled);
    void screenTextConsentAnswered(bool granted);
    void setDefaultOutputMode(OutputMode mode);
    void setStreamingInsertion(bool enabled);
    void setSmartPasteEnabled(bool enabled);
    // An empty id is "None (use server default)".
    void choosePersona(const QString &personaId);
    void setKnowledgeCard(const QString &knowledgeCardId, bool on);

    void loadPersonas();
    void loadKnowledgeCards(const QString &personaId);
    // A load is under way, current or not.
    bool isLoading() const { return m_runningLoads > 0; }
    void openFrontend(const QString &path);
    void markScreenshotOCRTouched();

Q_SIGNALS:
    // Anything shown changed: the store or the form's own state.
    void changed();
    void screenTextConsentNeeded();

private:
    explicit GlobalDefaultsViewModel(DictationPreferencesServices services);
    void storeChanged();
    template<typename Change>
    void change(Change apply);
    void clearStalePersona(const QList<PersonaResponse> &personas);
    void pruneStaleKnowledgeCards(const QList<KnowledgeCardResponse> &cards);
    static QCoro::Task<> runPersonaLoad(std::shared_ptr<GlobalDefaultsViewModel> self, quint64 generation);
    static QCoro::Task<> runCardLoad(std::shared_ptr<GlobalDefaultsViewModel> self, quint64 generation,
                                     QString personaId);

    DictationPreferencesServices m_services;
    QList<PersonaResponse> m_personas;
    QList<KnowledgeCardResponse> m_knowledgeCards;
    bool m_isLoadingPersonas = false;
    bool m_showModeComparison = false;
    bool m_shown = false;
    // The watched values as last seen, so that only a change saves.
    GlobalDefaults m_watched;
    quint64 m_personaGeneration = 0;
    quint64 m_cardGeneration = 0;
    int m_runningLoads = 0;
};

} // namespace quill
