#include "dictation/RevisableTextOutput.h"

#include "settings/DebugLog.h"
#include "settings/Graphemes.h"

namespace quill {

std::shared_ptr<RevisableTextOutput> RevisableTextOutput::make(std::shared_ptr<StreamingTextOutput> first,
                                                               OutputFactory makeOutput, Eraser erase)
{
    return std::shared_ptr<RevisableTextOutput>(
        new RevisableTextOutput(std::move(first), std::move(makeOutput), std::move(erase)));
}

RevisableTextOutput::RevisableTextOutput(std::shared_ptr<StreamingTextOutput> first, OutputFactory makeOutput,
                                         Eraser erase)
    : m_output(std::move(first))
    , m_makeOutput(std::move(makeOutput))
    , m_erase(std::move(erase))
{
}

void RevisableTextOutput::takeBackTo(qsizetype keep)
{
    if (m_cancelled)
        return;
    const QString handed = handedText();
    keep = std::clamp<qsizetype>(keep, 0, graphemeCount(handed));
    const QString kept = handed.left(graphemePrefix(handed, keep).size());
    if (kept.size() == handed.size())
        return;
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

QCoro::Task<> RevisableTextOutput::revise(std::shared_ptr<RevisableTextOutput> self)
{
    SharedResult<bool> done = *self->m_revision;
    // A burst under way lands before anything is counted; the ones not yet begun never will.
    const std::shared_ptr<StreamingTextOutput> old = self->m_output;
    old->cancel();
    co_await old->waitForPendingInsertion();
    const QString inserted = self->m_committedInserted + old->totalInsertedText();
    qsizetype insertedCount = graphemeCount(inserted);
    bool erased = true;
    // Erased in as many rounds as cuts came meanwhile: each round deletes what lies beyond the
    // part kept by then.
    while (!self->m_cancelled && insertedCount > graphemeCount(self->m_keptHanded)) {
        const qsizetype excess = insertedCount - graphemeCount(self->m_keptHanded);
        debugLog("🧹 Taking back", excess, "revised chars");
        const bool gone = co_await self->m_erase(static_cast<int>(excess));
        if (!gone) {
            erased = false;
            break;
        }
        insertedCount -= excess;
    }
    // What stays in the target, counted whether or not the dictation goes on: a later take-back
    // of everything must delete exactly that.
    const QString &kept = self->m_keptHanded;
    self->m_committedInserted = inserted.left(graphemePrefix(inserted, insertedCount).size());
    self->m_committedHanded = kept.left(std::min(kept.size(), self->m_committedInserted.size()));
    self->m_committedAllInserted = self->m_committedAllInserted && old->allTextInserted() && erased;
    if (self->m_cancelled) {
        self->m_retired = true;
    } else {
        // The kept part that never went in is typed again, then what came meanwhile.
        const QString retype = kept.mid(self->m_committedHanded.size()) + self->m_heldBack;
        self->m_keptHanded.clear();
        self->m_heldBack.clear();
        self->m_output = self->m_makeOutput();
        self->m_output->start();
        if (!retype.isEmpty())
            self->m_output->append(retype);
    }
    self->m_revision.reset();
    done.complete(true);
}

void RevisableTextOutput::append(const QString &text)
{
    if (m_cancelled || text.isEmpty())
        return;
    if (m_revision)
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
    return m_retired ? m_committedInserted : m_committedInserted + m_output->totalInsertedText();
}

QString RevisableTextOutput::handedText() const
{
    if (m_revision || m_retired)
        return m_keptHanded + m_heldBack;
    return m_committedHanded + m_output->handedText();
}

bool RevisableTextOutput::allTextInserted() const
{
    return m_committedAllInserted && (m_retired || m_output->allTextInserted());
}

QCoro::Task<> RevisableTextOutput::waitForPendingInsertion()
{
    const std::shared_ptr<RevisableTextOutput> self = shared_from_this();
    co_await waitForRevisions(self);
    const std::shared_ptr<StreamingTextOutput> output = self->m_output;
    co_await output->waitForPendingInsertion();
}

} // namespace quill
