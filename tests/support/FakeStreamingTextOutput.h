// Records what a dictation types into the target application while text is still arriving,
// and which outputs were made for which target.
#pragma once

#include "desktop/StreamingTextOutput.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <memory>

namespace quill::test {

class FakeStreamingTextOutput final : public StreamingTextOutput
{
public:
    RunningApplication target;
    std::optional<AccessibilityElement> focusedElement;
    // "start", "append:<text>", "finish", "cancel", in order.
    QStringList events;
    QStringList appended;
    // The target took none of it (no synthetic input, or it lost the front).
    bool insertsNothing = false;
    // The user went on in another window once this many appended pieces were in: the rest never
    // goes in.
    std::optional<qsizetype> leftAfterPieces;
    bool cancelled = false;
    bool finished = false;
    // Awaited by finish() when set: the typing of the end takes as long as the test says.
    std::function<QCoro::Task<>()> finishWait;

    void start() override { events.append(QStringLiteral("start")); }
    void append(const QString &text) override
    {
        events.append(QStringLiteral("append:") + text);
        appended.append(text);
    }
    QCoro::Task<> finish() override
    {
        events.append(QStringLiteral("finish"));
        if (finishWait)
            co_await finishWait();
        finished = true;
    }
    void cancel() override
    {
        events.append(QStringLiteral("cancel"));
        cancelled = true;
    }
    bool allTextInserted() const override { return !insertsNothing && !targetLeft(); }
    bool targetLeft() const override { return leftAfterPieces && appended.size() > *leftAfterPieces; }
    QString totalInsertedText() const override
    {
        const QString inserted = insertsNothing ? QString()
            : leftAfterPieces                   ? appended.mid(0, *leftAfterPieces).join(QString())
                                                : appended.join(QString());
        return takenBackTo ? inserted.left(*takenBackTo) : inserted;
    }
    QString handedText() const override { return appended.join(QString()); }
    // Takes back as the test says: erased (all of it) unless it leaves the text.
    QCoro::Task<TakeBack> takeBack(qsizetype keep) override
    {
        events.append(QStringLiteral("takeBack:") + QString::number(keep));
        if (leavesTextOnTakeBack)
            co_return TakeBack::leftAlone;
        takenBackTo = std::min(keep, totalInsertedText().size());
        co_return TakeBack::erased;
    }
    bool leavesTextOnTakeBack = false;
    std::optional<qsizetype> takenBackTo;
};

// A factory that hands out recording outputs and keeps them for the test to inspect.
class FakeStreamingTextOutputFactory
{
public:
    QList<std::shared_ptr<FakeStreamingTextOutput>> made;

    StreamingTextOutputFactory factory()
    {
        return [this](const RunningApplication &target, const std::optional<AccessibilityElement> &element) {
            auto output = std::make_shared<FakeStreamingTextOutput>();
            output->target = target;
            output->focusedElement = element;
            output->insertsNothing = insertsNothing;
            output->leftAfterPieces = leftAfterPieces;
            output->finishWait = finishWait;
            made.append(output);
            return output;
        };
    }

    FakeStreamingTextOutput *last() const { return made.isEmpty() ? nullptr : made.last().get(); }
    bool insertsNothing = false;
    std::optional<qsizetype> leftAfterPieces;
    std::function<QCoro::Task<>()> finishWait;
};

} // namespace quill::test
