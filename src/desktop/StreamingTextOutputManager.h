// Types text into the target while it is still arriving: appended text is buffered and flushed in
// small bursts by one timer. A burst goes in through the accessibility interface (replacing the
// selection of the element focused when the dictation began) while that works, the first one
// checked by the element's character count; otherwise, and for good after the first failure, it
// is pasted, each after the target fetched the one before. The clipboard is backed up at start (no
// burst goes in before the backup is in) and restored after the end or a cancel. Once the user has
// gone on in another window (the element's window is behind, or the target is no longer in front
// after text went in), the stream stops: nothing is activated, and nothing is typed where the user
// now is.
//
// A take-back deletes each part the way it went in: a range of the element for what the
// accessibility interface inserted, wherever the focus is by then; BackSpaces for what was pasted,
// only while the target is in front (it is never brought back) and the captured element has the
// focus with the caret right behind that text, one at a time, each checked in the field (a
// BackSpace deletes a code point in some toolkits, a whole character in others).
#pragma once

#include "desktop/StreamingTextOutput.h"
#include "desktop/TextOutputManager.h"
#include "platform/AccessibilityClient.h"
#include "platform/Workspace.h"

#include <QTimer>

#include <chrono>
#include <memory>

namespace quill {

// The waits of streamed insertion.
struct StreamingTextOutputTimings
{
    std::chrono::milliseconds firstFlush {5};
    // Counted from the end of the previous flush.
    std::chrono::milliseconds flushInterval {75};
    std::chrono::milliseconds afterActivation {20};
    std::chrono::milliseconds afterPaste {50};
    std::chrono::milliseconds pasteWaitStep {5};
    std::chrono::milliseconds beforeFinalFlush {150};
    // A pasted burst that the target hasn't fetched this long after the chord counts as not
    // inserted, and the stream stops: the next write would replace it unread.
    std::chrono::milliseconds fetchBound {1000};
    // A BackSpace of a take-back that the field doesn't show taken within this counts as lost.
    std::chrono::milliseconds keyEchoBound {1000};
};

class StreamingTextOutputManager final : public StreamingTextOutput,
                                         public std::enable_shared_from_this<StreamingTextOutputManager>
{
public:
    using Timings = StreamingTextOutputTimings;

    // Create with std::make_shared: a timer's flush keeps the manager alive while it runs.
    StreamingTextOutputManager(RunningApplication targetApp, std::optional<AccessibilityElement> focusedElement,
                               TextOutputManager &textOutputManager, AccessibilityClient &accessibility,
                               Workspace &workspace, Timings timings = {});
    ~StreamingTextOutputManager() override;

    // What the session controller uses to make one per streamed output.
    static StreamingTextOutputFactory factory(TextOutputManager &textOutputManager, AccessibilityClient &accessibility,
                                              Workspace &workspace, Timings timings = {});

    void start() override;
    void append(const QString &text) override;
    QCoro::Task<> finish() override;
    void cancel() override;
    QString totalInsertedText() const override { return m_totalInsertedText; }
    QString handedText() const override { return m_handedText; }
    bool allTextInserted() const override { return !m_failed; }
    bool targetLeft() const override { return m_targetLeft; }
    QCoro::Task<> waitForPendingInsertion() override;
    void learnFocusedElement(const AccessibilityElement &element) override;
    QCoro::Task<TakeBack> takeBack(qsizetype keep) override;

    bool isPasting() const { return m_isPasting; }
    bool isCancelled() const { return m_isCancelled; }
    bool usesAccessibilityInsert() const { return m_useAXInsert; }
    bool isFlushPending() const { return m_flushTimer.isActive(); }

    QCoro::Task<> flush();

private:
    // Takes the clipboard's backup, then flushes what came meanwhile.
    QCoro::Task<> takeClipboardBackup();
    void startFlushTimer();
    void scheduleFlush(std::chrono::milliseconds delay);
    void onFlushTimer();
    // Inserts through the accessibility interface; true when the burst is in (or will land).
    QCoro::Task<bool> insertByAccessibility(QString text);
    // Pastes; false when it could not (the stream then stops).
    QCoro::Task<bool> insertByPaste(QString text);
    void noteInserted(const QString &text, bool byAccessibility, std::optional<int> offset);
    // Deletes the end of the last part, from `from` on; how many of its units are gone.
    QCoro::Task<qsizetype> eraseByAccessibility(qsizetype from);
    QCoro::Task<qsizetype> eraseByKeys(qsizetype from);
    // The target's window when it has one; otherwise keys go to whatever is in front.
    std::optional<RunningApplication> keyTarget() const;

    // A stretch of the inserted text that went in one way, in order.
    struct Part
    {
        QString text;
        bool byAccessibility = false;
        // Where it starts in the element (accessibility only); absent when not known.
        std::optional<int> offset;
    };

    RunningApplication m_targetApp;
    std::optional<AccessibilityElement> m_focusedElement;
    TextOutputManager &m_textOutputManager;
    AccessibilityClient &m_accessibility;
    Workspace &m_workspace;
    Timings m_timings;

    QString m_buffer;
    QTimer m_flushTimer;
    bool m_isFirstFlush = true;
    bool m_isCancelled = false;
    bool m_hasStarted = false;
    bool m_isPasting = false;
    bool m_didMarkFirstInsert = false;
    bool m_failed = false;
    bool m_targetLeft = false;
    std::optional<TextOutputManager::ClipboardBackupToken> m_clipboardBackup;
    // Set from start() until the backup is in.
    bool m_awaitingBackup = false;
    bool m_useAXInsert;
    bool m_askedForField = false; // the field was looked for at the first burst
    bool m_axInsertVerified = false;
    QString m_totalInsertedText;
    // m_totalInsertedText, part by part.
    QList<Part> m_parts;
    std::optional<int> m_lastInsertOffset;
    QString m_handedText;
    // The burst the target didn't fetch in time; counted after all if it fetches it before the
    // restore.
    QString m_unfetchedText;
    // Set while the manager lives; coroutines check it after each wait.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quill
