// Records what a dictation types into the target application while text is still arriving,
// and which outputs were made for which target.
#pragma once

#include "desktop/StreamingTextOutput.h"

#include <QList>
#include <QStringList>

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
    bool cancelled = false;
    bool finished = false;

    void start() override { events.append(QStringLiteral("start")); }
    void append(const QString &text) override
    {
        events.append(QStringLiteral("append:") + text);
        appended.append(text);
    }
    QCoro::Task<> finish() override
    {
        events.append(QStringLiteral("finish"));
        finished = true;
        co_return;
    }
    void cancel() override
    {
        events.append(QStringLiteral("cancel"));
        cancelled = true;
    }
    QString totalInsertedText() const override { return insertsNothing ? QString() : appended.join(QString()); }
    QString handedText() const override { return appended.join(QString()); }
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
            made.append(output);
            return output;
        };
    }

    FakeStreamingTextOutput *last() const { return made.isEmpty() ? nullptr : made.last().get(); }
    bool insertsNothing = false;
};

} // namespace quill::test
