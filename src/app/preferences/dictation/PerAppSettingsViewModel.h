// The state and operations of one application's settings form: every row's effective value and
// whether it is overridden, the writes and resets, and the loads of personas and cards with
// their clean-ups. Only the newest load of each kind, for the persona still in effect, applies.
#pragma once

#include "app/preferences/dictation/DictationPreferencesServices.h"
#include "service/KnowledgeCardResponse.h"
#include "service/PersonaResponse.h"
#include "settings/PerAppConfig.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace quill {

class PerAppSettingsViewModel final : public QObject, public std::enable_shared_from_this<PerAppSettingsViewModel>
{
    Q_OBJECT

public:
    enum class Row { rewriteMode, persona, knowledgeCards, clipboard, selection, url, screenshot, output };

    // Held by a shared pointer: a running load keeps it alive after its form is gone.
    static std::shared_ptr<PerAppSettingsViewModel> create(DictationPreferencesServices services, QString bundleId);

    const QString &bundleId() const { return m_bundleId; }
    std::optional<PerAppConfig> appConfig() const;
    // The entry's name, else the bundle identifier.
    QString displayName() const;

    bool hasOverride(Row row) const;
    DictationRewriteMode effectiveRewriteMode() const;
    QString effectivePersonaId() const;
    QStringList effectiveKnowledgeCardIds() const;
    ClipboardContextMode effectiveClipboardMode() const;
    bool effectiveSelectionContext() const;
    bool effectiveUrlContext() const;
    bool effectiveScreenshotOCRContext() const;
    OutputMode effectiveOutputMode() const;
    bool isTranscriptionOnly() const;

    const QList<PersonaResponse> &personas() const { return m_personas; }
    const QList<KnowledgeCardResponse> &knowledgeCards() const { return m_knowledgeCards; }
    bool isLoadingPersonas() const { return m_isLoadingPersonas; }

    // Coming on screen starts a persona load.
    void setShown(bool shown);

    // The controls: a chosen value is an override, also when it equals the inherited one.
    void setRewriteMode(DictationRewriteMode mode);
    // An empty id is "None (use server default)".
    void choosePersona(const QString &personaId);
    void setKnowledgeCard(const QString &knowledgeCardId, bool on);
    void setClipboardMode(ClipboardContextMode mode);
    void setSelectionContext(bool enabled);
    void setUrlContext(bool enabled);
    // Turning it on without the user's consent asks for it first (screenTextConsentNeeded).
    void setScreenshotOCRContext(bool enabled);
    void screenTextConsentAnswered(bool granted);
    void setOutputMode(OutputMode mode);
    void reset(Row row);
    void resetAllOverrides();

    void loadPersonas();
    void loadKnowledgeCards(const QString &personaId);
    // A load is under way, current or not.
    bool isLoading() const { return m_runningLoads > 0; }

Q_SIGNALS:
    // Anything shown changed: the store or the form's own state.
    void changed();
    void screenTextConsentNeeded();

private:
    PerAppSettingsViewModel(DictationPreferencesServices services, QString bundleId);
    template<typename Change>
    void overrideWrite(Change apply);
    void loadCardsOfEffectivePersona();
    void clearStalePersona(const QList<PersonaResponse> &personas);
    void pruneStaleKnowledgeCards(const QList<KnowledgeCardResponse> &cards, const QString &personaId);
    static QCoro::Task<> runPersonaLoad(std::shared_ptr<PerAppSettingsViewModel> self, quint64 generation);
    static QCoro::Task<> runCardLoad(std::shared_ptr<PerAppSettingsViewModel> self, quint64 generation,
                                     QString personaId);

    DictationPreferencesServices m_services;
    QString m_bundleId;
    QList<PersonaResponse> m_personas;
    QList<KnowledgeCardResponse> m_knowledgeCards;
    bool m_isLoadingPersonas = false;
    bool m_shown = false;
    quint64 m_personaGeneration = 0;
    quint64 m_cardGeneration = 0;
    int m_runningLoads = 0;
};

} // namespace quill
