// Typed text that can be taken back at its end: live typing of a transcript that the service
// revises. Wraps the streamed output into the target; a take-back waits for the burst under way,
// deletes with Backspace what went in beyond the part kept, and carries on in a fresh output
// with what was handed over meanwhile. Main thread only.
#pragma once

#include "desktop/StreamingTextOutput.h"
#include "dictation/TaskHelpers.h"

#include <QCoroTask>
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
    // Presses Backspace count times in the target; false when none went in.
    using Eraser = std::function<QCoro::Task<bool>(int count)>;

    // first: the output in use, already started.
    static std::shared_ptr<RevisableTextOutput> make(std::shared_ptr<StreamingTextOutput> first,
                                                     OutputFactory makeOutput, Eraser erase);

    // Cuts what was handed over to its first `keep` characters (grapheme clusters); what is
    // appended after this goes in behind the kept part once the rest is gone.
    void takeBackTo(qsizetype keep);

    void start() override { }
    void append(const QString &text) override;
    QCoro::Task<> finish() override;
    void cancel() override;
    QString totalInsertedText() const override;
    QString handedText() const override;
    bool allTextInserted() const override;
    QCoro::Task<> waitForPendingInsertion() override;

private:
    RevisableTextOutput(std::shared_ptr<StreamingTextOutput> first, OutputFactory makeOutput, Eraser erase);

    static QCoro::Task<> revise(std::shared_ptr<RevisableTextOutput> self);
    static QCoro::Task<> waitForRevisions(std::shared_ptr<RevisableTextOutput> self);

    std::shared_ptr<StreamingTextOutput> m_output;
    OutputFactory m_makeOutput;
    Eraser m_erase;
    // What earlier outputs put into the target and what was handed to them, kept after a take-back.
    QString m_committedInserted;
    QString m_committedHanded;
    bool m_committedAllInserted = true;
    // While a take-back is under way: the part of what was handed over that stays, and what was
    // handed over since.
    QString m_keptHanded;
    QString m_heldBack;
    bool m_cancelled = false;
    // Cancelled during a take-back: the output in use is done with, only the committed text counts.
    bool m_retired = false;
    // Completes when the take-back under way has ended; absent when none is.
    std::optional<SharedResult<bool>> m_revision;
};

} // namespace quill
