// The model behind the floating HUD: the state machine of the current dictation, the target
// application, the live level, the streamed preview and the options of the dictation. It owns
// the controller of the dictation and makes a new one for each start. Main thread only.
#pragma once

#include "dictation/DictationSessionController.h"
#include "dictation/DictationState.h"
#include "dictation/DictationTarget.h"
#include "service/KnowledgeCardResponse.h"
#include "service/PersonaResponse.h"
#include "settings/HistoryItem.h"
#include "settings/SettingsEnums.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace quill {

class AppConfigStore;
class ClipboardMonitor;
class Clock;
class KeyValueStore;
class Permissions;
class QuillbendAPIClientProtocol;
class ToastPresenter;
class DictationLatencyTracker;
class DictationHUDViewModel;
class UrlOpener;

struct DictationHUDViewModelDependencies
{
    using ControllerFactory = std::function<std::shared_ptr<DictationSessionController>(DictationHUDViewModel &)>;
    // Waits on the monotonic clock; the dismissals go on whether it ends early or not.
    using Sleeper = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

    AppConfigStore *config = nullptr;
    DictationLatencyTracker *latencyTracker = nullptr;
    UrlOpener *urlOpener = nullptr;
    const Clock *clock = nullptr;
    Sleeper sleep;
    ControllerFactory controllerFactory;
    // The "Saved for" notices; none: they are not shown.
    ToastPresenter *toasts = nullptr;
    // Whether the clipboard changed lately; none: left to the context assembly.
    ClipboardMonitor *clipboardMonitor = nullptr;
    // The screen-text consent; none: not given.
    Permissions *permissions = nullptr;
    // Makes a service client; throws APIError when the user has no service key. None: no service.
    std::function<std::shared_ptr<QuillbendAPIClientProtocol>()> apiClient;
    // The user's preferences store, home of the persona cache; none: no cache.
    KeyValueStore *defaults = nullptr;

    // What the application installs at start-up for shared() to hand out.
    static void setSharedDesktop(ToastPresenter *toasts, Permissions *permissions, KeyValueStore *defaults);

    // The application's shared services; the factory makes a DictationSessionControllerImpl
    // over the shared session services.
    static DictationHUDViewModelDependencies shared();
};

class DictationHUDViewModel final : public QObject
{
    Q_OBJECT

public:
    using Dependencies = DictationHUDViewModelDependencies;
    using Callback = std::function<void()>;

    static constexpr qsizetype levelHistoryLength = 45;
    static constexpr std::chrono::milliseconds cancelDismissDelay {300};
    static constexpr std::chrono::milliseconds insertedDismissDelay {900};
    // Where a plan is upgraded when the service names no address of its own. FRONTEND_HOST
    // never moves it.
    static QString billingPageAddress();

    explicit DictationHUDViewModel(Dependencies dependencies = Dependencies::shared(), QObject *parent = nullptr);
    ~DictationHUDViewModel() override;

    const DictationState &state() const { return m_state; }
    // For the controller's own ending (it typed the result itself) and for tests.
    void setState(const DictationState &state);
    bool isExpanded() const { return m_isExpanded; }
    float audioLevel() const { return m_audioLevel; }
    const QList<float> &audioLevelHistory() const { return m_audioLevelHistory; }
    const QString &streamingPreviewText() const { return m_streamingPreviewText; }
    bool isStreamingPreview() const { return m_isStreamingPreview; }
    // This dictation's result goes to the preview, whatever the output mode: text typed earlier
    // (`keptInField`) stayed in the target, and typing the result behind it would double it.
    void holdResultForPreview(const QString &keptInField);
    bool holdsResultForPreview() const { return m_holdsResultForPreview; }
    // What a broken stream typed and couldn't take back, still in the field; empty when none.
    const QString &textKeptInField() const { return m_textKeptInField; }
    // What is left to type of `text` after the kept words it begins with; none when it doesn't
    // begin with them (or nothing was kept).
    std::optional<QString> restAfterTextKeptInField(const QString &text) const;
    const std::optional<QString> &fallbackNotice() const { return m_fallbackNotice; }
    void setFallbackNotice(const std::optional<QString> &notice);
    // A notice about a side effect of the dictation (a save that failed), through the toasts.
    void showToast(const QString &message);
    // The personas' list cache in the preferences store.
    static inline const QString cachedPersonasKey = QStringLiteral("cached_personas");

