#include "desktop/StreamingTextOutputManager.h"

#include "desktop/PreciseSleep.h"
#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace quill {

namespace {
// A task nobody awaits: it reports what it throws instead of losing it.
QCoro::Task<> runDetached(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        debugLog(QStringLiteral("⚠️ Streamed insertion failed:"), QString::fromUtf8(error.what()));
    } catch (...) {
        debugLog(QStringLiteral("⚠️ Streamed insertion failed"));
    }
}

QCoro::Task<> flushHolding(std::shared_ptr<StreamingTextOutputManager> self) { co_await self->flush(); }

QCoro::Task<> restoreLater(TextOutputManager *manager, TextOutputManager::ClipboardBackupToken token)
{
    co_await manager->restoreClipboardAfterDelay(std::move(token));
}

// Accessibility counts characters as code points.
int codePointCount(const QString &text) { return int(text.toUcs4().size()); }
} // namespace

StreamingTextOutputManager::StreamingTextOutputManager(RunningApplication targetApp,
                                                       std::optional<AccessibilityElement> focusedElement,
                                                       TextOutputManager &textOutputManager,
                                                       AccessibilityClient &accessibility, Workspace &workspace,
                                                       Timings timings)
    : m_targetApp(std::move(targetApp))
    , m_focusedElement(std::move(focusedElement))
    , m_textOutputManager(textOutputManager)
    , m_accessibility(accessibility)
    , m_workspace(workspace)
    , m_timings(timings)
    , m_useAXInsert(m_focusedElement.has_value())
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_flushTimer, &QTimer::timeout, [this] { onFlushTimer(); });
}

StreamingTextOutputManager::~StreamingTextOutputManager()
{
    *m_alive = false;
    // A backup still held is handed back by the token itself, after the restore delay.
}

StreamingTextOutputFactory StreamingTextOutputManager::factory(TextOutputManager &textOutputManager,
                                                               AccessibilityClient &accessibility, Workspace &workspace,
                                                               Timings timings)
{
    return [&textOutputManager, &accessibility, &workspace,
            timings](const RunningApplication &target, const std::optional<AccessibilityElement> &focusedElement) {
        return std::make_shared<StreamingTextOutputManager>(target, focusedElement, textOutputManager, accessibility,
                                                            workspace, timings);
    };
}

void StreamingTextOutputManager::start()
{
    if (m_hasStarted)
        return;
    m_isCancelled = false;
    m_hasStarted = true;
    m_textOutputManager.beginInsertion();
    startFlushTimer();
    // Nothing is written or pasted before the backup is in.
    m_awaitingBackup = true;
    runDetached(takeClipboardBackup());
    debugLog(QStringLiteral("📝 StreamingTextOutputManager: Started streaming to ")
             + (m_targetApp.displayName.isEmpty() ? QStringLiteral("unknown") : m_targetApp.displayName));
}

QCoro::Task<> StreamingTextOutputManager::takeClipboardBackup()
{
    const std::weak_ptr<bool> alive = m_alive;
    TextOutputManager::ClipboardBackupToken token = co_await m_textOutputManager.backupClipboard();
    // Gone meanwhile: the token hands the backup back by itself.
    if (alive.expired())
        co_return;
    m_awaitingBackup = false;
    if (m_isCancelled) {
        if (token.isValid()) {
            m_textOutputManager.cancel(token);
            runDetached(restoreLater(&m_textOutputManager, std::move(token)));
        }
        co_return;
    }
    if (!token.isValid()) {
        // The backups were handed back at quit: nothing more goes in.
        m_failed = true;
        m_buffer.clear();
        m_flushTimer.stop();
        co_return;
    }
    m_clipboardBackup = std::move(token);
    if (!m_buffer.isEmpty())
        scheduleFlush(m_timings.firstFlush);
}

void StreamingTextOutputManager::append(const QString &text)
{
    if (!m_hasStarted || m_isCancelled)
        return;
    m_handedText += text;
    if (m_failed)
        return;
    m_buffer += text;
    if (m_isFirstFlush && !m_buffer.isEmpty()) {
        m_isFirstFlush = false;
        scheduleFlush(m_timings.firstFlush);
    }
}

void StreamingTextOutputManager::startFlushTimer() { scheduleFlush(m_timings.flushInterval); }

