#include "dictation/RevisableTextOutput.h"

#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

namespace quill {

std::shared_ptr<RevisableTextOutput> RevisableTextOutput::make(std::shared_ptr<StreamingTextOutput> first,
                                                               OutputFactory makeOutput, StopNotice onStopped)
{
    return std::shared_ptr<RevisableTextOutput>(
        new RevisableTextOutput(std::move(first), std::move(makeOutput), std::move(onStopped)));
}

RevisableTextOutput::RevisableTextOutput(std::shared_ptr<StreamingTextOutput> first, OutputFactory makeOutput,
                                         StopNotice onStopped)
    : m_output(std::move(first))
    , m_makeOutput(std::move(makeOutput))
    , m_onStopped(std::move(onStopped))
{
}

void RevisableTextOutput::stopIfTargetLeft()
{
    if (!isTyping() || !m_output->targetLeft())
        return;
    m_keptHanded = handedText();
    m_heldBack.clear();
    m_earlier.append(m_output);
    m_committedAllInserted = false;
    m_targetLeft = true;
    m_stopped = true;
    debugLog("⚠️ Live typing stopped: the user went on in another window");
}

void RevisableTextOutput::takeBackTo(qsizetype keep)
{
    if (m_cancelled)
        return;
    // Nothing is deleted behind the user's back either: the target keeps what it has.
    stopIfTargetLeft();
    const QString handed = handedText();
    keep = std::clamp<qsizetype>(keep, 0, graphemeCount(handed));
    const QString kept = handed.left(graphemePrefix(handed, keep).size());
    if (kept.size() == handed.size())
        return;
    if (m_stopped) {
        // Nothing is typed any more; the result still follows the transcript.
        m_keptHanded = kept;
        m_heldBack.clear();
        return;
    }
    if (m_revision) {
        // A take-back is under way: it keeps less, or what was held back meanwhile is cut.
        if (kept.size() <= m_keptHanded.size())
            m_keptHanded = kept;
        m_heldBack = kept.mid(m_keptHanded.size());
        return;
    }
    m_keptHanded = kept;
    m_heldBack.clear();
    m_revision.emplace();
    detachTask(revise(shared_from_this()), "Taking back revised text");
}

QString RevisableTextOutput::committedInserted() const
{
    QString text;
    for (const std::shared_ptr<StreamingTextOutput> &output : m_earlier)
        text += output->totalInsertedText();
    return text;
}

QCoro::Task<StreamingTextOutput::TakeBack> RevisableTextOutput::eraseBeyond(std::shared_ptr<RevisableTextOutput> self,
                                                                            qsizetype keep)
{
    for (qsizetype i = self->m_earlier.size() - 1; i >= 0; --i) {
        const std::shared_ptr<StreamingTextOutput> output = self->m_earlier.at(i);
        qsizetype start = 0;
        for (qsizetype j = 0; j < i; ++j)
            start += self->m_earlier.at(j)->totalInsertedText().size();
        if (start + output->totalInsertedText().size() <= keep)
            break;
        const TakeBack result = co_await output->takeBack(std::max<qsizetype>(0, keep - start));
        if (result != TakeBack::erased)
            co_return TakeBack::leftAlone;
    }
    co_return TakeBack::erased;
}

QCoro::Task<> RevisableTextOutput::revise(std::shared_ptr<RevisableTextOutput> self)
{
    SharedResult<bool> done = *self->m_revision;
    // A burst under way lands before anything is counted; the ones not yet begun never will.
    const std::shared_ptr<StreamingTextOutput> old = self->m_output;
    old->cancel();
    co_await old->waitForPendingInsertion();
    self->m_earlier.append(old);
    bool leftAlone = false;
    // The user went on in another window meanwhile: what is in the target stays.
    const bool targetLeft = old->targetLeft();
    // Erased in as many rounds as cuts came meanwhile: each round deletes what lies beyond the
    // part kept by then. What was inserted is a prefix of what was handed over.
    while (!self->m_cancelled && !targetLeft) {
        const QString inserted = self->committedInserted();
        const qsizetype keep = std::min(self->m_keptHanded.size(), inserted.size());
        if (inserted.size() <= keep)
            break;
        debugLog("🧹 Taking back", graphemeCount(QStringView(inserted).mid(keep)), "revised chars");
        const TakeBack result = co_await eraseBeyond(self, keep);
        if (result != TakeBack::erased || self->committedInserted().size() >= inserted.size()) {
            leftAlone = true;
            break;
        }
    }
    // What stays in the target, counted whether or not the dictation goes on: a later take-back
    // of everything must delete exactly that.
    const QString &kept = self->m_keptHanded;
    self->m_committedHanded = kept.left(std::min(kept.size(), self->committedInserted().size()));
    self->m_committedAllInserted = self->m_committedAllInserted && old->allTextInserted() && !leftAlone;
    if (self->m_cancelled) {
        self->m_retired = true;
    } else if (targetLeft) {
        self->m_stopped = true;
        self->m_targetLeft = true;
        self->m_committedAllInserted = false;
        debugLog("⚠️ Live typing stopped: the user went on in another window");
    } else if (leftAlone) {
        // Deleting on regardless could hit the user's own text: what is there stays, the rest of
        // the transcript is only the dictation's result.
        self->m_stopped = true;
        debugLog("⚠️ Live typing stopped: the typed text could not be taken back; it stays as it is");
        if (self->m_onStopped)
            self->m_onStopped();
    } else {
        // The kept part that never went in is typed again, then what came meanwhile.
        const QString retype = kept.mid(self->m_committedHanded.size()) + self->m_heldBack;
        self->m_keptHanded.clear();
        self->m_heldBack.clear();
        self->m_output = self->m_makeOutput();
        if (self->m_learnedElement)
            self->m_output->learnFocusedElement(*self->m_learnedElement);
        self->m_output->start();
        if (!retype.isEmpty())
            self->m_output->append(retype);
    }
    self->m_revision.reset();
    done.complete(true);
}

void RevisableTextOutput::learnFocusedElement(const AccessibilityElement &element)
{
    m_learnedElement = element;
    m_output->learnFocusedElement(element);
    for (const std::shared_ptr<StreamingTextOutput> &earlier : std::as_const(m_earlier))
        earlier->learnFocusedElement(element);
}

void RevisableTextOutput::append(const QString &text)
{
    if (m_cancelled || text.isEmpty())
        return;
    if (m_revision || m_stopped)
        m_heldBack += text;
    else
        m_output->append(text);
}

QCoro::Task<> RevisableTextOutput::waitForRevisions(std::shared_ptr<RevisableTextOutput> self)
{
    while (self->m_revision) {
        const SharedResult<bool> revision = *self->m_revision;
        co_await revision.value();
    }
}

QCoro::Task<> RevisableTextOutput::finish()
{
    const std::shared_ptr<RevisableTextOutput> self = shared_from_this();
    co_await waitForRevisions(self);
    if (!self->isTyping())
        co_return;
    const std::shared_ptr<StreamingTextOutput> output = self->m_output;
    co_await output->finish();
}

void RevisableTextOutput::cancel()
{
    m_cancelled = true;
    m_output->cancel();
}

QString RevisableTextOutput::totalInsertedText() const
{
    return isTyping() ? committedInserted() + m_output->totalInsertedText() : committedInserted();
}

QString RevisableTextOutput::handedText() const
{
    if (!isTyping())
        return m_keptHanded + m_heldBack;
    return m_committedHanded + m_output->handedText();
}

bool RevisableTextOutput::allTextInserted() const
{
    return m_committedAllInserted && (!isTyping() || m_output->allTextInserted());
}

bool RevisableTextOutput::targetLeft() const { return m_targetLeft || (isTyping() && m_output->targetLeft()); }

QCoro::Task<> RevisableTextOutput::waitForPendingInsertion()
{
    const std::shared_ptr<RevisableTextOutput> self = shared_from_this();
    co_await waitForRevisions(self);
    if (!self->isTyping())
        co_return;
    const std::shared_ptr<StreamingTextOutput> output = self->m_output;
    co_await output->waitForPendingInsertion();
}

QCoro::Task<StreamingTextOutput::TakeBack> RevisableTextOutput::takeBack(qsizetype keep)
{
    const std::shared_ptr<RevisableTextOutput> self = shared_from_this();
    co_await waitForRevisions(self);
    if (self->isTyping()) {
        const std::shared_ptr<StreamingTextOutput> output = self->m_output;
        output->cancel();
        co_await output->waitForPendingInsertion();
        if (self->isTyping()) {
            self->m_keptHanded = self->handedText();
            self->m_heldBack.clear();
            self->m_earlier.append(output);
            self->m_retired = true;
        }
    }
    const TakeBack result = co_await eraseBeyond(self, keep);
    co_return result;
}

} // namespace quill