    // The session options: loaded from the target's settings, changed by the expanded controls.
    const std::optional<QString> &sessionPersonaId() const { return m_sessionPersonaId; }
    void setSessionPersonaId(const std::optional<QString> &value);
    const QStringList &sessionKnowledgeCardIds() const { return m_sessionKnowledgeCardIds; }
    void setSessionKnowledgeCardIds(const QStringList &value);
    DictationRewriteMode selectedRewriteMode() const { return m_selectedRewriteMode; }
    void setSelectedRewriteMode(DictationRewriteMode value);
    const QList<PersonaResponse> &personas() const { return m_personas; }
    void setPersonas(const QList<PersonaResponse> &value);
    const std::optional<PersonaResponse> &selectedPersona() const { return m_selectedPersona; }
    // Every assignment follows through: the dictation's persona, its cards, and (outside loading)
    // the target's saved choice with its notice, also when the persona is the same.
    void setSelectedPersona(const std::optional<PersonaResponse> &value);
    const QList<KnowledgeCardResponse> &knowledgeCards() const { return m_knowledgeCards; }
    void setKnowledgeCards(const QList<KnowledgeCardResponse> &value);
    const QSet<QString> &selectedKnowledgeCardIds() const { return m_selectedKnowledgeCardIds; }
    void setSelectedKnowledgeCardIds(const QSet<QString> &value);
    // What the dictation's context takes in: this dictation only, never saved.
    bool sessionIncludeSelection() const { return m_sessionIncludeSelection; }
    void setSessionIncludeSelection(bool value);
    bool sessionIncludeClipboard() const { return m_sessionIncludeClipboard; }
    void setSessionIncludeClipboard(bool value);
    bool sessionIncludeScreenOCR() const { return m_sessionIncludeScreenOCR; }
    void setSessionIncludeScreenOCR(bool value);
    ClipboardContextMode clipboardContextMode() const { return m_clipboardContextMode; }
    void setClipboardContextMode(ClipboardContextMode value) { m_clipboardContextMode = value; }
    const std::optional<DictationTarget> &target() const { return m_target; }
    const std::shared_ptr<DictationSessionController> &sessionController() const { return m_sessionController; }
    bool isLoadingDefaults() const { return m_isLoadingDefaults; }

    // Installed by the HUD window.
    Callback onDismiss;
    Callback onExpand;
    Callback onCollapse;
    Callback onTransitionToPreview;
    Callback onTransitionFromPreview;

    // The session options of the target (or the global defaults without one); never waits.
    void loadSessionDefaults();
    // Fetches the personas, caches them, clears stale persona settings and selects one. Never
    // throws.
    QCoro::Task<> loadPersonas();
    // The enabled cards of the persona; applied only while it is still the dictation's persona.
    QCoro::Task<> loadKnowledgeCards(QString personaId);
    // Saved for the target (with a persona) and confirmed by a notice.
    void toggleKnowledgeCard(const QString &cardId);
    // Saved for the target and confirmed by a notice.
    void setRewriteMode(DictationRewriteMode mode);

    void setTarget(const std::optional<RunningApplication> &app);
    // A dictation started without a target takes the application that receives its text once the
    // text goes in: the session options chosen at the start stay as they are.
    void adoptTarget(const RunningApplication &app);
    void startDictation();
    // A stop while waiting for the microphone cancels: nothing has been recorded.
    void stopDictation();
    void cancelDictation();
    // The microphone captures now: waiting for it turns into listening.
    void handleRecordingStarted();
    void handleRecordingAutoFinished();
    void handleTranscription(const QString &text);
    void handleGenerationResult(const QString &text);
    void handleError(const DictationError &error);
    void startStreamingPreview();
    void appendStreamingPreview(const QString &chunk);
    void finishStreamingPreview();
    void resetStreamingPreview();
    void insertText(const QString &text);
    // What the preview's Insert or Copy waits to do with the whole answer while it still streams.
    enum class PreviewAction { insert, copy };
    const std::optional<PreviewAction> &previewActionWaiting() const { return m_previewActionWaiting; }
    // The preview's Insert: the whole answer, at once when it is whole, else once it is.
    void insertPreview();
    // The preview's Copy: true when the answer is whole and may be copied now; else the copy
    // waits and previewReadyToCopy() brings the whole answer.
    bool copyPreviewWhenWhole();
    // The preview's text went to the clipboard: into History, as an insertion would be.
    void recordPreviewCopy(const QString &text);
    void openAccessibilitySettings();
    void openUpgradePage();
    // A page of the web front end ("/personas"): opened only when the address is a web page.
    void openFrontendPage(const QString &path);
    void toggleExpanded();
    // The Retry of a failed transcription or generation: the kept recording transcribed again for
    // the same target when the controller still has it, else a new dictation for that target. A
    // History retry tries its own entry again (the words through the rewrite, or the recording)
    // and never starts a dictation.
    void retry();
    // Starting, recording, transcribing, generating, inserting, or the result waiting in the
    // preview.
    bool isDictationUnderWay() const;
    // A recording that History kept for a failed dictation, transcribed by the roads of retry()
    // with the entry's rewrite mode and persona when they are known. No window waits for its
    // text: it takes the entry's place in History and the HUD offers it to copy (transcribed).
    // Whatever the HUD showed goes. Refused (false) while a dictation is under way.
    bool retryRecording(QList<float> samples, const HistoryItem &entry);
    // The HUD's dictation is (or was, until the next reset) such a retry.
    bool isHistoryRetry() const { return m_isHistoryRetry; }
    void reset();
    // The preview's Cancel: the dictation hears of it while the preview still shows, so that
    // words that came but were placed nowhere stay in History with the recording; then reset().
    void dismissPreview();
    void updateAudioLevel(float level);