void StreamingTextOutputManager::scheduleFlush(std::chrono::milliseconds delay)
{
    // One timer: starting it again replaces the pending flush.
    m_flushTimer.start(delay);
}

void StreamingTextOutputManager::onFlushTimer()
{
    if (m_isCancelled)
        return;
    std::shared_ptr<StreamingTextOutputManager> self = weak_from_this().lock();
    if (self)
        runDetached(flushHolding(std::move(self)));
    else
        runDetached(flush());
}

QCoro::Task<bool> StreamingTextOutputManager::insertByAccessibility(QString text)
{
    const std::weak_ptr<bool> alive = m_alive;
    const AccessibilityElement element = *m_focusedElement;
    std::optional<int> before;
    if (!m_axInsertVerified) {
        before = co_await m_accessibility.characterCount(element);
        if (alive.expired())
            co_return false;
    }
    // Asked now of the display server, which knows the target's window when there is one.
    const bool inFront = m_targetApp.window != 0 && m_workspace.isActive(m_targetApp);
    const AccessibilityClient::Replacement replacement
        = co_await m_accessibility.replaceSelection(element, text, inFront);
    if (alive.expired())
        co_return false;
    m_lastInsertOffset = replacement.offset;
    using Result = AccessibilityClient::Replacement::Result;
    if (replacement.result == Result::timedOut) {
        // No refusal: the element may still apply it, so pasting it too could type it twice. This
        // burst counts as in; the next ones are pasted.
        debugLog(QStringLiteral("⚠️ AX insert timed out, pasting from the next burst on"));
        m_useAXInsert = false;
        co_return true;
    }
    if (replacement.result == Result::windowBehind) {
        // Pasting would bring the target back to the front, under the user's hands.
        debugLog(QStringLiteral("⚠️ AX insert: the target's window is behind; stopping"));
        m_targetLeft = true;
        co_return false;
    }
    if (replacement.result == Result::refused) {
        debugLog(QStringLiteral("⚠️ AX insert failed, falling back to clipboard paste"));
        m_useAXInsert = false;
        co_return false;
    }
    if (m_axInsertVerified)
        co_return true;
    const std::optional<int> after = co_await m_accessibility.characterCount(element);
    if (alive.expired())
        co_return false;
    // A replaced selection shrinks the count by its length before the text adds to it.
    if (before && after && *after == *before - replacement.replacedLength + codePointCount(text)) {
        m_axInsertVerified = true;
        debugLog(QStringLiteral("📝 AX insert verified (length"), *before, QStringLiteral("→"), *after,
                 QStringLiteral(")"));
        co_return true;
    }
    debugLog(QStringLiteral("⚠️ AX insert verification failed (length"), before.value_or(-1), QStringLiteral("→"),
             after.value_or(-1), QStringLiteral("), falling back to clipboard paste"));
    m_useAXInsert = false;
    co_return false;
}

QCoro::Task<bool> StreamingTextOutputManager::insertByPaste(QString text)
{
    const std::weak_ptr<bool> alive = m_alive;
    // Without a known window there is nothing to activate or check: paste where the focus is.
    const std::optional<RunningApplication> target
        = m_targetApp.window != 0 ? std::optional<RunningApplication>(m_targetApp) : std::nullopt;
    // Once text went in, the target was in front: it is behind now because the user went on
    // elsewhere, and is not brought back.
    if (target && m_didMarkFirstInsert && !m_workspace.isActive(*target)) {
        m_targetLeft = true;
        co_return false;
    }
    if (target && !m_workspace.isActive(*target)) {
        const bool activated = co_await m_workspace.activate(*target);
        if (alive.expired())
            co_return false;
        Q_UNUSED(activated); // checked right before the chord
        co_await preciseSleep(m_timings.afterActivation);
        if (alive.expired())
            co_return false;
    }
    if (m_isCancelled || !m_clipboardBackup)
        co_return false;
    // The stream's own turn: a cancel meanwhile stops this burst's typing at its next run.
    const TextOutputManager::ClipboardBackupToken turn = *m_clipboardBackup;
    const bool posted = co_await m_textOutputManager.pasteText(turn, text, target);
    if (alive.expired())
        co_return false;
    if (!posted && m_isCancelled && m_textOutputManager.lastTypedLength() > 0) {
        // Cancelled while the burst was typed: what went in before the stop is in.
        noteInserted(text.left(m_textOutputManager.lastTypedLength()), false, std::nullopt);
        co_return false;
    }
    if (!posted) {
        // Refused at the chord because the user went on elsewhere meanwhile.
        if (target && m_didMarkFirstInsert && !m_workspace.isActive(*target))
            m_targetLeft = true;
        co_return false;
    }
    // Typed instead (the clipboard wasn't ours to use): it is in, with nothing to fetch.
    if (m_textOutputManager.lastPasteWasTyped()) {
        noteInserted(text, false, std::nullopt);
        co_return true;
    }
    QElapsedTimer sinceChord;
    sinceChord.start();
    co_await preciseSleep(m_timings.afterPaste);
    if (alive.expired())
        co_return false;
    using std::chrono::milliseconds;
    const milliseconds left = m_timings.fetchBound - milliseconds(sinceChord.elapsed());
    const bool fetched = co_await m_textOutputManager.waitForFetch(turn, std::max(left, milliseconds(0)));
    if (alive.expired())
        co_return false;
    if (!fetched) {
        m_unfetchedText = text;
        co_return false;
    }
    noteInserted(text, false, std::nullopt);
    co_return true;
}

