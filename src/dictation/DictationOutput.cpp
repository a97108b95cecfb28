#include "dictation/DictationOutput.h"

#include "desktop/SmartSpacing.h"
#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationSessionControllerImpl.h"
#include "dictation/TaskHelpers.h"
#include "platform/EnumTraits.h"
#include "service/WavEncoder.h"
#include "settings/AppConfigStore.h"
#include "settings/DebugLog.h"
#include "settings/DictationLatencyTracker.h"
#include "settings/Graphemes.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "speech/STTHintGenerator.h"
#include "speech/STTLearnedHintStore.h"

namespace quill {

std::optional<RunningApplication> DictationOutput::insertionTarget(DictationSessionControllerImpl &controller)
{
    DictationHUDViewModel *viewModel = controller.viewModel();
    if (!viewModel)
        return std::nullopt;
    if (viewModel->target())
        return viewModel->target()->app;
    const auto &frontmost = controller.services().frontmostApplication;
    const std::optional<RunningApplication> front = frontmost ? frontmost() : std::nullopt;
    if (front)
        viewModel->adoptTarget(*front);
    return front;
}

namespace {

// The application a failed insertion was for, as a sentence begins with it.
QString windowName(const std::optional<RunningApplication> &app)
{
    return app && !app->displayName.isEmpty() ? app->displayName : QStringLiteral("The window");
}

} // namespace

QCoro::Task<bool> DictationOutput::insertText(std::shared_ptr<DictationSessionControllerImpl> controller, QString text)
{
    DictationSession &session = controller->session();
    const DictationSessionServices &services = controller->services();
    if (session.isCancelled)
        co_return false;
    // Any Cancel from here on means this text is no longer wanted.
    const quint64 cancels = controller->cancels();
    DictationHUDViewModel *viewModel = controller->viewModel();
    if (!viewModel)
        co_return false;
    // The text the user would have got: kept for the HUD's Copy and recorded, whatever stops it.
    session.lastGeneratedText = text;
    session.insertionFailure.reset();
    session.insertionReachedOutput = false;
    if (session.isHistoryRetry) {
        // Meant for no window: History and the HUD's Copy are where it goes.
        addHistoryEntry(*controller, text, std::nullopt);
        co_return true;
    }
    // Words a broken stream typed stayed in the field: only what follows them goes in.
    const std::optional<QString> rest = viewModel->restAfterTextKeptInField(text);
    DictationLatencyTracker &latency = DictationLatencyTracker::shared();
    latency.beginPhase(DictationPhase::textInsertion);
    const std::optional<RunningApplication> target = insertionTarget(*controller);
    if (!target) {
        debugLog("❌ No target app for insertion");
        session.insertionFailure = noWindowReason;
        addHistoryEntry(*controller, text, std::nullopt);
        co_return false;
    }
    const RunningApplication app = *target;
    if (services.isTerminated(app)) {
        debugLog("❌ Target app is no longer running");
        session.insertionFailure = QStringLiteral("%1 closed before the words could go in.").arg(windowName(app));
        addHistoryEntry(*controller, text, app);
        co_return false;
    }
    const bool activated = co_await services.activate(app);
    if (!activated) {
        debugLog("❌ Failed to activate target app");
        session.insertionFailure = QStringLiteral("%1 didn't come to the front.").arg(windowName(app));
        addHistoryEntry(*controller, text, app);
        co_return false;
    }
    try {
        co_await services.sleep(activationSettleDelay);
    } catch (...) {
        // An interrupted wait counts as elapsed.
    }
    if (session.isCancelled)
        co_return false;

    const QString spaced = applyingLeadingSpace(text, session.textBeforeCursor);
    // The insertion may wait for its turn behind others (a stream still typing): a Cancel
    // meanwhile takes it out of the line, and what the Cancel kept stays as it is.
    const std::weak_ptr<DictationSessionControllerImpl> weak = controller;
    const auto stillWanted = [weak, cancels] {
        const std::shared_ptr<DictationSessionControllerImpl> alive = weak.lock();
        return alive && alive->cancels() == cancels;
    };
    const auto insert = [&services, &app, &stillWanted](const QString &piece) {
        return services.insertWholeTextWhileWanted ? services.insertWholeTextWhileWanted(piece, app, stillWanted)
                                                   : services.insertWholeText(piece, app);
    };
    bool pasted = true;
    session.insertionReachedOutput = !rest || !rest->isEmpty();
    if (!rest)
        pasted = co_await insert(spaced);
    else if (!rest->isEmpty())
        pasted = co_await insert(*rest);
    if (!stillWanted() && !pasted) {
        debugLog("📋 Insertion cancelled before it began: nothing went in");
        co_return false;
    }
    latency.endPhase(DictationPhase::textInsertion);
    latency.logSummary();
    addHistoryEntry(*controller, spaced, app);
    // Nothing went in (no synthetic input, or the target lost the front): the HUD says so and
    // offers the text for copying instead of claiming it was inserted.
    if (!pasted) {
        debugLog("❌ Paste did not reach the target app");
        controller->session().insertionFailure = QStringLiteral("%1 didn't take the words.").arg(windowName(app));
        co_return false;
    }
    co_return true;
}

namespace {

std::optional<QString> present(const QString &value) { return value.isEmpty() ? std::nullopt : std::optional(value); }

// Once per streak of failures: every dictation of a full disk would say it again.
void reportHistorySave(DictationSessionControllerImpl &controller, bool saved, bool wasFailing)
{
    if (saved || wasFailing)
        return;
    if (DictationHUDViewModel *viewModel = controller.viewModel()) {
        const QString reason = controller.services().history->saveError().value_or(QString());
        viewModel->showToast(QStringLiteral("Couldn't save your history")
                             + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    }
}

} // namespace

void DictationOutput::addHistoryEntry(DictationSessionControllerImpl &controller, const QString &text,
                                      const std::optional<RunningApplication> &app, Entry entry)
{
    HistoryMetadata metadata;
    if (entry == Entry::result)
        metadata = historyMetadata(controller);
    else
        metadata.rewriteMode = toRaw(DictationRewriteMode::transcriptionOnly);
    if (text.trimmed().isEmpty()) {
        debugLog("📜 History: skipping empty/whitespace text");
        return;
    }
    HistoryStore &history = *controller.services().history;
    std::optional<QString> bundleId = app ? present(app->identifier) : std::nullopt;
    std::optional<QString> appName = app ? present(app->displayName) : std::nullopt;
    const DictationSession &session = controller.session();
    // A retry from History has no window of its own, and a dictation cancelled while its text went
    // in may have left the HUD by now: its entry stands where the failed one did, for the same
    // application, with the same persona and cards (and, after a cancel, the same mode).
    if (const std::optional<HistoryItem> failed
        = (session.isHistoryRetry || session.isCancelled) && session.failedHistoryEntry
            ? history.item(*session.failedHistoryEntry)
            : std::nullopt) {
        bundleId = failed->sourceAppBundleId;
        appName = failed->sourceAppName;
        if (entry == Entry::result) {
            metadata.personaName = failed->personaName;
            metadata.knowledgeCardNames = failed->knowledgeCardNames;
            if (session.isCancelled)
                metadata.rewriteMode = failed->rewriteMode;
        }
    }
    controller.session().resultInHistory = true;
    const bool wasFailing = history.saveError().has_value();
    bool saved
        = history.add(text, bundleId, appName, metadata.rewriteMode, metadata.personaName, metadata.knowledgeCardNames);
    // Added at the front.
    const std::optional<QUuid> added
        = history.items().isEmpty() ? std::nullopt : std::optional(history.items().first().id);
    // A retry came through: its text stands for the dictation, and the failure with it goes.
    if (const std::optional<QUuid> failed = std::exchange(controller.session().failedHistoryEntry, std::nullopt)) {
        if (history.item(*failed))
            saved = history.remove(*failed) && saved;
    }
    // A History retry whose rewrite failed again stands in History as its transcript: Retry
    // rewrites it, and the answer takes that entry's place.
    if (entry == Entry::transcriptOfFailedRewrite && session.isHistoryRetry)
        controller.session().failedHistoryEntry = added;
    reportHistorySave(controller, saved, wasFailing);
}

bool DictationOutput::keepRecordingInHistory(DictationSessionControllerImpl &controller, Ending ending)
{
    DictationSession &session = controller.session();
    const std::optional<QList<float>> &recording = session.lastRecordedSamples;
    if (!recording || recording->isEmpty())
        return false;
    HistoryStore &history = *controller.services().history;
    // A retry that failed again or was cancelled: the entry of the first attempt stands for it,
    // and says how the latest one ended.
    if (const std::optional<HistoryItem> kept
        = session.failedHistoryEntry ? history.item(*session.failedHistoryEntry) : std::nullopt) {
        const bool wasFailing = history.saveError().has_value();
        if (kept->transcriptionFailed && kept->cancelled != (ending == Ending::cancelled)) {
            const bool saved = history.setCancelled(*session.failedHistoryEntry, ending == Ending::cancelled);
            reportHistorySave(controller, saved, wasFailing);
        }
        return true;
    }
    const QString heard = session.receivedTranscription.value_or(session.heardTranscript.value_or(QString()));
    if (!heard.trimmed().isEmpty())
        session.lastGeneratedText = heard;
    const DictationHUDViewModel *viewModel = controller.viewModel();
    const HistoryMetadata metadata = historyMetadata(controller);
    HistoryItem details;
    details.text = heard.trimmed().isEmpty() ? QString() : heard;
    if (viewModel && viewModel->target()) {
        details.sourceAppBundleId = present(viewModel->target()->app.identifier);
        details.sourceAppName = present(viewModel->target()->app.displayName);
    }
    details.rewriteMode = metadata.rewriteMode;
    details.personaName = metadata.personaName;
    details.knowledgeCardNames = metadata.knowledgeCardNames;
    details.cancelled = ending == Ending::cancelled;
    const bool wasFailing = history.saveError().has_value();
    QUuid id;
    const bool saved = history.addFailedTranscription(details, makeWAVData(*recording).value_or(QByteArray()), &id);
    session.failedHistoryEntry = id;
    debugLog("📜 Kept the dictation's recording in History");
    reportHistorySave(controller, saved, wasFailing);
    return true;
}

void DictationOutput::failTranscription(DictationSessionControllerImpl &controller)
{
    if (controller.session().isCancelled)
        return;
    keepRecordingInHistory(controller, Ending::failed);
    if (DictationHUDViewModel *viewModel = controller.viewModel())
        viewModel->handleError(DictationError::transcriptionFailed());
}

void DictationOutput::keepTranscriptOfFailedRewrite(DictationSessionControllerImpl &controller,
                                                    const QString &transcript)
{
    controller.session().lastGeneratedText = transcript;
    controller.session().transcriptOfFailedRewrite = transcript;
    const DictationHUDViewModel *viewModel = controller.viewModel();
    const std::optional<RunningApplication> app
        = viewModel && viewModel->target() ? std::optional(viewModel->target()->app) : std::nullopt;
    addHistoryEntry(controller, transcript, app, Entry::transcriptOfFailedRewrite);
}

DictationOutput::HistoryMetadata DictationOutput::historyMetadata(const DictationSessionControllerImpl &controller)
{
    const DictationHUDViewModel *viewModel = controller.viewModel();
    if (!viewModel)
        return {};
    HistoryMetadata metadata;
    metadata.rewriteMode = toRaw(viewModel->selectedRewriteMode());
    if (viewModel->selectedPersona())
        metadata.personaName = viewModel->selectedPersona()->name;
    QStringList names;
    for (const KnowledgeCardResponse &card : viewModel->knowledgeCards()) {
        if (viewModel->selectedKnowledgeCardIds().contains(card.knowledgeCardId))
            names.append(card.name);
    }
    if (!names.isEmpty())
        metadata.knowledgeCardNames = names;
    return metadata;
}

QString DictationOutput::applySmartPaste(DictationSessionControllerImpl &controller, const QString &piece)
{
    DictationSession &session = controller.session();
    if (session.hasAppliedLeadingSpace || piece.isEmpty())
        return piece;
    session.hasAppliedLeadingSpace = true;
    const QString result = applyingLeadingSpace(piece, session.textBeforeCursor);
    debugLog("📍 Smart paste: piece='" + graphemePrefix(piece, 20).toString() + "' before='"
             + (session.textBeforeCursor
                    ? session.textBeforeCursor->mid(graphemeSuffixStart(*session.textBeforeCursor, 10))
                    : QStringLiteral("nil"))
             + "' space=" + (result.size() != piece.size() ? QStringLiteral("yes") : QStringLiteral("no")) + " result='"
             + graphemePrefix(result, 25).toString() + "'");
    return result;
}

void DictationOutput::setupSnippetExpanders(DictationSessionControllerImpl &controller)
{
    DictationSession &session = controller.session();
    const DictationSessionServices &services = controller.services();
    session.snippetExpander.reset();
    session.snippetStreamExpander.reset();
    if (!services.config->globalDefaults().snippetsEnabled)
        return;
    const QList<Snippet> snippets = services.snippets->enabledSnippets();
    if (snippets.isEmpty())
        return;
    SnippetExpander expander(snippets);
    if (!expander.hasRegex())
        return;
    const qsizetype limit = std::max(expander.maxTriggerLength() + streamBufferSlack, minimumStreamBufferLimit);
    session.snippetStreamExpander.emplace(expander, limit);
    session.snippetExpander.emplace(std::move(expander));
}

QString DictationOutput::flushSnippetStreamExpander(DictationSessionControllerImpl &controller)
{
    DictationSession &session = controller.session();
    if (!session.snippetStreamExpander)
        return {};
    return session.snippetStreamExpander->flush();
}

void DictationOutput::setupSnippetTokenDetokenizers(DictationSessionControllerImpl &controller)
{
    DictationSession &session = controller.session();
    const DictationSessionServices &services = controller.services();
    session.snippetTokenDetokenizer.reset();
    session.snippetTokenStreamDetokenizer.reset();
    if (!services.config->globalDefaults().snippetsEnabled)
        return;
    const QList<Snippet> snippets = services.snippets->enabledSnippets();
    if (snippets.isEmpty())
        return;
    SnippetTokenDetokenizer detokenizer(snippets);
    if (!detokenizer.isActive())
        return;
    session.snippetTokenStreamDetokenizer.emplace(detokenizer, tokenStreamBufferLimit);
    session.snippetTokenDetokenizer.emplace(std::move(detokenizer));
}

void DictationOutput::recordLearnedHints(DictationSessionControllerImpl &controller, const QString &transcript)
{
    const DictationSession &session = controller.session();
    const DictationSessionServices &services = controller.services();
    if (!services.config->globalDefaults().learnVocabularyHints || transcript.isEmpty() || !session.resolvedHints
        || session.resolvedHints->terms.isEmpty())
        return;
    const DictationHUDViewModel *viewModel = controller.viewModel();
    QString bundleId = QStringLiteral("unknown");
    if (viewModel && viewModel->target() && !viewModel->target()->bundleId.isEmpty())
        bundleId = viewModel->target()->bundleId;
    const QStringList found = STTHintGenerator::matchedTerms(session.resolvedHints->terms, transcript);
    if (found.isEmpty())
        return;
    detachTask(services.learnedHints->recordHits(found, bundleId), "Recording learned hints");
}

QCoro::Task<> DictationOutput::finishStreamedResult(std::shared_ptr<DictationSessionControllerImpl> controller,
                                                    QString handedText, QString insertedText, bool targetLeft)
{
    // A cancel that came while the text went in stands: what was typed stays where it is, and
    // the HUD keeps the cancel rather than claiming an insertion.
    if (controller->session().isCancelled) {
        // All of it went in before the cancel could stop it: the dictation did not fail, and its
        // text takes the place of the recording the cancel kept in History for Retry.
        const DictationSession &session = controller->session();
        if (session.failedHistoryEntry && !handedText.trimmed().isEmpty() && insertedText == handedText)
            addHistoryEntry(*controller, handedText, std::nullopt);
        co_return;
    }
    controller->session().lastGeneratedText = handedText;
    DictationHUDViewModel *viewModel = controller->viewModel();
    const bool noneWentIn = !handedText.trimmed().isEmpty() && insertedText.trimmed().isEmpty();
    if (viewModel) {
        addHistoryEntry(*controller, handedText,
                        viewModel->target() ? std::optional(viewModel->target()->app) : std::nullopt);
    }
    if (targetLeft && !handedText.trimmed().isEmpty()) {
        // What went in stays; the rest waits where a failed insertion's text does, and the HUD
        // over the user's new window stays out of its way (it never takes the focus).
        debugLog("⚠️ The user went on in another window; the streamed text stopped there");
        if (viewModel) {
            viewModel->handleError(DictationError::insertionFailed(
                QStringLiteral("You went on in another window before all the words went in.")));
            viewModel->showToast(targetLeftNotice);
        }
        co_return;
    }
    if (noneWentIn) {
        // Nothing reached the target: the HUD says so, and its Copy action has the whole text.
        debugLog("❌ None of the streamed text reached the target app");
        if (viewModel) {
            const std::optional<QString> problem = controller->insertionProblem();
            const std::optional<RunningApplication> app
                = viewModel->target() ? std::optional(viewModel->target()->app) : std::nullopt;
            viewModel->handleError(DictationError::insertionFailed(
                problem   ? problem
                    : app ? QStringLiteral("%1 didn't take any of the words.").arg(windowName(app))
                          : noWindowReason));
        }
        co_return;
    }
    if (viewModel)
        viewModel->setState(DictationState::inserted());

    const std::weak_ptr<DictationSessionControllerImpl> weak = controller;
    const QPointer<DictationHUDViewModel> guardedViewModel = viewModel;
    const auto sleep = controller->services().sleep;
    controller.reset();
    try {
        co_await sleep(insertedDismissDelay);
    } catch (...) {
        // An interrupted wait counts as elapsed.
    }
    // Another dictation may hold the HUD by now: it is left alone.
    const auto self = weak.lock();
    if (!guardedViewModel || !self || !guardedViewModel->state().is(DictationState::Kind::inserted)
        || guardedViewModel->sessionController().get() != static_cast<DictationSessionController *>(self.get()))
        co_return;
    guardedViewModel->reset();
    if (guardedViewModel && guardedViewModel->onDismiss)
        guardedViewModel->onDismiss();
}

} // namespace quill
