// Typed text that can be taken back at its end: live typing of a transcript that the service
// revises. Wraps the streamed output into the target; a take-back waits for the burst under way,
// has each output delete what it put in beyond the part kept, the way it put it in, and carries
// on in a fresh output with what was handed over meanwhile. When something can't be deleted (the
// user has moved on in the target), the typing stops there and the text stays; so it does, with
// nothing deleted, once the user has gone on in another window. Main thread only.
#pragma once

#include "desktop/StreamingTextOutput.h"
#include "dictation/TaskHelpers.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quill {

class RevisableTextOutput final : public StreamingTextOutput, public std::enable_shared_from_this<RevisableTextOutput>
{
public:
    // A fresh output into the same target, not yet started.
    using OutputFactory = std::function<std::shared_ptr<StreamingTextOutput>()>;
    // Told once, when a take-back left text in place and the typing stopped.
    using StopNotice = std::function<void()>;

    // first: the output in use, already started.
    static std::shared_ptr<RevisableTextOutput> make(std::shared_ptr<StreamingTextOutput> first,
                                                     OutputFactory makeOutput, StopNotice onStopped = {});

    // Cuts what was handed over to its first `keep` characters (grapheme clusters); what is
    // appended after this goes in behind the kept part once the rest is gone.
    void takeBackTo(qsizetype keep);
    // A take-back could not delete all it had to, or the user went on in another window: nothing
    // more is typed.
    bool hasStopped() const { return m_stopped; }

    void start() override { }
    void append(const QString &text) override;
    QCoro::Task<> finish() override;
    void cancel() override;
    QString totalInsertedText() const override;
    QString handedText() const override;
    bool allTextInserted() const override;
    bool targetLeft() const override;
    QCoro::Task<> waitForPendingInsertion() override;
    QCoro::Task<TakeBack> takeBack(qsizetype keep) override;
    void learnFocusedElement(const AccessibilityElement &element) override;

private:
    RevisableTextOutput(std::shared_ptr<StreamingTextOutput> first, OutputFactory makeOutput, StopNotice onStopped);

    static QCoro::Task<> revise(std::shared_ptr<RevisableTextOutput> self);
    static QCoro::Task<> waitForRevisions(std::shared_ptr<RevisableTextOutput> self);
    // Has the earlier outputs, last first, delete what lies beyond `keep` units of what they put in.
    static QCoro::Task<TakeBack> eraseBeyond(std::shared_ptr<RevisableTextOutput> self, qsizetype keep);
    // What the earlier outputs left in the target.
    QString committedInserted() const;
    // The output in use types (it is not one of the earlier ones).
    bool isTyping() const { return !m_revision && !m_retired && !m_stopped; }
    // The output in use stopped because the user left the target: it becomes an earlier one, and
    // what comes next is only the dictation's result.
    void stopIfTargetLeft();

    std::shared_ptr<StreamingTextOutput> m_output;
    OutputFactory m_makeOutput;
    // Handed to every output made from here on.
    std::optional<AccessibilityElement> m_learnedElement;
    StopNotice m_onStopped;
    // Outputs done with, in order; each still knows what of its text is in the target.
    QList<std::shared_ptr<StreamingTextOutput>> m_earlier;
    // What was handed to the earlier outputs and stays.
    QString m_committedHanded;
    bool m_committedAllInserted = true;
    // While a take-back is under way, or once typing has ended early: the part of what was
    // handed over that stays, and what was handed over since.
    QString m_keptHanded;
    QString m_heldBack;
    bool m_cancelled = false;
    // Cancelled during a take-back: the output in use is done with, only the committed text counts.
    bool m_retired = false;
    bool m_stopped = false;
    bool m_targetLeft = false;
    // Completes when the take-back under way has ended; absent when none is.
    std::optional<SharedResult<bool>> m_revision;
};

} // namespace quill