QCoro::Task<> StreamingTextOutputManager::flush()
{
    const std::weak_ptr<bool> alive = m_alive;
    // The backup's arrival flushes what is buffered by then.
    if (m_awaitingBackup)
        co_return;
    const QString text = m_buffer;
    if (text.isEmpty() || m_isCancelled || m_isPasting || m_failed) {
        if (!m_isCancelled && m_hasStarted && !m_failed)
            startFlushTimer();
        co_return;
    }
    m_isPasting = true;
    m_buffer.clear();

    // No field was found as the dictation began (a toolkit may take its window for inactive while
    // the shortcut's key is down): looked for once more as the first text goes in.
    if (!m_focusedElement && !m_askedForField && m_targetApp.processId) {
        m_askedForField = true;
        const std::optional<AccessibilityClient::FieldSnapshot> field
            = co_await m_accessibility.focusedField(m_targetApp, {});
        if (alive.expired())
            co_return;
        if (m_isCancelled) {
            m_isPasting = false;
            co_return;
        }
        if (!m_focusedElement && field && field->element && !field->isPassword()) {
            m_focusedElement = field->element;
            m_useAXInsert = true;
        }
    }
    bool inserted = false;
    if (m_useAXInsert && m_focusedElement) {
        inserted = co_await insertByAccessibility(text);
        if (alive.expired())
            co_return;
        if (inserted)
            noteInserted(text, true, m_lastInsertOffset);
    }
    if (m_targetLeft) {
        // The user went on in another window: nothing more goes in, neither there nor here.
        if (!m_isCancelled) {
            m_failed = true;
            m_buffer.clear();
            m_flushTimer.stop();
        }
    } else if (!inserted) {
        const bool pasted = co_await insertByPaste(text);
        if (alive.expired())
            co_return;
        if (!pasted && !m_isCancelled) {
            // Into another window, or not at all: stop rather than type where the user isn't.
            if (m_targetLeft)
                debugLog(QStringLiteral("⚠️ StreamingTextOutputManager: the user left the target; stopping"));
            else if (m_unfetchedText.isEmpty())
                debugLog(QStringLiteral("⚠️ StreamingTextOutputManager: a burst could not be pasted; stopping"));
            else
                debugLog(QStringLiteral("⚠️ StreamingTextOutputManager: the target didn't fetch a burst in time; "
                                        "stopping"));
            m_failed = true;
            m_buffer.clear();
            m_flushTimer.stop();
        }
        inserted = pasted;
    }
    if (inserted)
        m_didMarkFirstInsert = true;
    if (!m_isCancelled && m_hasStarted && !m_failed)
        startFlushTimer();
    m_isPasting = false;
}

QCoro::Task<> StreamingTextOutputManager::waitForPendingInsertion()
{
    const std::weak_ptr<bool> alive = m_alive;
    while (!alive.expired() && m_isPasting)
        co_await preciseSleep(m_timings.pasteWaitStep);
}