    void postOpenPreferencesForApp(const QString &bundleId);

Q_SIGNALS:
    // Each is emitted on every assignment, also when the value does not change.
    void stateChanged();
    void isExpandedChanged();
    void audioLevelChanged();
    void audioLevelHistoryChanged();
    void streamingPreviewTextChanged();
    void isStreamingPreviewChanged();
    void previewActionWaitingChanged();
    // A Copy pressed while the answer streamed: the whole answer is here.
    void previewReadyToCopy(const QString &text);
    void fallbackNoticeChanged();
    void sessionPersonaIdChanged();
    void sessionKnowledgeCardIdsChanged();
    void selectedRewriteModeChanged();
    void selectedPersonaChanged();
    void knowledgeCardsChanged();
    void selectedKnowledgeCardIdsChanged();
    void personasChanged();
    void sessionIncludeSelectionChanged();
    void sessionIncludeClipboardChanged();
    void sessionIncludeScreenOCRChanged();

private:
    enum class Dismissal { cancelled, inserted };

    void finishInsertion(const DictationSessionController *controller, bool success);
    void dismissIfStillCancelled();
    void dismissIfStillInserted();
    void scheduleDismissal(Dismissal dismissal);
    static QCoro::Task<> dismissLater(QPointer<DictationHUDViewModel> self, Dependencies::Sleeper sleep,
                                      Dismissal dismissal);
    static QCoro::Task<> runInsertion(QPointer<DictationHUDViewModel> self,
                                      std::shared_ptr<DictationSessionController> controller, QString text);
    void call(const Callback &callback) const;

    void loadCachedPersonas();
    void applyFetchedPersonas(const QList<PersonaResponse> &fetched);
    void applyKnowledgeCards(const QString &personaId, const QList<KnowledgeCardResponse> &cards);
    void handleKnowledgeCardFailure(const QString &personaId, std::exception_ptr error);
    void clearGlobalDefaultPersona(const QString &personaId);
    void showSavedForAppToast();
    bool hasBundleTarget() const { return m_target && !m_target->bundleId.isEmpty(); }
    static QCoro::Task<> fetchPersonas(QPointer<DictationHUDViewModel> self);
    static QCoro::Task<> fetchKnowledgeCards(QPointer<DictationHUDViewModel> self, QString personaId);

    void setIsExpanded(bool value);
    void setAudioLevel(float value);
    void setAudioLevelHistory(QList<float> value);
    void setStreamingPreviewText(const QString &value);
    void setIsStreamingPreview(bool value);
    void setPreviewActionWaiting(std::optional<PreviewAction> value);
    void runPreviewActionWaiting();

    Dependencies m_dependencies;
    DictationState m_state;
    bool m_isExpanded = false;
    float m_audioLevel = 0;
    QList<float> m_audioLevelHistory;
    QString m_streamingPreviewText;
    bool m_isStreamingPreview = false;
    std::optional<PreviewAction> m_previewActionWaiting;
    bool m_holdsResultForPreview = false;
    QString m_textKeptInField;
    bool m_isHistoryRetry = false;
    std::optional<QString> m_fallbackNotice;
    std::optional<QString> m_sessionPersonaId;
    DictationRewriteMode m_selectedRewriteMode = DictationRewriteMode::polish;
    QList<PersonaResponse> m_personas;
    std::optional<PersonaResponse> m_selectedPersona;
    QStringList m_sessionKnowledgeCardIds;
    QList<KnowledgeCardResponse> m_knowledgeCards;
    QSet<QString> m_selectedKnowledgeCardIds;
    bool m_sessionIncludeSelection = true;
    bool m_sessionIncludeClipboard = true;
    bool m_sessionIncludeScreenOCR = false;
    ClipboardContextMode m_clipboardContextMode = ClipboardContextMode::recentOnly;
    std::optional<DictationTarget> m_target;
    std::shared_ptr<DictationSessionController> m_sessionController;
    bool m_isLoadingDefaults = false;
};

} // namespace quill
