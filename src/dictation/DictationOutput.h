// What every path of a dictation shares at its end: inserting a whole text into the target,
// recording the result in the history, the leading space of the first streamed piece, the
// snippet expanders and token detokenizers, and learning the vocabulary a transcript confirmed.
#pragma once

#include "platform/RunningApplication.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace quill {

class DictationSessionControllerImpl;

class DictationOutput
{
public:
    struct HistoryMetadata
    {
        std::optional<QString> rewriteMode;
        std::optional<QString> personaName;
        std::optional<QStringList> knowledgeCardNames;
    };

    static constexpr std::chrono::milliseconds activationSettleDelay {100};
    static constexpr std::chrono::milliseconds insertedDismissDelay {900};
    static constexpr qsizetype minimumStreamBufferLimit = 32;
    static constexpr qsizetype streamBufferSlack = 8;
    static constexpr qsizetype tokenStreamBufferLimit = 20;

    // What a history entry holds: a result, or the transcript of a rewrite that failed.
    enum class Entry { result, transcriptOfFailedRewrite };

    // The application that takes the dictation's text. One started without a target (the tray
    // menu's "Start Dictation") writes into the window in front when its text goes in, the one
    // the menu handed the focus back to; that application then is its target, for the history
    // too. Absent when there is neither.
    static std::optional<RunningApplication> insertionTarget(DictationSessionControllerImpl &controller);
    // Activates the target and pastes text, with the leading space the caret asks for. True when
    // it was pasted; false when cancelled (nothing recorded), without a target, or when the
    // target is gone, did not come to the front or took no paste: the text is then recorded all
    // the same, for the HUD's Copy and the history have it.
    static QCoro::Task<bool> insertText(std::shared_ptr<DictationSessionControllerImpl> controller, QString text);
    // A history save that fails is reported once, until a save succeeds again.
    static void addHistoryEntry(DictationSessionControllerImpl &controller, const QString &text,
                                const std::optional<RunningApplication> &app, Entry entry = Entry::result);
    // Every road of transcription failed: the recording, and what the service heard of it, go
    // into the history (once, however often a retry fails) and stay for the HUD's Retry; what
    // was heard is the HUD's Copy. The HUD shows the transcription error.
    static void failTranscription(DictationSessionControllerImpl &controller);
    // The recording, and what the service heard of it, in the history with Retry, as cancelled by
    // the user or as failed, unless an entry of this dictation already keeps it (which then says
    // how this attempt ended). True when History has it.
    enum class Ending { failed, cancelled };
    static bool keepRecordingInHistory(DictationSessionControllerImpl &controller, Ending ending);
    // The device's transcript outlives a rewrite that failed: the HUD's Copy offers it and the
    // history records it.
    static void keepTranscriptOfFailedRewrite(DictationSessionControllerImpl &controller, const QString &transcript);
    static HistoryMetadata historyMetadata(const DictationSessionControllerImpl &controller);
    static QString applySmartPaste(DictationSessionControllerImpl &controller, const QString &piece);
    static void setupSnippetExpanders(DictationSessionControllerImpl &controller);
    static QString flushSnippetStreamExpander(DictationSessionControllerImpl &controller);
    static void setupSnippetTokenDetokenizers(DictationSessionControllerImpl &controller);
    static void recordLearnedHints(DictationSessionControllerImpl &controller, const QString &transcript);

    // Why the words of a dictation with no window to go to stayed out.
    static inline const QString noWindowReason = QStringLiteral("No window was in front to take the words.");
    // Told when typing stopped because the user went on in another window.
    static inline const QString targetLeftNotice = QStringLiteral("Window changed: text is in History");

    // The end of a dictation that typed its result itself: the HUD shows it inserted (or that
    // none of it went in), records it, and hides 0.9 s later unless another dictation has the
    // HUD by then. targetLeft: the typing stopped because the user went on in another window;
    // the HUD then offers the whole text to copy, as after a failed insertion, and says why.
    // After a cancel the HUD keeps the cancel; a text that went in whole all the same takes the
    // place of the recording the cancel kept in History for Retry.
    static QCoro::Task<> finishStreamedResult(std::shared_ptr<DictationSessionControllerImpl> controller,
                                              QString handedText, QString insertedText, bool targetLeft = false);
};

} // namespace quill