QCoro::Task<> StreamingTextOutputManager::finish()
{
    if (m_isCancelled)
        co_return;
    const std::weak_ptr<bool> alive = m_alive;
    m_flushTimer.stop();
    while (m_isPasting || m_awaitingBackup) {
        co_await preciseSleep(m_timings.pasteWaitStep);
        if (alive.expired())
            co_return;
    }
    // The paste we waited for re-armed the timer as it ended: this flush is ours now.
    m_flushTimer.stop();
    m_hasStarted = false;
    // A cancel while we waited: its own restore is scheduled; nothing more goes in.
    if (m_isCancelled)
        co_return;
    if (m_didMarkFirstInsert && !m_buffer.isEmpty()) {
        co_await preciseSleep(m_timings.beforeFinalFlush);
        if (alive.expired())
            co_return;
    }
    co_await flush();
    if (alive.expired())
        co_return;
    // The restore waits on its own, so that the HUD says "Inserted" with the last burst.
    if (m_clipboardBackup) {
        TextOutputManager::ClipboardBackupToken token = std::move(*m_clipboardBackup);
        m_clipboardBackup.reset();
        const bool fetched = co_await m_textOutputManager.restoreClipboardWhenFetched(std::move(token));
        if (alive.expired())
            co_return;
        // A burst fetched after its own wait went in after all.
        if (fetched && !m_unfetchedText.isEmpty())
            noteInserted(std::exchange(m_unfetchedText, QString()), false, std::nullopt);
    }
    debugLog(QStringLiteral("📝 StreamingTextOutputManager: Completed - inserted"), graphemeCount(m_totalInsertedText),
             QStringLiteral("characters"));
}

void StreamingTextOutputManager::noteInserted(const QString &text, bool byAccessibility, std::optional<int> offset)
{
    m_totalInsertedText += text;
    if (!m_parts.isEmpty()) {
        Part &last = m_parts.last();
        const std::optional<int> end
            = last.byAccessibility && last.offset ? std::optional(*last.offset + int(last.text.size())) : std::nullopt;
        // A burst without a known place is taken to follow the one before; a deletion checks it.
        if (byAccessibility && !offset)
            offset = end;
        if (last.byAccessibility == byAccessibility && (!byAccessibility || (offset && offset == end))) {
            last.text += text;
            return;
        }
    }
    m_parts.append({text, byAccessibility, offset});
}

std::optional<RunningApplication> StreamingTextOutputManager::keyTarget() const
{
    return m_targetApp.window != 0 ? std::optional<RunningApplication>(m_targetApp) : std::nullopt;
}

void StreamingTextOutputManager::learnFocusedElement(const AccessibilityElement &element)
{
    // Only what the take-back checks against: the text keeps going in the way it began.
    if (!m_focusedElement)
        m_focusedElement = element;
}

QCoro::Task<StreamingTextOutput::TakeBack> StreamingTextOutputManager::takeBack(qsizetype keep)
{
    const std::weak_ptr<bool> alive = m_alive;
    keep = std::clamp<qsizetype>(keep, 0, m_totalInsertedText.size());
    // From the end: what stays before a part keeps its place while the part goes.
    while (m_totalInsertedText.size() > keep && !m_parts.isEmpty()) {
        const Part &last = m_parts.last();
        const qsizetype start = m_totalInsertedText.size() - last.text.size();
        const qsizetype from = std::max(keep, start) - start;
        const qsizetype wanted = last.text.size() - from;
        qsizetype gone = 0;
        if (last.byAccessibility)
            gone = co_await eraseByAccessibility(from);
        else
            gone = co_await eraseByKeys(from);
        if (alive.expired())
            co_return TakeBack::leftAlone;
        Part &part = m_parts.last();
        part.text.chop(gone);
        m_totalInsertedText.chop(gone);
        if (part.text.isEmpty())
            m_parts.removeLast();
        if (gone < wanted)
            co_return TakeBack::leftAlone;
    }
    co_return TakeBack::erased;
}

QCoro::Task<qsizetype> StreamingTextOutputManager::eraseByAccessibility(qsizetype from)
{
    const std::weak_ptr<bool> alive = m_alive;
    const Part part = m_parts.last();
    const QString text = part.text.mid(from);
    if (!m_focusedElement || !part.offset) {
        debugLog(QStringLiteral("⚠️ Take-back: where the text went in is not known; leaving it"));
        co_return 0;
    }
    using Deletion = AccessibilityClient::Deletion;
    const Deletion deletion = co_await m_accessibility.deleteText(*m_focusedElement, *part.offset + int(from), text);
    if (alive.expired())
        co_return 0;
    switch (deletion) {
    case Deletion::deleted:
        debugLog(QStringLiteral("🧹 Took back"), graphemeCount(text), QStringLiteral("chars in the field"));
        co_return text.size();
    case Deletion::changed:
        debugLog(QStringLiteral("⚠️ Take-back: the field no longer holds the typed text where it went in; "
                                "leaving it"));
        break;
    case Deletion::refused:
        debugLog(QStringLiteral("⚠️ Take-back: the field refused the deletion; leaving the text"));
        break;
    case Deletion::timedOut:
        debugLog(QStringLiteral("⚠️ Take-back: the field didn't answer the deletion in time"));
        break;
    }
    co_return 0;
}

QCoro::Task<qsizetype> StreamingTextOutputManager::eraseByKeys(qsizetype from)
{
    const std::weak_ptr<bool> alive = m_alive;
    const QString text = m_parts.last().text.mid(from);
    // Keys go wherever the focus is: without the field to look at, nothing says that is our text.
    if (!m_focusedElement || !m_targetApp.processId) {
        debugLog(QStringLiteral("⚠️ Take-back: no field to check the caret in; leaving the text"));
        co_return 0;
    }
    const std::optional<RunningApplication> target = keyTarget();
    // The user went on in another window: bringing the target back would take the keys from
    // under the user's hands.
    if (target && !m_workspace.isActive(*target)) {
        debugLog(QStringLiteral("⚠️ Take-back: the target is no longer in front; leaving the text"));
        co_return 0;
    }
    using FieldSnapshot = AccessibilityClient::FieldSnapshot;
    // Our field has the focus, nothing selected, and the caret right behind `typed`.
    const auto caretBehind = [this](const std::optional<FieldSnapshot> &field, const QString &typed) {
        return field && field->element == m_focusedElement && field->caret && !field->isPassword()
            && field->selectedText
            && field->selectedText->isEmpty()
            // An emptied field reads back no text at all, which no QString "ends with".
            && (typed.isEmpty() || field->textBeforeCaret.value_or(QString()).endsWith(typed));
    };
    std::optional<FieldSnapshot> field = co_await m_accessibility.focusedField(m_targetApp, {true, int(text.size())});
    if (alive.expired())
        co_return 0;
    if (!caretBehind(field, text)) {
        debugLog(QStringLiteral("⚠️ Take-back: the caret is no longer behind the typed text; leaving it"));
        co_return 0;
    }
    int caret = *field->caret;
    qsizetype erased = 0;
    // One at a time, each seen in the field: how much one deletes depends on the toolkit.
    while (erased < text.size()) {
        if (!m_textOutputManager.deleteBackward(1, target)) {
            debugLog(QStringLiteral("⚠️ Take-back: a BackSpace could not be posted"));
            break;
        }
        const QString rest = text.left(text.size() - erased);
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            field = co_await m_accessibility.focusedField(m_targetApp, {true, int(rest.size())});
            if (alive.expired())
                co_return erased;
            if (!field || !field->caret || *field->caret != caret || waited.elapsed() >= m_timings.keyEchoBound.count())
                break;
            co_await preciseSleep(m_timings.pasteWaitStep);
            if (alive.expired())
                co_return erased;
        }
        const qsizetype taken = field && field->caret ? caret - *field->caret : 0;
        if (taken <= 0 || taken > rest.size() || !caretBehind(field, rest.left(rest.size() - taken))) {
            debugLog(QStringLiteral("⚠️ Take-back: the field didn't show the BackSpace as expected; stopping"));
            break;
        }
        erased += taken;
        caret = *field->caret;
    }
    if (erased == text.size())
        debugLog(QStringLiteral("🧹 Took back"), graphemeCount(text), QStringLiteral("chars with BackSpace"));
    co_return erased;
}

void StreamingTextOutputManager::cancel()
{
    m_isCancelled = true;
    m_flushTimer.stop();
    m_buffer.clear();
    // A backup still being read is handed back as it comes in.
    if (m_clipboardBackup) {
        TextOutputManager::ClipboardBackupToken token = std::move(*m_clipboardBackup);
        m_clipboardBackup.reset();
        // Its turn lasts until a burst being typed stops, at its next run.
        m_textOutputManager.cancel(token);
        runDetached(restoreLater(&m_textOutputManager, std::move(token)));
    }
    debugLog(QStringLiteral("📝 StreamingTextOutputManager: Cancelled (clipboard restored)"));
}

} // namespace quill
